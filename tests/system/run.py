#!/usr/bin/env python3
"""System tests: boot real Linux kernels under qemu-system with a small
initramfs (busybox, the static mirolet, guest-init.sh) and run mirolet
against emulated serial hardware. The far end of each emulated wire is a
host pseudo-terminal: this script reads the bytes that arrive there and the
line settings QEMU programmed on it, and QEMU's trace shows what the guest
driver wrote into the emulated UART.

usage: run.py DIST_DIR WORK_DIR [MACHINE...]   (all machines when none is named)
"""
import dataclasses
import fcntl
import glob
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import threading
import time

# A boot that hangs is killed after this long and fails; the variable lets
# the timeout itself be tried out.
BOOT_TIMEOUT_S = float(os.environ.get("MIROLET_BOOT_TIMEOUT", "180"))


@dataclasses.dataclass
class Line:
    """One serial line under test in a guest, and how the far end of its wire
    and the settings its driver made are seen."""
    device: str
    trace: list = dataclasses.field(default_factory=list)  # trace event patterns
    # The QEMU chardev the emulated UART's wire ends in: a host pseudo-terminal
    # of that id, or "con" where the line is also the console.
    wire: str = "line"
    gone: str = ""  # guest command that removes the device
    gone_unsupported: str = ""  # why not, where not
    # The far end of the wire when it is inside the guest; empty when it is
    # the host's end of QEMU's emulated UART.
    far: str = ""
    stall: bool = False  # the far end can be made to never take the byte
    stall_unsupported: str = ""  # why not, where it would be worth having
    # The host can stop reading its end of the wire until the emulated UART
    # can hand it no more bytes: the transmitter then holds the run's byte,
    # the kernel's drain gives up on it silently, and only the line status
    # (TEMT) tells. Where it cannot, why.
    hold: bool = False
    hold_unsupported: str = ""
    # What "sent" means on this line's driver (serial/delivery.cpp), which
    # `--check --json` in the guest is to confirm for the happy case.
    sent: str = ""
    # Where QEMU's model of the UART differs from the hardware, and so a
    # check must differ, the reason is named here.
    host_line_unsupported: str = ""  # the model hands no settings to its chardev
    # The model sends the divisor's low byte as data at each speed change,
    # before the payload: why, and the low byte for each speed the line is set
    # to (the driver's default 9600 at the first open, then 115200).
    divisor_on_wire: str = ""
    divisor_low_bytes: dict = dataclasses.field(default_factory=dict)
    # The examples for mdev and cron run on this line (see CRON_EXAMPLES),
    # with the mdev line that matches the kernel name, or, where this is the
    # USB port the adapter is on, the line that matches the port.
    cron: bool = False
    cron_usb_port: str = ""

    @property
    def name(self):
        return os.path.basename(self.device)


@dataclasses.dataclass
class DtbEdit:
    """An fdtput edit of a board's device tree: options, then what follows
    the file name; and why QEMU's board needs it."""
    options: list
    target: list
    why: str


@dataclasses.dataclass
class Machine:
    name: str
    arch: str  # Debian's name: "amd64", "arm64", "armhf" or "armel"
    kernel: str  # Debian meta package naming the kernel
    # Machine and devices; the chardev "con" and each host-wired line's
    # chardev are added.
    qemu: list
    lines: list
    modules: list = dataclasses.field(default_factory=list)  # loaded in order
    console: str = "ttyS0"
    # The console's speed and framing at boot: where the console is a line
    # under test, not what a run sets, so that the run's own settings show.
    console_options: str = "115200"
    setup: str = ""  # guest command run once the devices are there
    # What `mirolet --list` must show: kernel name -> the fields after it,
    # as a pattern; and the kernel names it must leave out.
    listed: dict = dataclasses.field(default_factory=dict)
    unlisted: list = dataclasses.field(default_factory=list)
    # QEMU's memory and CPUs; empty where the board fixes them.
    size: list = dataclasses.field(default_factory=lambda: ["-m", "512", "-smp", "1"])
    # A device tree from the kernel package (path below
    # usr/lib/linux-image-*/), for boards whose firmware would give one.
    dtb: str = ""
    dtb_edits: list = dataclasses.field(default_factory=list)


AARCH64_VIRT = ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"]
# The armmp kernel has no LPAE: everything, PCI's configuration space
# included, must sit below 4 GiB.
ARMHF_VIRT = ["qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15"]
# The one 32-bit release binary is built for ARMv5TE, so that it runs on the
# ARM1176 of the first Raspberry Pis as well as on ARMv7 boards.
TOOL = {"amd64": "mirolet-x86_64", "arm64": "mirolet-aarch64", "armhf": "mirolet-armhf",
        "armel": "mirolet-armhf"}

PL011_HOST_LINE = "QEMU's PL011 model passes no settings to the host"
# Measured on QEMU 7.2: a far end that stops reading stalls the whole guest
# instead of leaving a byte in the transmitter.
PL011_HOLD = ("QEMU's PL011 model hands every byte to its chardev synchronously, "
              "so its transmitter is never seen holding one")
FTDI_HOLD = ("QEMU's USB serial model hands every byte to its chardev "
             "synchronously, so the adapter's transmitter is never seen holding one")
MINI_UART_HOLD = ("QEMU's mini UART model always reports the transmitter idle")
SENT_TRANSMITTER = "left the transmitter"
PL011_GONE = ("a PL011 is a fixed SoC block, and the built-in uart-pl011 driver "
              "suppresses its unbind attribute (writing it is refused)")
FTDI_GONE = ("for d in /sys/bus/usb/drivers/ftdi_sio/*:*; do "
             "echo ${d##*/} > /sys/bus/usb/drivers/ftdi_sio/unbind; done")
FTDI_TRACE = ["usb_serial_set_baud", "usb_serial_set_data"]


def virt_pl011(name, arch, kernel, board):
    """The virt board's own PL011 under test, the console on a PCI 16550."""
    return Machine(
        name=name,
        arch=arch,
        kernel=kernel,
        console="ttyS0",
        qemu=board + ["-device", "pci-serial,chardev=con", "-serial", "chardev:line"],
        lines=[Line(device="/dev/ttyAMA0",
                    trace=["pl011_baudrate_change", "pl011_write"],
                    gone_unsupported=PL011_GONE,
                    hold_unsupported=PL011_HOLD, sent=SENT_TRANSMITTER,
                    host_line_unsupported=PL011_HOST_LINE)],
        listed={"ttyAMA0": r"uart-pl011", "ttyS0": r"serial\t16550A"},
    )


def virt_pci_16550(name, arch, kernel, board):
    """A PCI 16550 on the virt board under test, the console on its PL011;
    the PCI device can be removed during a run."""
    return Machine(
        name=name,
        arch=arch,
        kernel=kernel,
        console="ttyAMA0",
        qemu=board + ["-serial", "chardev:con", "-device", "pci-serial,chardev=line"],
        lines=[Line(device="/dev/ttyS0", trace=["serial_update_parameters"],
                    hold=True, sent=SENT_TRANSMITTER,
                    gone="for d in /sys/bus/pci/drivers/serial/0000:*; do "
                    "echo 1 > $d/remove; done")],
        listed={"ttyS0": r"serial\t16550A", "ttyAMA0": r"uart-pl011"},
    )


# The low byte of the mini UART's divisor for each speed, as the driver
# works it out from the clock that QEMU's Pi boards give the aux block
# (the same on both): the 9600 of a first open, the run's 115200.
MINI_UART_DIVISOR_LOW_BYTES = {9600: 0x58, 115200: 0xB2}


def raspi(name, arch, kernel, board, dtb, dtb_edits, size, modules):
    """A Raspberry Pi as QEMU models it, its three kinds of line under test in
    one boot: the PL011 (ttyAMA0, the first -serial), the mini UART (the
    second, ttyS1 by the device tree's serial1 alias) and an FTDI adapter on
    the SoC's dwc2 USB controller. QEMU has no Pi firmware, so the kernel gets
    Debian's device tree for the board, edited where QEMU's board differs.
    With all three UARTs under test, the console shares the PL011: the host
    finds the run's bytes between the console's lines, and the console boots
    at 9600 7E1 so that the run's 115200 8N1 shows in the registers."""
    return Machine(
        name=name,
        arch=arch,
        kernel=kernel,
        console="ttyAMA0",
        console_options="9600e7",
        qemu=board + ["-serial", "chardev:con", "-serial", "chardev:miniuart",
                      "-device", "usb-serial,chardev=ftdi"],
        size=size,
        dtb=dtb,
        dtb_edits=dtb_edits,
        modules=modules,
        lines=[
            Line(device="/dev/ttyAMA0", wire="con",
                 trace=["pl011_baudrate_change", "pl011_write"],
                 gone_unsupported=PL011_GONE,
                 hold_unsupported=PL011_HOLD, sent=SENT_TRANSMITTER,
                 host_line_unsupported=PL011_HOST_LINE),
            Line(device="/dev/ttyS1", wire="miniuart",
                 gone="for d in /sys/bus/platform/drivers/bcm2835-aux-uart/*.serial; do "
                 "echo ${d##*/} > /sys/bus/platform/drivers/bcm2835-aux-uart/unbind; done",
                 stall_unsupported="QEMU's mini UART model always reports the "
                 "transmitter idle, so a byte can never be held back",
                 hold_unsupported=MINI_UART_HOLD, sent=SENT_TRANSMITTER,
                 host_line_unsupported="QEMU's mini UART model passes no settings "
                 "to the host",
                 divisor_on_wire="QEMU's mini UART model ignores the divisor-latch "
                 "bit, so the driver's divisor writes go out as data: the payload "
                 "is the last byte a run puts on the wire",
                 divisor_low_bytes=MINI_UART_DIVISOR_LOW_BYTES),
            Line(device="/dev/ttyUSB0", wire="ftdi", trace=FTDI_TRACE, gone=FTDI_GONE,
                 hold_unsupported=FTDI_HOLD, sent=SENT_TRANSMITTER),
        ],
        listed={"ttyAMA0": r"uart-pl011", "ttyS1": r"bcm2835-aux-uart\t16550",
                "ttyUSB0": r"ftdi_sio\t0403:6001\t.*"},
        # The 8250 driver's other ports have no UART behind them.
        unlisted=["ttyS0", "ttyS2", "ttyS3"],
    )


# QEMU models neither the power-management block nor the Bluetooth chip.
RASPI0_DTB_EDITS = [
    DtbEdit(["-t", "x"], ["/soc/watchdog@7e100000", "reg", "7e100000", "114"],
            "the watchdog's node also claims the power block's ASB registers, and "
            "with them the pm driver starts bcm2835-power, which stops the boot on "
            "what QEMU has there: the watchdog keeps only its own registers"),
    DtbEdit(["-t", "s"], ["/soc/serial@7e215040", "status", "okay"],
            "the Zero's device tree leaves the mini UART disabled; a board's "
            "enable_uart=1 turns it on"),
]
RASPI3B_DTB_EDITS = [
    DtbEdit(["-r"], ["/soc/serial@7e201000/bluetooth"],
            "serdev would claim the PL011 for the Bluetooth chip QEMU does not "
            "have, and no ttyAMA0 would appear (dtoverlay=disable-bt on a board)"),
]


MACHINES = [
    Machine(
        name="x86_64-16550",
        arch="amd64",
        kernel="linux-image-cloud-amd64",
        console="ttyS0",
        qemu=["qemu-system-x86_64", "-M", "q35", "-cpu", "max",
              "-serial", "chardev:con", "-serial", "chardev:line"],
        lines=[Line(
            device="/dev/ttyS1",
            trace=["serial_update_parameters"],
            cron=True,
            hold=True,
            sent=SENT_TRANSMITTER,
            # ACPI lists each COM port as its own PNP device, so ttyS1 can be
            # unbound while the console on ttyS0 stays.
            gone="for d in /sys/bus/pnp/drivers/serial/*/tty/ttyS1; do "
            "d=${d%/tty/ttyS1}; echo ${d##*/} > /sys/bus/pnp/drivers/serial/unbind; done",
        )],
        # q35 has COM1 and COM2; the 8250 driver's ttyS2 and ttyS3 have no
        # UART behind them.
        listed={"ttyS0": r"serial\t16550A", "ttyS1": r"serial\t16550A"},
        unlisted=["ttyS2", "ttyS3"],
    ),
    virt_pl011("aarch64-pl011", "arm64", "linux-image-cloud-arm64", AARCH64_VIRT),
    virt_pci_16550("aarch64-pci-16550", "arm64", "linux-image-cloud-arm64", AARCH64_VIRT),
    Machine(
        name="aarch64-ftdi",
        arch="arm64",
        kernel="linux-image-arm64",
        console="ttyAMA0",
        qemu=AARCH64_VIRT + ["-serial", "chardev:con",
              "-device", "qemu-xhci", "-device", "usb-serial,chardev=line"],
        # The USB port: the adapter is the only device on the xHCI's
        # first bus.
        lines=[Line(device="/dev/ttyUSB0", trace=FTDI_TRACE, gone=FTDI_GONE,
                    hold_unsupported=FTDI_HOLD, sent=SENT_TRANSMITTER,
                    cron=True, cron_usb_port="1-1:1.0")],
        listed={"ttyUSB0": r"ftdi_sio\t0403:6001\t.*"},
        modules=["usb-common", "usbcore", "xhci-hcd", "xhci-pci",
                 "usbserial", "ftdi_sio"],
    ),
    # 32-bit ARM (ARMv7) boards: Debian's multiplatform kernel on the same
    # virt board, with the same two UARTs as the aarch64 guests.
    virt_pl011("armhf-pl011", "armhf", "linux-image-armmp", ARMHF_VIRT),
    virt_pci_16550("armhf-pci-16550", "armhf", "linux-image-armmp", ARMHF_VIRT),
    # QEMU has no CDC-ACM device: dummy_hcd joins a USB host and a gadget
    # controller inside the guest, g_serial makes the gadget an ACM modem
    # (its tty, ttyGS0, plays the controller's firmware) and cdc-acm drives
    # it from the host side as ttyACM0, as it would an RP2040 or an Arduino.
    Machine(
        name="aarch64-cdc-acm",
        arch="arm64",
        kernel="linux-image-arm64",
        console="ttyAMA0",
        qemu=AARCH64_VIRT + ["-serial", "chardev:con"],
        lines=[Line(
            device="/dev/ttyACM0",
            far="/dev/ttyGS0",
            stall=True,
            sent="accepted by the adapter",
            gone="for u in /sys/class/udc/*; do echo disconnect > $u/soft_connect; done",
        )],
        # usb_f_acm before g_serial, or g_serial asks for a modprobe that the
        # initramfs lacks.
        modules=["usb-common", "usbcore", "configfs", "udc-core", "libcomposite",
                 "u_serial", "usb_f_acm", "dummy_hcd", "cdc-acm", "g_serial"],
        # cdc-acm logs each line coding it sends to the device.
        setup="mount -t debugfs none /sys/kernel/debug && "
        "echo 'module cdc_acm +p' > /sys/kernel/debug/dynamic_debug/control",
        # g_serial in ACM mode: the Linux-USB serial gadget's own ids.
        listed={"ttyACM0": r"cdc_acm\t0525:a4a7\t.*"},
        unlisted=["ttyGS0"],
    ),
    # A Pi Zero (and Pi 1, Zero W): the ARM1176 core, Debian armel's kernel
    # for the BCM2835, which has the Pi's UART and USB drivers built in.
    raspi("raspi0", "armel", "linux-image-rpi", ["qemu-system-arm", "-M", "raspi0"],
          dtb="bcm2835-rpi-zero.dtb", dtb_edits=RASPI0_DTB_EDITS,
          size=["-m", "512", "-smp", "1"],
          modules=["usbserial", "ftdi_sio"]),
    # A Pi 3 B running a 64-bit system: Debian arm64's kernel, its USB
    # drivers as modules.
    raspi("raspi3b", "arm64", "linux-image-arm64", ["qemu-system-aarch64", "-M", "raspi3b"],
          dtb="broadcom/bcm2837-rpi-3-b.dtb", dtb_edits=RASPI3B_DTB_EDITS,
          # QEMU's board has exactly 4 CPUs and 1 GiB, and refuses other sizes.
          size=[],
          # bcm2835_wdt: the watchdog is how this board powers off.
          modules=["usb-common", "usbcore", "roles", "udc-core", "phy-generic", "dwc2",
                   "usbserial", "ftdi_sio", "bcm2835_wdt"]),
]


def log(*args):
    print(*args, flush=True)


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def for_arch(package, arch):
    """The package name apt needs for arch: amd64 is the host's own."""
    return package if arch == "amd64" else f"{package}:{arch}"


class Packages:
    """Debian packages fetched once into the work tree and unpacked there."""

    def __init__(self, work):
        self.cache = os.path.join(work, "debs")
        self.root = os.path.join(work, "unpacked")
        os.makedirs(self.cache, exist_ok=True)
        os.makedirs(self.root, exist_ok=True)

    def unpack(self, package):
        """Unpacks package once and gives the directory it is in."""
        target = os.path.join(self.root, package.replace(":", "_"))
        if os.path.isdir(target):
            return target
        deb = self._fetch(package)
        tmp = target + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        sh("dpkg-deb", "-x", deb, tmp)
        os.rename(tmp, target)
        return target

    def _fetch(self, package):
        name, _, arch = package.partition(":")
        for entry in os.listdir(self.cache):
            if entry.startswith(name + "_") and entry.endswith(f"_{arch or 'amd64'}.deb"):
                return os.path.join(self.cache, entry)
        # apt warns that it downloads as root, not as _apt: expected here,
        # so its output is shown only when the download fails.
        got = subprocess.run(["apt-get", "download", "-q", package], cwd=self.cache,
                             capture_output=True, text=True, check=False)
        if got.returncode != 0:
            raise RuntimeError(f"apt-get download {package} failed:\n{got.stdout}{got.stderr}")
        return self._fetch(package)

    def kernel(self, meta, arch):
        """Unpacks the kernel image that the meta package names."""
        deps = subprocess.run(["apt-cache", "depends", for_arch(meta, arch)],
                              check=True, capture_output=True, text=True).stdout
        image = re.search(r"Depends: (linux-image-[0-9][^\s:]*)", deps).group(1)
        return self.unpack(for_arch(image, arch))


def build_initramfs(machine, packages, dist, work):
    root = os.path.join(work, f"initramfs-{machine.name}")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "proc", "sys", "dev", "etc", "tmp", "modules"):
        os.makedirs(os.path.join(root, d))
    busybox = os.path.join(packages.unpack(for_arch("busybox-static", machine.arch)),
                           "bin", "busybox")
    shutil.copy(busybox, os.path.join(root, "bin", "busybox"))
    shutil.copy(os.path.join(dist, TOOL[machine.arch]), os.path.join(root, "mirolet"))
    shutil.copy(os.path.join(os.path.dirname(__file__), "guest-init.sh"),
                os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)

    kernel_root = packages.kernel(machine.kernel, machine.arch)
    for module in machine.modules:
        found = _find_module(kernel_root, module)
        dest = os.path.join(root, "modules", module + ".ko")
        if found.endswith(".xz"):
            with open(dest, "wb") as out:
                sh("xz", "-dc", found, stdout=out)
        else:
            shutil.copy(found, dest)
    with open(os.path.join(root, "case.conf"), "w") as conf:
        conf.write(f"MODULES='{' '.join(machine.modules)}'\n")
        conf.write(f"SETUP=\"{machine.setup}\"\n")
    os.makedirs(os.path.join(root, "lines"))
    for number, line in enumerate(machine.lines, 1):
        with open(os.path.join(root, "lines", f"{number}.conf"), "w") as conf:
            conf.write(f"DEVICE={line.device}\n")
            conf.write(f"GONE='{line.gone}'\n")
            conf.write(f"FAR='{line.far}'\n")
            conf.write(f"STALL='{'1' if line.stall else ''}'\n")
            conf.write(f"HOLD='{'1' if line.hold else ''}'\n")
            # How mdev learns of the device: the boot's scan, or the
            # kernel's report, which alone carries the port.
            cron = ("uevent" if line.cron_usb_port else "scan") if line.cron else ""
            conf.write(f"CRON='{cron}'\n")
    cron_lines = [line for line in machine.lines if line.cron]
    if cron_lines:
        install_cron_examples(root, cron_lines[0])

    image = os.path.join(work, f"initramfs-{machine.name}.cpio")
    files = subprocess.run(["find", "."], cwd=root, check=True,
                           capture_output=True).stdout
    with open(image, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root,
                       input=files, stdout=out, check=True)
    vmlinuz = [f for f in os.listdir(os.path.join(kernel_root, "boot"))
               if f.startswith("vmlinuz")][0]
    return (os.path.join(kernel_root, "boot", vmlinuz), image,
            device_tree(machine, kernel_root, work))


# The mdev line and the crontab a user installs on a system without udev and
# systemd; the guest runs them.
CRON_EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                             "examples", "cron")
# The port in the example's line for a USB adapter.
EXAMPLE_USB_PORT = "1-1.3:1.0"


def example_mdev_line(line):
    """The one line of the example mdev.conf that a user keeps for this line,
    edited as the user would: the active line with the line's kernel name,
    or the USB adapter's line, uncommented, with the adapter's port."""
    with open(os.path.join(CRON_EXAMPLES, "mdev.conf")) as f:
        lines = f.readlines()
    if line.cron_usb_port:
        wanted = [l[1:] for l in lines if l.startswith("#DEVPATH=")]
    else:
        wanted = [l for l in lines if l.strip() and not l.startswith("#")]
    if len(wanted) != 1:
        raise ValueError(f"examples/cron/mdev.conf: {len(wanted)} lines of the kind, wanted 1")
    if line.cron_usb_port:
        # As the line has it: a regular expression, its dots escaped.
        example = EXAMPLE_USB_PORT.replace(".", r"\.")
        if example not in wanted[0]:
            raise ValueError(f"examples/cron/mdev.conf: no port {example} in {wanted[0]!r}")
        return wanted[0].replace(example, line.cron_usb_port.replace(".", r"\."))
    _, rest = wanted[0].split(" ", 1)
    return f"{line.name} {rest}"


def example_cron_command():
    """The command of the example crontab's one entry."""
    with open(os.path.join(CRON_EXAMPLES, "fan-controller.crontab")) as f:
        entries = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
    if len(entries) != 1:
        raise ValueError(f"examples/cron/fan-controller.crontab: {len(entries)} entries, wanted 1")
    return entries[0].split(None, 5)[5]


def install_cron_examples(root, line):
    os.makedirs(os.path.join(root, "examples"))
    with open(os.path.join(root, "examples", "mdev.conf"), "w") as f:
        f.write(example_mdev_line(line))
    shutil.copy(os.path.join(CRON_EXAMPLES, "fan-controller.crontab"),
                os.path.join(root, "examples", "fan-controller.crontab"))


def device_tree(machine, kernel_root, work):
    """The machine's device tree from its kernel package, edited; None where
    the board describes itself."""
    if not machine.dtb:
        return None
    found = glob.glob(os.path.join(kernel_root, "usr", "lib", "linux-image-*", machine.dtb))
    if len(found) != 1:
        raise FileNotFoundError(f"{machine.dtb} in {kernel_root}: found {found}")
    dtb = os.path.join(work, f"{machine.name}.dtb")
    shutil.copy(found[0], dtb)
    for edit in machine.dtb_edits:
        sh("fdtput", *edit.options, dtb, *edit.target)
        log(f"    device tree: {' '.join(edit.target)}: {edit.why}")
    return dtb


def _find_module(kernel_root, module):
    base = os.path.join(kernel_root, "lib", "modules")
    wanted = {module.replace("-", "_"), module.replace("_", "-")}
    for dirpath, _, files in os.walk(base):
        for f in files:
            stem = f.split(".ko")[0]
            if stem in wanted and ".ko" in f:
                return os.path.join(dirpath, f)
    raise FileNotFoundError(f"module {module} not in {base}")


class FarEnd:
    """Host end of an emulated wire: a pty whose slave QEMU opens."""

    # Written into the wire's host side at the end of each case: what came
    # before it on the master was sent during that case or earlier.
    MARK = b"\0--end of case, from the host--\0"

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        self.settings = []  # each distinct (cflag, ispeed, ospeed) QEMU set
        self._received = bytearray()
        self._arrived = threading.Condition()
        self._reading = threading.Event()  # cleared while the wire is held full
        self._reading.set()
        self._idle = threading.Event()  # set while the watcher does not read
        self._filler = 0  # bytes the host put on the wire to hold it full
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        last = None
        while not self._stop.is_set():
            if not self._reading.is_set():
                self._idle.set()
                self._reading.wait(0.01)
                continue
            self._idle.clear()
            ready, _, _ = select.select([self.master], [], [], 0.01)
            if ready and self._reading.is_set():
                try:
                    data = os.read(self.master, 256)
                except OSError:
                    data = b""
                with self._arrived:
                    self._received += data
                    self._arrived.notify_all()
            attrs = termios.tcgetattr(self.slave)
            now = (attrs[2], attrs[4], attrs[5])
            if now != last:
                self.settings.append(now)
                last = now

    def hold(self):
        """Stops reading and fills the wire from this side until it takes no
        more, so that QEMU's next write into it fails and the emulated UART
        keeps the byte in its transmitter."""
        self._reading.clear()
        self._idle.wait()
        flags = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        fcntl.fcntl(self.slave, fcntl.F_SETFL, flags | os.O_NONBLOCK)
        # The kernel moves what is written on into the master's line
        # discipline in the background, which makes room again: full only
        # once a pass after a pause takes nothing more.
        try:
            while True:
                taken = 0
                try:
                    while True:
                        taken += os.write(self.slave, self.FILLER * 256)
                except BlockingIOError:
                    pass
                self._filler += taken
                if taken == 0:
                    break
                time.sleep(0.2)
        finally:
            fcntl.fcntl(self.slave, fcntl.F_SETFL, flags)

    FILLER = b"\xaa"

    def take_case(self):
        """The bytes that arrived since the last case ended, once everything
        QEMU wrote before this call has been read; None if the mark never
        came back."""
        # QEMU and this process write to the same slave, so the master reads
        # QEMU's bytes and the mark in the order they were written. A held
        # wire is read again first: the filler came before anything QEMU
        # could write after it, and is taken off.
        filler, self._filler = self._filler, 0
        self._reading.set()
        os.write(self.slave, self.MARK)
        with self._arrived:
            if not self._arrived.wait_for(lambda: self.MARK in self._received, 60):
                return None
            before, _, after = bytes(self._received).partition(self.MARK)
            self._received[:] = after
        if before[:filler] != self.FILLER * filler:
            return b"<filler not first> " + before
        return before[filler:]

    def close(self):
        """Gives what arrived after the last case, once QEMU has exited, and
        stops watching."""
        rest = self.take_case()
        self._stop.set()
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)
        return rest


def split_marker(raw):
    """A console line as the bytes that came before the guest's "@@ " text
    (a run's byte on a line that is also the console lands there), and the
    text; a line without "@@ " is all stray bytes."""
    raw = raw.rstrip(b"\r")
    at = raw.find(b"@@ ")
    if at < 0:
        return raw, raw.decode(errors="replace")
    return raw[:at], raw[at:].decode(errors="replace")


def boot(machine, kernel, initrd, dtb, work):
    """Boots the machine and answers the guest at the end of each case.
    Gives the console lines, what each wire carried in each case (wire ->
    case -> bytes), the host ends, the trace, whether the boot timed out
    and how long it took."""
    fars = {line.wire: FarEnd() for line in machine.lines
            if line.wire != "con" and not line.far}
    trace_log = os.path.join(work, f"trace-{machine.name}.log")
    if os.path.exists(trace_log):
        os.unlink(trace_log)
    append = (f"console={machine.console},{machine.console_options} quiet loglevel=1 "
              "panic=-1 rdinit=/init")
    cmd = machine.qemu + machine.size + [
        "-nodefaults", "-no-reboot",
        "-display", "none", "-monitor", "none",
        "-chardev", "stdio,id=con,signal=off",
        "-kernel", kernel, "-initrd", initrd, "-append", append,
        "-D", trace_log,
    ]
    for wire, far in fars.items():
        cmd += ["-chardev", f"serial,id={wire},path={far.path}"]
    if dtb:
        cmd += ["-dtb", dtb]
    for event in sorted({e for line in machine.lines for e in line.trace}):
        cmd += ["-trace", event]
    started = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    console = []  # (seconds since start, text)
    wires = {wire: {} for wire in list(fars) + ["con"]}
    stray = b""  # on the console, outside the guest's text, since the last case
    timed_out = False
    deadline = started + BOOT_TIMEOUT_S
    fd = proc.stdout.fileno()
    pending = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            proc.kill()
            break
        ready, _, _ = select.select([fd], [], [], min(left, 1.0))
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            before, text = split_marker(raw)
            if stray is not None:
                stray += before
            console.append((time.monotonic() - started, text))
            if text == "@@ end" and stray is not None:
                # What follows is the kernel's own farewell.
                wires["con"]["end"] = stray
                stray = None
            elif text.startswith("@@ hold "):
                held = [l for l in machine.lines if l.name == text[len("@@ hold "):]]
                if held and held[0].wire in fars:
                    fars[held[0].wire].hold()
                try:
                    proc.stdin.write(b"\n")
                    proc.stdin.flush()
                except OSError:
                    pass
            elif text.startswith("@@ sync "):
                case = text[len("@@ sync "):]
                wires["con"][case] = stray
                stray = b""
                for wire, far in fars.items():
                    wires[wire][case] = far.take_case()
                try:
                    proc.stdin.write(b"\n")
                    proc.stdin.flush()
                except OSError:
                    pass  # QEMU is gone; the boot check says so
    proc.wait()
    if stray is not None:
        wires["con"]["end"] = stray + pending
    for wire, far in fars.items():
        wires[wire]["end"] = far.close()
    with open(trace_log, errors="replace") as f:
        trace = f.read()
    return console, wires, fars, trace, timed_out, time.monotonic() - started


STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
LINES = [
    "mirolet :: connecting to {dev} with {data}",
    r"mirolet :: took \d+ ms to establish connection to fan controller\.",
    r"mirolet :: waiting 1 second to ensure fan controller is ready\.",
    "mirolet :: sending data to fan controller",
    r"mirolet :: sent all data in buffer and closed all streams\.",
]


class Checks:
    def __init__(self, machine):
        self.machine = machine
        self.passed = 0
        self.failed = 0

    def note(self, case, detail):
        """A check that this machine cannot make: said, never counted."""
        log(f"  NOTE {self.machine.name} {case}: {detail}")

    def check(self, case, ok, detail=""):
        verdict = "PASS" if ok else "FAIL"
        log(f"  {verdict} {self.machine.name} {case}" + (f": {detail}" if detail else ""))
        if ok:
            self.passed += 1
        else:
            self.failed += 1


def results(console):
    """Groups the guest's '@@ case kind text' lines by case."""
    cases = {}
    for _, line in console:
        m = re.match(r"@@ (\S+) (out|err|exit|stty|seconds) ?(.*)$", line)
        if m:
            case = cases.setdefault(m.group(1), {"out": [], "err": [], "stty": []})
            if m.group(2) == "exit":
                case["exit"] = int(m.group(3))
            elif m.group(2) == "seconds":
                case["seconds"] = [float(t) for t in m.group(3).split()]
            else:
                case[m.group(2)].append(m.group(3))
    return cases


def expect_run(checks, cases, case, dev, data, count, err=None, status=0):
    """The guest's run `case` printed the first `count` progress lines, one
    stamped stderr line matching the pattern `err` (none if err is None),
    and exited with `status`."""
    got = cases.get(case)
    if got is None:
        checks.check(case, False, "no result from the guest")
        return
    want = [l.replace("{dev}", re.escape(dev)).replace("{data}", data)
            for l in LINES[:count]]
    out_ok = len(got["out"]) == count and all(
        re.fullmatch(w, o) for w, o in zip(want, got["out"]))
    if err is None:
        err_ok = got["err"] == []
    else:
        err_ok = len(got["err"]) == 1 and re.fullmatch(STAMP + err, got["err"][0])
    ok = out_ok and err_ok and got.get("exit") == status
    checks.check(case, ok, f"exit {got.get('exit')}, stdout {len(got['out'])} lines"
                 + (f", stderr {got['err'][0][20:]!r}" if got["err"] else ""))
    if not ok:
        log("    stdout:", got["out"], "\n    stderr:", got["err"])


def check_machine(machine, console, wires, fars, trace, timed_out, seconds):
    checks = Checks(machine)
    checks.check("boot", not timed_out and any(l == "@@ end" for _, l in console),
                 f"{'timed out' if timed_out else 'powered off'} after {seconds:.1f} s")
    kernel_seen = [(t, l) for t, l in console if l.startswith("@@ kernel")]
    end_seen = [t for t, l in console if l == "@@ end"]
    if kernel_seen and end_seen:
        at, line = kernel_seen[0]
        log(f"    boot {at:.1f} s to init; cases {end_seen[0] - at:.1f} s; {line[3:]}")
    for _, line in console:
        if line.startswith("@@ note"):
            log("    guest:", line[3:])
    cases = results(console)
    check_listing(checks, machine, console)
    for line in machine.lines:
        check_line(checks, machine, line, cases, console, wires, fars.get(line.wire), trace)
        if line.cron:
            check_cron(checks, line, cases, console)
    return checks


# What each case's runs put on the wire: the busy case's second run must
# send nothing, the other cases' runs never reach the write.
PAYLOAD = {"happy": b"H", "busy": b"B"}
# While the held case's run went on, the wire took nothing: its Y was still
# in the UART's transmitter, where no discard reaches. QEMU's model sends it
# once it can, after the host reads again or when the next run writes, so
# it arrives exactly once, in the held case's window or just before the
# happy case's H.
HELD_THEN_HAPPY = b"YH"
HOLD_TEXT = "error draining serial port: timed out after 5 s"


def check_line(checks, machine, line, cases, console, wires, far, trace):
    dev = line.device
    name = line.name
    expect_run(checks, cases, f"{name}/happy", dev, "H", 5)
    stty = " ".join(cases.get(f"{name}/happy", {}).get("stty", []))
    wanted = ["speed 115200 baud", "cs8", "-parenb", "-cstopb", "-crtscts", "cread",
              "clocal", "-ixon", "-ixoff", "-icrnl", "-opost", "-isig", "-icanon",
              "-echo", "min = 1", "time = 0"]
    missing = [w for w in wanted if not re.search(r"(^|[ ;])" + re.escape(w) + r"($|[ ;])", stty)]
    checks.check(f"{name}/stty after run", not missing and stty != "",
                 "missing " + ", ".join(missing) if missing else "115200 cs8 -parenb -cstopb raw")
    if missing:
        log("    stty -a:", stty)

    expect_run(checks, cases, f"{name}/busy_second", dev, "X", 1,
               err=re.escape("Serial port busy"), status=1)
    expect_run(checks, cases, f"{name}/busy_first", dev, "B", 5)
    expect_run(checks, cases, f"{name}/missing", "/dev/ttyNOPE0", "M", 1,
               err=re.escape("no such file or directory"), status=1)
    if line.gone:
        expect_run(checks, cases, f"{name}/gone", dev, "G", 4,
                   err=r"error (writing to|draining|closing) serial port: .+", status=1)
    else:
        checks.note(f"{name}/gone", f"not run: {line.gone_unsupported}")

    if line.stall:
        expect_run(checks, cases, f"{name}/stall", dev, "S", 4,
                   err=re.escape("error draining serial port: timed out after 5 s"),
                   status=1)
        seconds = cases.get(f"{name}/stall", {}).get("seconds")
        took = seconds[1] - seconds[0] if seconds else None
        checks.check(f"{name}/stall bounded", took is not None and took <= 10,
                     f"line 4 to exit {took:.2f} s" if took is not None else "not timed")
    elif line.stall_unsupported:
        checks.note(f"{name}/stall", f"not run: {line.stall_unsupported}")

    if line.hold:
        # The kernel's drain gives up on the held byte and returns success;
        # the run must see the transmitter still busy and fail at its 5 s
        # bound and close within 1 s more; the happy case that follows gets
        # exactly its own byte.
        expect_run(checks, cases, f"{name}/held", dev, "Y", 4,
                   err=re.escape(HOLD_TEXT), status=1)
        seconds = cases.get(f"{name}/held", {}).get("seconds")
        took = seconds[1] - seconds[0] if seconds else None
        checks.check(f"{name}/held bounded", took is not None and took <= 10,
                     f"line 4 to exit {took:.2f} s (5 s bound, 1 s close)"
                     if took is not None else "not timed")
    elif line.hold_unsupported:
        checks.note(f"{name}/held", f"not run: {line.hold_unsupported}")
    if line.sent:
        # The happy run's level shows only through `--check --json`, which
        # this build does not have yet; the listing's driver column (checked
        # above) is what the table keys on.
        checks.note(f"{name}/sent", f"'{line.sent}' by the driver table; "
                    "not confirmed in the guest until --check --json exists")

    if line.far:
        received = bytes.fromhex(next(
            (l[len(f"@@ {name}/far "):] for _, l in console
             if l.startswith(f"@@ {name}/far ")), ""))
        checks.check(f"{name}/far end bytes", received == b"HB", f"received {received!r}")
        check_line_coding(checks, name, console)
        return
    check_far_end(checks, line, wires[line.wire])
    check_wire(checks, line, far, trace, wires[line.wire])


def check_far_end(checks, line, windows):
    """Each case put exactly its payload on this line's wire and nothing
    reached it in another line's cases. Where the UART model sends its
    divisor as data, those bytes come before the payload, which is then the
    last byte."""
    divisors = set(line.divisor_low_bytes.values())
    payload_of = dict(PAYLOAD, **CRON_PAYLOAD) if line.cron else PAYLOAD
    wrong = [f"{line.name}/{kind}: never ended" for kind in payload_of
             if f"{line.name}/{kind}" not in windows]
    if line.hold:
        windows = dict(windows)
        held = windows.pop(f"{line.name}/held", None)
        happy = windows.get(f"{line.name}/happy")
        if held is None or happy is None:
            wrong.append(f"{line.name}/held: never ended")
        elif held + happy != HELD_THEN_HAPPY:
            wrong.append(f"{line.name}/held then happy: {held!r} then {happy!r}, "
                         f"wanted {HELD_THEN_HAPPY!r} in all")
        else:
            # Checked above in full; the loop below sees the happy case's H.
            windows[f"{line.name}/happy"] = happy[-1:]
    for case, got in windows.items():
        owner, _, kind = case.partition("/")
        want = payload_of.get(kind, b"") if owner == line.name else b""
        if got is None:
            wrong.append(f"{case}: the host's mark never came back")
            continue
        payload, extra = got, b""
        if divisors and want:
            payload, extra = got[-1:], got[:-1]
        elif divisors:
            payload, extra = b"", got
        if payload != want or not set(extra) <= divisors:
            wrong.append(f"{case}: {got!r}, wanted {want!r}"
                         + (" after divisor bytes" if divisors else ""))
    sent = {case: got for case, got in windows.items() if got}
    checks.check(f"{line.name}/far end bytes", not wrong,
                 "; ".join(wrong) if wrong else
                 ", ".join(f"{case} {got!r}" for case, got in sent.items()) or "none")
    if divisors:
        checks.note(f"{line.name}/far end bytes", line.divisor_on_wire)


# The example crontab's byte, which its one run puts on the wire.
CRON_PAYLOAD = {"cron": b"H"}


def check_cron(checks, line, cases, console):
    """The examples for mdev and cron: the node mdev made, the HUPCL it
    cleared, and the one job crond ran, as whom; the bytes on the wire are
    checked with every other case's."""
    tag = f"cron/{line.name}"

    def said(kind):
        prefix = f"@@ {tag} {kind} "
        return [l[len(prefix):] for _, l in console if l.startswith(prefix)]

    node = said("node")
    checks.check(f"{tag} node", len(node) == 1 and
                 node[0] == "crw-rw---- root dialout",
                 f"/dev/fancontroller {node[0] if node else 'not reported'}"
                 f" (the mdev line: {example_mdev_line(line).strip()})")
    before, after = said("before"), said("after")
    hupcl = re.compile(r"(^|\s)hupcl(\s|$)")
    no_hupcl = re.compile(r"(^|\s)-hupcl(\s|$)")

    def state(said_lines):
        if len(said_lines) != 1:
            return "not reported"
        return ("hupcl" if hupcl.search(said_lines[0]) else
                "-hupcl" if no_hupcl.search(said_lines[0]) else "neither")
    checks.check(f"{tag} hupcl cleared", (state(before), state(after)) == ("hupcl", "-hupcl"),
                 f"{state(before)} before mdev, {state(after)} after")
    command = example_cron_command()
    log_lines = said("log")
    ran = [m.groups() for m in (re.search(r"USER (\S+) pid +\d+ cmd (.*)$", l)
                                for l in log_lines) if m]
    checks.check(f"{tag} job", ran == [("fanctl", command)],
                 f"crond started {ran}, wanted once as fanctl: {command}")
    # The job's credentials, read while it was alive or a zombie: a user in
    # dialout, not root.
    job = said("job")
    creds = re.search(r"Uid:\s+(\d+)\s.*Groups:\s*([\d ]*)", job[0]) if job else None
    if creds is None:
        checks.note(f"{tag} job credentials",
                    f"not read: {job[0] if job else 'no job seen'}")
    else:
        checks.check(f"{tag} job credentials",
                     creds.group(1) == "101" and "20" in creds.group(2).split(),
                     f"uid {creds.group(1)}, groups {creds.group(2).strip()}"
                     " (fanctl is 101, dialout 20)")
    seconds = cases.get(tag, {}).get("seconds")
    if seconds:
        log(f"    {tag}: crond started to job ended {seconds[1] - seconds[0]:.1f} s")
    if not log_lines:
        log(f"    {tag}: no crond log")


def check_listing(checks, machine, console):
    """`mirolet --list` in the guest showed each expected device, as
    /dev/NAME (the initramfs has no udev, so no by-id links), and none of
    the ports that must be left out."""
    listing = [l[len("@@ list "):] for _, l in console if l.startswith("@@ list ")]
    rows = [l.split("\t") for l in listing]
    names = [row[1] if len(row) > 1 else "" for row in rows]
    # machine.listed describes the identifying columns (3 to 9) without the
    # empty ones.
    compact = ["\t".join(row[:2] + [f for f in row[2:9] if f != "-"]) for row in rows]
    missing = [name for name, rest in machine.listed.items()
               if not any(re.fullmatch(f"/dev/{name}\t{name}\t{rest}", l) for l in compact)]
    extra = [name for name in machine.unlisted if name in names]
    # Twelve columns always; the last flags the console UART, and only it.
    misshapen = [l for row, l in zip(rows, listing) if len(row) != 12]
    console_wrong = [row[1] for row in rows if len(row) == 12
                     and (row[11] == "console") != (row[1] == machine.console)]
    if machine.console not in names:
        console_wrong.append(f"{machine.console} not listed")
    good = not missing and not extra and not misshapen and not console_wrong
    checks.check("list", good, "; ".join(listing) if good else
                 f"missing {missing}, wrongly listed {extra}, not 12 columns "
                 f"{misshapen}, console column wrong for {console_wrong}")
    if not good:
        log("    listing:", listing)


def check_line_coding(checks, name, console):
    """115200 8N1 as the last SET_LINE_CODING cdc-acm sent to the device:
    rate, stop bits (0: one), parity (0: none), data bits."""
    coding = [l for _, l in console if l.startswith(f"@@ {name}/linecoding ")]
    m = re.search(r"set line: (\d+) (\d+) (\d+) (\d+)", coding[-1]) if coding else None
    checks.check(f"{name}/line coding",
                 m is not None and m.groups() == ("115200", "0", "0", "8"),
                 f"last sent {m.groups() if m else None}")


def near_115200(baud):
    """A UART divisor rarely hits 115200 exactly (an FTDI chip runs 115384,
    a PL011 at 24 MHz 115246); both ends tolerate a few percent."""
    return abs(int(baud) - 115200) <= 115200 * 0.02


def check_wire(checks, line, far, trace, windows):
    """115200 8N1 as the guest programmed the emulated UART, and as QEMU
    then set the host line."""
    kind = line.trace[0] if line.trace else None
    name = f"{line.name}/uart registers"
    if kind == "serial_update_parameters":
        params = re.findall(r"serial_update_parameters baudrate=(\d+) parity=(\S+) "
                            r"data=(\d+) stop=(\d+)", trace)
        last = params[-1] if params else None
        checks.check(name, last is not None and last[0] == "115200"
                     and last[1] in ("'N'", "N") and last[2] == "8" and last[3] == "1",
                     f"last programmed {last}")
    elif kind == "pl011_baudrate_change":
        # Where QEMU connects the model's clock (the Pi boards), the trace
        # gives the rate; on virt it traces 0 Hz, so the rate comes from the
        # divisors and the 24 MHz clock that the virt board's device tree
        # gives the guest driver.
        changes = re.findall(r"pl011_baudrate_change new baudrate (\d+) \(clk: (\d+)hz, "
                             r"ibrd: (\d+), fbrd: (\d+)\)", trace)
        bauds = [baud if int(clock) else
                 str(round(24_000_000 / (16 * (int(i) + int(f) / 64))))
                 for baud, clock, i, f in changes]
        lcr = re.findall(r"pl011_write addr 0x0*2c value 0x([0-9a-f]+)", trace)
        last_lcr = int(lcr[-1], 16) if lcr else None
        framing = None
        if last_lcr is not None:
            framing = dict(data=5 + ((last_lcr >> 5) & 3),
                           parity=bool(last_lcr & 0x2), two_stop=bool(last_lcr & 0x8))
        checks.check(name,
                     bauds and near_115200(bauds[-1]) and framing is not None
                     and framing == dict(data=8, parity=False, two_stop=False),
                     f"baud {bauds[-1] if bauds else None}"
                     + (f" (ibrd {changes[-1][2]}, fbrd {changes[-1][3]})" if changes else "")
                     + f", LCR_H {framing}")
    elif kind == "usb_serial_set_baud":
        bauds = re.findall(r"usb_serial_set_baud dev \S+ baud rate (\d+)", trace)
        data = re.findall(r"usb_serial_set_data dev \S+ parity (\S+), data bits (\d+), "
                          r"stop bits (\d+)", trace)
        last = data[-1] if data else None
        checks.check(name, bauds and near_115200(bauds[-1]) and last is not None
                     and last[1] == "8" and last[2] == "1" and last[0] in ("'N'", "N"),
                     f"baud {bauds[-1] if bauds else None}, data {last}")
    elif line.divisor_low_bytes:
        # No trace here, but the divisor the driver wrote shows on the wire:
        # right before each payload, 115200's.
        want = line.divisor_low_bytes[115200]
        before = {case: got[-2] if len(got) > 1 else None for case, got in windows.items()
                  if got and PAYLOAD.get(case.partition("/")[2]) and
                  case.partition("/")[0] == line.name}
        checks.check(name, len(before) == len(PAYLOAD)
                     and all(b == want for b in before.values()),
                     ", ".join(f"{case} divisor low byte {b:#04x}" if b is not None else
                               f"{case} no divisor byte" for case, b in before.items())
                     + f" (115200 is {want:#04x})")
    if line.host_line_unsupported:
        checks.note(f"{line.name}/host line", f"not checkable: {line.host_line_unsupported}")
        return
    if not far.settings:
        checks.check(f"{line.name}/host line", False, "never read")
        return
    cflag, _, ospeed = far.settings[-1]
    # A pseudo-terminal forces CS8 and clears PARENB whatever QEMU writes,
    # so only the speed, the stop bits and the parity sense tell anything.
    ok = ospeed == termios.B115200 and not cflag & termios.CSTOPB and \
        not cflag & termios.PARODD
    speeds = {getattr(termios, n): n for n in dir(termios) if re.fullmatch(r"B\d+", n)}
    checks.check(f"{line.name}/host line", ok,
                 f"{speeds.get(ospeed, ospeed)}"
                 f" {'cstopb' if cflag & termios.CSTOPB else '-cstopb'}"
                 f" {'parodd' if cflag & termios.PARODD else '-parodd'}"
                 f", {len(far.settings)} distinct settings seen"
                 " (cs8 and -parenb are the pty's own, not checked)")


def main():
    dist, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    only = sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    packages = Packages(work)
    passed = failed = 0
    for machine in MACHINES:
        if only and machine.name not in only:
            continue
        log(f"== {machine.name}: {', '.join(l.device for l in machine.lines)}"
            f" ({' '.join(machine.qemu[:3])})")
        kernel, initrd, dtb = build_initramfs(machine, packages, dist, work)
        console, wires, fars, trace, timed_out, seconds = boot(
            machine, kernel, initrd, dtb, work)
        with open(os.path.join(work, f"console-{machine.name}.log"), "w") as f:
            f.writelines(f"{t:7.2f} {l}\n" for t, l in console)
        checks = check_machine(machine, console, wires, fars, trace, timed_out, seconds)
        passed += checks.passed
        failed += checks.failed
    log(f"system: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
