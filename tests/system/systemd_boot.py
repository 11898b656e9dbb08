#!/usr/bin/env python3
"""System test on a real systemd boot: Debian bookworm with systemd as PID 1,
built here with mmdebstrap from Debian packages, booted on Debian's kernel
under qemu-system-x86_64 and qemu-system-aarch64 (TCG). The guest
(systemd/cases.sh) installs the release package and follows the README's
"Run it from systemd" with the shipped examples; this script plugs and
pulls a USB adapter over QMP when the guest asks, and judges every case by
what the guest reports and by the bytes that reached the host's end of each
wire (QEMU file chardevs).

The controller is a second UART, a 16550 (x86_64: the PC's COM2, ttyS1;
aarch64: a PCI 16550, ttyS0, with the console on the PL011), and a
hot-plugged FTDI adapter (QEMU's usb-serial on an xHCI controller).

A third boot, x86_64-check, runs mirolet --check (systemd/check_cases.sh,
judged by systemd/check_judge.py) against what stands in a user's way on a
real system: a getty on the UART and the mode it leaves behind, a user in
dialout whose session predates it, ModemManager on an FTDI adapter. A
fourth, x86_64-ansible, runs the Ansible role of contrib/ansible
(systemd/ansible_cases.sh, judged by systemd/ansible_judge.py).

usage: systemd_boot.py DIST_DIR WORK_DIR [x86_64|aarch64|x86_64-check|x86_64-ansible]...
"""
import base64
import dataclasses
import glob
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import textwrap
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import Packages, STAMP, for_arch  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "systemd"))
import check_judge  # noqa: E402
import ansible_judge  # noqa: E402

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "systemd")
# A hang fails with its name after these; no correct run comes near them
# (a boot with all cases takes 5 to 15 minutes on a loaded 2-core machine:
# the 60 s start timeout and two sleeps among them).
BOOT_TIMEOUT_S = float(os.environ.get("MIROLET_SYSTEMD_BOOT_TIMEOUT", "1800"))
ROOTFS_TIMEOUT_S = 1200
# Only for working on this test: reuse a rootfs built by an earlier run.
# CI never sets it, so every run builds its rootfs afresh.
KEEP_ROOTFS = os.environ.get("MIROLET_SYSTEMD_KEEP_ROOTFS") == "1"
SERIAL = "A1B2C3"  # the serial number in the shipped udev rule


@dataclasses.dataclass
class Guest:
    name: str
    arch: str  # Debian's
    kernel: str  # meta package naming the kernel
    qemu: list  # machine, console on chardev "con", the UART on "uart"
    console: str
    uart: str  # the 16550 under test
    uart_line: int  # its line in /proc/tty/driver/serial
    # Whether the machine sleeps and wakes: q35 reaches S3 on Debian's
    # kernel; the virt board offers no sleep state beyond s2idle, which QEMU
    # cannot tell from running and no QMP command wakes.
    suspends: bool
    # The guest's script, run as its test service: cases.sh (the shipped
    # units), or check_cases.sh (--check) in a boot of its own, since what
    # it sets up (a getty, ModemManager) would disturb the units' cases.
    script: str = "cases.sh"
    # Packages beyond the base (cases.sh runs minicom, and counts a waiting
    # run's looks at a lock file with inotifywait), and units installed but
    # not started at boot.
    include: tuple = ("minicom", "inotify-tools")
    idle: tuple = ()
    # The units left unmasked, of MASKED.
    unmasked: tuple = ()
    # Devices present from power-on, on the wires of boot().
    devices: tuple = ()
    # The package installed as an upgrade of the last 0.2.0 tree's, set up
    # by that tree's README with its units copied by hand; or with dpkg
    # leaving out /usr/share/doc, as minimal images do.
    upgrade: bool = False
    exclude_doc: bool = False


X86_64 = Guest("x86_64", "amd64", "linux-image-amd64",
               ["qemu-system-x86_64", "-M", "q35", "-cpu", "max",
                "-serial", "chardev:con", "-serial", "chardev:uart"],
               console="ttyS0", uart="ttyS1", uart_line=1, suspends=True, upgrade=True,
               include=("minicom", "inotify-tools", "prometheus-node-exporter"))
GUESTS = [
    X86_64,
    Guest("aarch64", "arm64", "linux-image-arm64",
          ["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57",
           "-serial", "chardev:con", "-device", "pci-serial,chardev=uart"],
          console="ttyAMA0", uart="ttyS0", uart_line=0, suspends=False, exclude_doc=True),
    # --check: the UART with a login prompt, a dialout user's old session,
    # ModemManager on an FTDI adapter plugged in from power-on.
    dataclasses.replace(
        X86_64, name="x86_64-check", suspends=False, upgrade=False,
        script="check_cases.sh", include=("modemmanager", "dbus", "procps", "passwd"),
        idle=("multi-user.target.wants/ModemManager.service",
              "dbus-org.freedesktop.ModemManager1.service"),
        unmasked=("serial-getty@.service",),
        devices=("usb-serial,id=usb1,bus=xhci.0,port=1,chardev=usb1",)),
    # The Ansible role (systemd/ansible_cases.sh, judged by ansible_judge.py).
    dataclasses.replace(X86_64, name="x86_64-ansible", suspends=False, upgrade=False,
                        script="ansible_cases.sh", include=("ansible-core", "python3-apt", "sudo")),
]
# What the kernel needs to mount the root file system; the rest is udev's.
INITRAMFS_MODULES = ["virtio_pci", "virtio_blk", "ext4"]
# Copied into the rootfs with their dependencies, for udev to load on
# hot-plug: the xHCI controller and the FTDI adapter.
ROOTFS_MODULES = ["xhci_pci", "ftdi_sio"]
# Units that would fight the test for the console, ask questions, or wake
# up for maintenance in the middle of a case.
MASKED = ["getty.target", "serial-getty@.service", "systemd-firstboot.service",
          "apt-daily.timer", "apt-daily-upgrade.timer", "dpkg-db-backup.timer",
          "e2scrub_all.timer", "fstrim.timer", "man-db.timer", "logrotate.timer",
          "systemd-tmpfiles-clean.timer"]


class Log:
    """Prints a guest's lines as they come, with its name."""

    lock = threading.Lock()

    def __init__(self, name):
        self.name = name

    def __call__(self, *args):
        with Log.lock:
            print(f"[{self.name}]", *args, flush=True)


def run_quietly(cmd, log, timeout, **kw):
    """Runs cmd; on failure shows what it said and raises."""
    got = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if got.returncode != 0:
        log(f"failed: {' '.join(cmd)}\n{got.stdout[-3000:]}{got.stderr[-3000:]}")
        raise RuntimeError(f"{cmd[0]} exited {got.returncode}")
    return got.stdout


def apt_sources():
    """The machine's own apt sources, as mmdebstrap takes them."""
    files = [f for f in ["/etc/apt/sources.list"] if os.path.getsize(f) > 0] \
        if os.path.exists("/etc/apt/sources.list") else []
    files += sorted(glob.glob("/etc/apt/sources.list.d/*.sources") +
                    glob.glob("/etc/apt/sources.list.d/*.list"))
    return files


class Binfmt:
    """arm64 maintainer scripts must run during the build, under
    qemu-user-static. Where the host's init has not registered it (PID 1 is
    not systemd), it is registered here, as qemu-user-static's binfmt.d file
    says, and removed again afterwards, with the mount if this made it."""

    ROOT = "/proc/sys/fs/binfmt_misc"

    def __init__(self, log):
        self.log = log
        self.mounted = False
        self.registered = None

    def __enter__(self):
        if not os.path.exists(os.path.join(self.ROOT, "register")):
            subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", self.ROOT], check=True)
            self.mounted = True
        if not os.path.exists(os.path.join(self.ROOT, "qemu-aarch64")):
            with open("/usr/lib/binfmt.d/qemu-aarch64.conf") as f:
                entry = next(l.strip() for l in f if l.startswith(":qemu-aarch64:"))
            with open(os.path.join(self.ROOT, "register"), "w") as f:
                f.write(entry)
            self.registered = os.path.join(self.ROOT, "qemu-aarch64")
            self.log("registered the qemu-aarch64 binfmt handler for the build")
        return self

    def __exit__(self, *exc):
        if self.registered:
            with open(self.registered, "w") as f:
                f.write("-1")
            self.log("removed the qemu-aarch64 binfmt handler again")
        if self.mounted and set(os.listdir(self.ROOT)) <= {"register", "status"}:
            subprocess.run(["umount", self.ROOT], check=False)


def module_chain(kernel_root, version, module, log):
    """The module files that loading module takes, in load order
    (built-in ones need none)."""
    out = run_quietly(["modprobe", "-d", kernel_root, "-S", version, "--show-depends", module],
                      log, 60)
    return re.findall(r"^insmod (\S+)", out, re.M)


DEPMOD_LOCK = threading.Lock()
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


# The last tree of 0.2.0, whose README had the units copied by hand: the
# upgrade's starting point, built here from this repository's history.
OLD_RELEASE = "540c5f5"
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def readme_recipe(text=None):
    """The shell blocks of the README's "Run it from systemd", as written
    (in this tree's README, or in the text given)."""
    if text is None:
        with open(README) as f:
            text = f.read()
    section = text.split("\n## Run it from systemd\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^ *```sh\n(.*?)^ *```$", section, re.M | re.S)
    if not blocks:
        raise RuntimeError("no recipe in the README's \"Run it from systemd\"")
    return "".join(textwrap.dedent(b) for b in blocks)


def readme_listing():
    """The output the README shows for `ls -lL /dev/fancontroller`."""
    m = re.search(r"^\s*ls -lL /dev/fancontroller\s+# (.*)$", readme_recipe(), re.M)
    return m.group(1) if m else None


def build_old_deb(work, log):
    """0.2.0's amd64 package and README, built from OLD_RELEASE as its
    release built them."""
    src = os.path.join(work, "old-source")
    build = os.path.join(work, "old-build")
    shutil.rmtree(src, ignore_errors=True)
    shutil.rmtree(build, ignore_errors=True)
    os.makedirs(src)
    archive = subprocess.run(["git", "-C", SOURCE, "archive", OLD_RELEASE],
                             capture_output=True, check=True, timeout=120).stdout
    subprocess.run(["tar", "-x", "-C", src], input=archive, check=True, timeout=120)
    run_quietly(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                 "-DMIROLET_STATIC=ON", "-DMIROLET_TESTS=OFF"], log, 300)
    run_quietly(["cmake", "--build", build], log, 900)
    run_quietly(["cpack", "-G", "DEB"], log, 300, cwd=build)
    deb = glob.glob(os.path.join(build, "mirolet_0.2.0_*.deb"))
    if len(deb) != 1:
        raise RuntimeError(f"the 0.2.0 build made {deb}")
    with open(os.path.join(src, "README.md")) as f:
        return deb[0], f.read()


def left_mounted(tree):
    """Mount points inside tree, deepest first."""
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    inside = [p for p in points if p.startswith(tree.rstrip("/") + "/")]
    return sorted(set(inside), key=len, reverse=True)


def build_rootfs(guest, packages, deb, work, log):
    kernel_root = packages.kernel(guest.kernel, guest.arch)
    version = os.listdir(os.path.join(kernel_root, "lib", "modules"))[0]
    # modprobe needs the kernel's modules.dep, which the package's
    # postinst would make; guests of one architecture share the kernel.
    with DEPMOD_LOCK:
        run_quietly(["depmod", "-b", kernel_root, version], log, 120)

    rootfs = os.path.join(work, f"rootfs-{guest.name}")
    stamp = rootfs + ".built"
    started = time.monotonic()
    if not (KEEP_ROOTFS and os.path.exists(stamp)):
        shutil.rmtree(rootfs, ignore_errors=True)
        if os.path.exists(stamp):
            os.unlink(stamp)
        include = ",".join(("systemd", "systemd-sysv", "udev", "kmod") + guest.include)
        cmd = ["mmdebstrap", "--variant=apt", f"--include={include}",
               f"--architectures={guest.arch}", "bookworm", rootfs] + apt_sources()
        if guest.arch == "amd64":
            run_quietly(cmd, log, ROOTFS_TIMEOUT_S)
        else:
            with Binfmt(log):
                run_quietly(cmd, log, ROOTFS_TIMEOUT_S)
        open(stamp, "w").close()
    # A mount left inside the tree (seen once: its /proc, read-only, after
    # mmdebstrap returned) would be copied into the image, or fail it.
    for mount in left_mounted(rootfs):
        log(f"unmounting {mount}, left mounted in the rootfs")
        subprocess.run(["umount", "-l", mount], check=False, timeout=60)
        log(f"rootfs built in {time.monotonic() - started:.0f} s")

    # The guest's own setup: a machine id, quiet units, the test unit, the
    # package to install and the UART to use.
    with open(os.path.join(rootfs, "etc/machine-id"), "w") as f:
        f.write("6d69726f6c65742073797374656d6421\n")
    system = os.path.join(rootfs, "etc/systemd/system")
    for unit in MASKED:
        link = os.path.join(system, unit)
        if os.path.lexists(link):
            os.unlink(link)
        if unit not in guest.unmasked:
            os.symlink("/dev/null", link)
    # The guest's cases say whether one ran all the same.
    for unit in guest.idle:
        link = os.path.join(system, unit)
        if os.path.lexists(link):
            os.unlink(link)
    shutil.copy(os.path.join(HERE, "mirolet-test.service"), system)
    wants = os.path.join(system, "multi-user.target.wants")
    os.makedirs(wants, exist_ok=True)
    if not os.path.lexists(os.path.join(wants, "mirolet-test.service")):
        os.symlink("/etc/systemd/system/mirolet-test.service",
                   os.path.join(wants, "mirolet-test.service"))
    lib = os.path.join(rootfs, "usr/local/lib/mirolet-test")
    os.makedirs(lib, exist_ok=True)
    # The test service runs cases.sh, whichever script the guest runs.
    shutil.copy(os.path.join(HERE, guest.script), os.path.join(lib, "cases.sh"))
    shutil.copy(os.path.join(HERE, "probe.sh"), lib)
    if guest.script == "ansible_cases.sh":
        ansible_judge.prepare(rootfs, lib, os.path.dirname(deb))
    with open(os.path.join(lib, "recipe.sh"), "w") as f:
        f.write(readme_recipe())
    if guest.upgrade:
        old_deb, old_readme = build_old_deb(work, log)
        shutil.copy(old_deb, os.path.join(rootfs, "root/mirolet-old.deb"))
        with open(os.path.join(lib, "old-recipe.sh"), "w") as f:
            f.write(readme_recipe(old_readme))
    with open(os.path.join(rootfs, "etc/mirolet-test.conf"), "w") as f:
        f.write(f"UART={guest.uart}\nUART_LINE={guest.uart_line}\n"
                f"SUSPEND={int(guest.suspends)}\nUPGRADE={int(guest.upgrade)}\n"
                f"EXCLUDE_DOC={int(guest.exclude_doc)}\n"
                # The one adapter there from power-on is the first ttyUSB.
                + ("USB=ttyUSB0\n" if guest.devices else ""))
    shutil.copy(deb, os.path.join(rootfs, "root/mirolet.deb"))
    # The hot-plug modules, for udev to load.
    modules = os.path.join(rootfs, "usr/lib/modules", version)
    shutil.rmtree(modules, ignore_errors=True)
    for module in ROOTFS_MODULES:
        for path in module_chain(kernel_root, version, module, log):
            rel = os.path.relpath(path, kernel_root)
            os.makedirs(os.path.dirname(os.path.join(rootfs, "usr", rel)), exist_ok=True)
            shutil.copy(path, os.path.join(rootfs, "usr", rel))
    for f in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
        src = os.path.join(kernel_root, "lib/modules", version, f)
        if os.path.exists(src):
            shutil.copy(src, modules)
    run_quietly(["depmod", "-b", rootfs, version], log, 120)

    image = os.path.join(work, f"rootfs-{guest.name}.ext4")
    if os.path.exists(image):
        os.unlink(image)
    run_quietly(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", rootfs, image, "1G"], log, 300)
    return kernel_root, version, image


def build_initramfs(guest, packages, kernel_root, version, work, log):
    root = os.path.join(work, f"initramfs-{guest.name}")
    shutil.rmtree(root, ignore_errors=True)
    for d in ("bin", "proc", "sys", "dev", "newroot", "modules"):
        os.makedirs(os.path.join(root, d))
    busybox = os.path.join(packages.unpack(for_arch("busybox-static", guest.arch)),
                           "bin", "busybox")
    shutil.copy(busybox, os.path.join(root, "bin/busybox"))
    shutil.copy(os.path.join(HERE, "initramfs-init.sh"), os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)
    order = []
    for module in INITRAMFS_MODULES:
        for path in module_chain(kernel_root, version, module, log):
            name = os.path.basename(path).split(".ko")[0] + ".ko"
            if f"/modules/{name}" in order:
                continue
            dest = os.path.join(root, "modules", name)
            if path.endswith(".xz"):
                with open(dest, "wb") as out:
                    subprocess.run(["xz", "-dc", path], stdout=out, check=True)
            else:
                shutil.copy(path, dest)
            order.append(f"/modules/{name}")
    with open(os.path.join(root, "modules.order"), "w") as f:
        f.write("".join(m + "\n" for m in order))
    image = os.path.join(work, f"initramfs-{guest.name}.cpio")
    files = subprocess.run(["find", "."], cwd=root, check=True, capture_output=True).stdout
    with open(image, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=root, input=files,
                       stdout=out, check=True)
    vmlinuz = os.path.join(kernel_root, "boot", f"vmlinuz-{version}")
    return vmlinuz, image


class Qmp:
    """QEMU's machine protocol on a Unix socket: enough to plug and pull."""

    def __init__(self, path):
        for _ in range(200):
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                time.sleep(0.05)
        else:
            raise RuntimeError(f"no QMP socket at {path}")
        self.file = self.sock.makefile("rw")
        self.file.readline()  # greeting
        self.command("qmp_capabilities")

    def command(self, name, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"QMP {name}: {reply['error']}")

    def close(self):
        self.sock.close()


PLUGS = {1: SERIAL, 2: SERIAL, 3: None}  # plug 3: an adapter without serial


def boot(guest, kernel, initrd, image, work, log):
    """Boots once, answers the guest's plug and suspend requests, and gives
    the console lines (seconds, text), the bytes on each wire, the
    plug-to-byte times, what each sleep saw, whether it timed out, and how
    long it ran."""
    wires = {name: os.path.join(work, f"{guest.name}-{name}.bin")
             for name in ["uart"] + [f"usb{n}" for n in PLUGS]}
    for path in wires.values():
        open(path, "wb").close()
    sock = os.path.join(work, f"{guest.name}-qmp.sock")
    if os.path.exists(sock):
        os.unlink(sock)
    append = (f"console={guest.console},115200 quiet loglevel=1 systemd.show_status=0 "
              "panic=-1")
    cmd = guest.qemu + [
        "-m", "1024", "-smp", "1", "-nodefaults", "-no-reboot",
        "-display", "none", "-monitor", "none",
        "-chardev", "stdio,id=con,signal=off",
        "-device", "qemu-xhci,id=xhci",
        "-drive", f"file={image},format=raw,if=none,id=root",
        "-device", "virtio-blk-pci,drive=root",
        "-kernel", kernel, "-initrd", initrd, "-append", append,
        "-qmp", f"unix:{sock},server=on,wait=off",
    ]
    for name, path in wires.items():
        cmd += ["-chardev", f"file,id={name},path={path}"]
    for device in guest.devices:
        cmd += ["-device", device]
    # Written as it comes, so that a hang can be read while it lasts.
    console_log = open(os.path.join(work, f"console-{guest.name}.log"), "w")
    started = time.monotonic()
    proc = subprocess.Popen(["nice"] + cmd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    qmp = None
    console = []
    plugged = {}  # plug number -> monotonic time of device_add
    to_byte = {}  # plug number -> seconds from device_add to the first byte
    sleeps = {}  # wire -> what the host saw of the guest's sleep on it
    # q35 after an S3 cycle may print "reboot: Power down" and stay up; the
    # guest is done then, and QEMU is told to quit.
    ended = None
    asleep = None  # the sleep the host is waiting to see, if any
    timed_out = False
    deadline = started + BOOT_TIMEOUT_S
    fd = proc.stdout.fileno()
    pending = b""
    while True:
        if ended is not None and time.monotonic() - ended > 60:
            log("the guest powered off, QEMU is still running after 60 s: quit over QMP")
            ended = None
            try:
                qmp.command("quit")
            except (RuntimeError, OSError, ValueError):
                proc.kill()
        if asleep is not None and asleep.poll(qmp):
            asleep = None
        for n, at in plugged.items():
            if n not in to_byte and os.path.getsize(wires[f"usb{n}"]) > 0:
                to_byte[n] = time.monotonic() - at
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            proc.kill()
            break
        ready, _, _ = select.select([fd], [], [], min(left, 0.05))
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for raw in lines:
            line = raw.decode(errors="replace").rstrip("\r")
            console.append((time.monotonic() - started, line))
            console_log.write(f"{console[-1][0]:7.2f} {line}\n")
            console_log.flush()
            if qmp is None and line.startswith("@@ "):
                qmp = Qmp(sock)
            if line == "@@ end":
                ended = time.monotonic()
            m = re.fullmatch(r"@@ suspend (\w+)", line)
            if m:
                asleep = Sleep(wires[m.group(1)], log)
                sleeps[m.group(1)] = asleep.seen
                continue
            m = re.fullmatch(r"@@ \S+ woke .*", line)
            if m and asleep is not None:
                asleep.awake()
                asleep = None
            m = re.fullmatch(r"@@ (plug|unplug) (\d)", line)
            if not m:
                continue
            n = int(m.group(2))
            try:
                if m.group(1) == "plug":
                    args = dict(driver="usb-serial", id=f"usb{n}", bus="xhci.0", port="1",
                                chardev=f"usb{n}")
                    if PLUGS[n]:
                        args["serial"] = PLUGS[n]
                    qmp.command("device_add", **args)
                    plugged[n] = time.monotonic()
                else:
                    qmp.command("device_del", id=f"usb{n}")
            except RuntimeError as e:
                log(f"{m.group(0)[3:]}: {e}")
    proc.wait()
    console_log.close()
    if qmp:
        qmp.close()
    received = {}
    for name, path in wires.items():
        with open(path, "rb") as f:
            received[name] = f.read()
    return console, received, to_byte, sleeps, timed_out, time.monotonic() - started


class Sleep:
    """One sleep of the guest, watched while the console is read on: notes
    what the wire had when the guest said it goes to sleep; once QEMU
    reports the guest suspended, what the wire had then, and, after a
    while asleep, wakes it. A guest that wakes by itself first (its next
    report comes while QEMU never said "suspended") is noted as such."""

    def __init__(self, wire, log):
        self.wire = wire
        self.log = log
        self.asked = time.monotonic()
        self.seen = {"at_notice": self.read(), "status": None}

    def read(self):
        with open(self.wire, "rb") as f:
            return f.read()

    def poll(self, qmp):
        """True once done with this sleep."""
        status = qmp.command("query-status")["status"]
        if status != "suspended":
            return False
        self.seen.update(status=status, to_sleep_s=time.monotonic() - self.asked,
                         asleep=self.read())
        # Asleep for a while: a byte sent before the sleep has long arrived.
        time.sleep(2)
        self.seen["before_wake"] = self.read()
        qmp.command("system_wakeup")
        self.seen["woken"] = True
        self.log(f"sleep: QEMU said 'suspended' {self.seen['to_sleep_s']:.1f} s after the "
                 f"guest went to sleep; the wire had {self.seen['before_wake']!r}; woken")
        return True

    def awake(self):
        self.seen["self_woken"] = True
        self.log("sleep: the guest was awake again before QEMU said 'suspended'")


def reports(console):
    """The guest's '@@ CASE KEY VALUE' lines: case -> key -> [values]."""
    found = {}
    for _, line in console:
        m = re.match(r"@@ (\S+) (\S+) ?(.*)$", line)
        if m:
            found.setdefault(m.group(1), {}).setdefault(m.group(2), []).append(m.group(3))
    return found


PROGRESS = [
    r"mirolet :: connecting to {device} with {data}",
    r"mirolet :: took (\d+) ms to establish connection to fan controller\.",
    r"mirolet :: waiting 1 second to ensure fan controller is ready\.",
    r"mirolet :: sending data to fan controller",
    r"mirolet :: sent all data in buffer and closed all streams\.",
]


class Judge:
    def __init__(self, guest, log):
        self.guest = guest
        self.log = log
        self.results = {}  # case -> PASS/FAIL

    def check(self, case, ok, detail):
        self.log(f"  {'PASS' if ok else 'FAIL'} {case}: {detail}")
        if self.results.get(case) != "FAIL":
            self.results[case] = "PASS" if ok else "FAIL"

    def journal(self, case, got, data, lines=5, err=None, report=None,
                device="/dev/fancontroller"):
        """The run's journal, as the guest reported it under `report`
        (default: case): `lines` progress lines for data, the failure line
        matching err (or none), and how the unit ended."""
        report = report or case
        journal = got.get(report, {}).get("journal", [])
        progress = [l for l in journal if l.startswith("mirolet ::")]
        stamped = [l for l in journal if not l.startswith("mirolet ::")]
        want = [p.replace("{data}", re.escape(data)).replace("{device}", re.escape(device))
                for p in PROGRESS[:lines]]
        ok = len(progress) == lines and all(re.fullmatch(w, l) for w, l in zip(want, progress))
        ok = ok and (len(stamped) == 0 if err is None else
                     len(stamped) == 1 and re.fullmatch(STAMP + err, stamped[0]) is not None)
        ended = got.get(report, {}).get("ended", [])
        want_end = "Deactivated successfully" if err is None else "Failed with result 'exit-code'"
        ok = ok and len(ended) == 1 and want_end in ended[0]
        self.check(case, ok, f"journal: {len(progress)} progress lines"
                   + (f", {stamped[0][20:]!r}" if stamped else "")
                   + (f", {ended[0]}" if ended else ", no end"))
        if not ok:
            self.log("    journal:", journal, ended)
        return progress


def judge_boot(j, console, timed_out, seconds):
    booted = next((l for _, l in console if l.startswith("@@ booted")), "")
    first = next((t for t, l in console if l.startswith("@@ booted")), None)
    j.check("boot", not timed_out and any(l == "@@ end" for _, l in console)
            and "pid1=/usr/lib/systemd/systemd" in booted,
            f"{'timed out' if timed_out else 'powered off'} after {seconds:.0f} s; "
            + (f"systemd up, cases began at {first:.0f} s ({booted[3:]})" if first
               else "the cases never began"))


def judge_check(guest, console, timed_out, seconds, log):
    """--check's own guest: check_judge.py's verdict on each case, with the
    text output of a failed one shown."""
    j = Judge(guest, log)
    judge_boot(j, console, timed_out, seconds)
    lines = [line for _, line in console]
    for case, failures in check_judge.judge(lines, usb=bool(guest.devices)).items():
        j.check(f"check {case}", not failures, "; ".join(failures) or
                f"as expected: {check_judge.EXPECTED.get(case, '')}")
        if failures:
            for line in lines:
                if line.startswith(f"@@ check {case} text "):
                    log("    " + line[len(f"@@ check {case} text "):])
    return j


def judge(guest, console, received, to_byte, sleeps, timed_out, seconds, log):
    j = Judge(guest, log)
    got = reports(console)
    judge_boot(j, console, timed_out, seconds)
    uart = received["uart"]

    def on_uart(case, byte, wanted=True):
        seen = byte.encode() in uart
        j.check(case, seen == wanted,
                f"host UART {'got' if seen else 'did not get'} {byte!r}")

    def value(case, key, n=0):
        values = got.get(case, {}).get(key, [])
        return values[n] if len(values) > n else None

    def ended_by(case, result, exit_status=1):
        text = value(case, "result") or ""
        j.check(case, f"Result={result}" in text and "ActiveState=failed" in text
                and (exit_status is None or f"ExecMainStatus={exit_status}" in text),
                f"systemctl start exit {value(case, 'start')}, {text}")

    # Package: the README's recipe as written.
    j.check("package", value("package", "dpkg") == "0", f"dpkg -i exit {value('package', 'dpkg')}")
    out = got.get("recipe", {}).get("out", [])
    j.check("readme recipe", value("recipe", "status") == "0",
            f"the README's recipe ran with exit {value('recipe', 'status')}")
    listing = next((l for l in out if l.endswith(" /dev/fancontroller")), "")
    shown = readme_listing() or ""
    j.check("readme recipe", shown.split()[:4] == listing.split()[:4] != []
            and listing.startswith("c"),
            f"ls -lL shows {listing!r}; the README shows {shown!r}")
    node = value("package", "node") or ""
    j.check("package", node.startswith("root:dialout 660 ")
            and node.endswith(guest.uart), f"/dev/fancontroller {node}")
    j.check("package", value("package", "verify") == "", "systemd-analyze verify "
            f"{value('package', 'verify') or 'silent'}")
    score = value("package", "security") or ""
    m = re.match(r"([0-9.]+) ", score)
    j.check("package", m is not None and float(m.group(1)) <= 1.0,
            f"systemd-analyze security in the guest: {score}; exposed: "
            f"{value('package', 'exposed')}")
    j.check("package", (value("package", "timer") or "").split() == ["enabled", "active", "enabled"],
            f"timer enabled, active; the instance enabled for the resume through it: "
            f"{value('package', 'timer')}")
    j.journal("package", got, "P")
    on_uart("package", "P")
    # The README's first recipe, a controller at its own name.
    j.journal("recipe, own name", got, "P", report="recipe-own-name",
              device=f"/dev/{guest.uart}")
    j.check("recipe, own name", (value("recipe", "own-name") or "").split() == ["enabled"] * 2
            and (value("recipe", "own-name-disabled") or "").split()
            == ["disabled", "disabled", "enabled"],
            f"timer and instance enabled by the one enable: {value('recipe', 'own-name')}; "
            f"disabled again, that controller's alone: {value('recipe', 'own-name-disabled')}")
    if guest.exclude_doc:
        doc = value("package", "doc") or ""
        j.check("without documentation", "No such file" in doc,
                f"/usr/share/doc/mirolet after dpkg with path-exclude: {doc}")
    if guest.upgrade:
        old = (value("upgrade", "old") or "").split()
        j.check("upgrade from 0.2.0", old == ["0", "0.2.0"] and value("upgrade", "old-recipe") == "0",
                f"0.2.0 installed: {old}; its README's recipe exit {value('upgrade', 'old-recipe')}")
        j.journal("upgrade from 0.2.0", got, "u", report="upgrade-old")
        new = (value("upgrade", "dpkg") or "").split()
        said = got.get("upgrade", {}).get("said", [])
        j.check("upgrade from 0.2.0", new[:1] == ["0"] and new[1:] != ["0.2.0"] and not said
                and value("upgrade", "kept") == "yes",
                f"dpkg -i with no terminal: exit and version {new}, said {said}; the copied "
                f"conf, units and rule unchanged: {value('upgrade', 'kept')}")
        j.check("upgrade from 0.2.0", value("upgrade", "shadowed") == "/etc/systemd/system/"
                "fan-controller@.service" and value("upgrade", "copy-start") == "0",
                f"the copy serves: {value('upgrade', 'shadowed')}, start exit "
                f"{value('upgrade', 'copy-start')}")
        j.journal("upgrade from 0.2.0", got, "u", report="upgrade-copy")
        live = (value("upgrade", "live") or "").split()
        # bookworm's systemd finds /usr/lib/systemd/system's units through
        # the /lib link, which it searches first.
        j.check("moved to the live units", len(live) > 0 and re.fullmatch(
            r"(/usr)?/lib/systemd/system/fan-controller@\.service", live[0]) is not None
                and value("upgrade", "live-start") == "0",
                f"after the README's move: {live[:1]}, start exit {value('upgrade', 'live-start')}")
        j.journal("moved to the live units", got, "u", report="upgrade-live")

    # The sandbox, from inside.
    sandbox = {k: value("sandbox", k) for k in
               ("start", "udev", "sysfs", "lockdir", "owner", "holder", "etc")}
    j.check("sandbox", sandbox == {"start": "0", "udev": "yes", "sysfs": "yes", "lockdir": "yes",
                                   "owner": "mallory:mallory", "holder": "yes", "etc": "no"},
            f"udev record, /sys/dev/char readable; /run/lock writable; a stranger's file "
            f"and process seen as such; /etc read-only: {sandbox}")

    # The order of an instance after a resume, as systemd sees it.
    targets = "hibernate hybrid-sleep suspend suspend-then-hibernate".split()
    j.check("resume order", sorted(t[:-len(".target")] for t in
                                   (value("order", "after") or "").split()) == targets,
            f"fan-controller@fancontroller.service after {value('order', 'after')}")
    j.check("resume order", sorted((value("order", "wanted") or "").split()) == targets,
            f"wanted by {value('order', 'wanted')}")
    j.check("resume order", (value("order", "device") or "").split()
            == ["dev-fancontroller.device"] * 3,
            f"{'fan-controller@fancontroller.service'} Wants=, After= and "
            f"StopPropagatedFrom= {value('order', 'device')}")
    # S3 shows as "deep" in mem_sleep; s2idle alone is no sleep QEMU sees.
    power = value("order", "power") or ""
    j.check("resume order", ("deep" in power or "[deep]" in power) == guest.suspends,
            f"/sys/power/state, mem_sleep: {power}")

    # Timer
    status = value("timer", "status") or ""
    uid = re.search(r"Uid:\s+(\d+)", status)
    groups = re.search(r"Groups:\s*([\d ]*)", status)
    dynamic = uid is not None and 61184 <= int(uid.group(1)) <= 65519
    j.check("timer", dynamic and groups is not None and "20" in groups.group(1).split()
            and value("timer", "unit") == "fan-controller@fancontroller.service",
            f"the run as seen in /proc: {status.strip()!r}, unit {value('timer', 'unit')}")
    j.journal("timer", got, "T")
    j.check("timer", value("timer", "fired") is not None,
            f"clock set to {value('timer', 'clock')}, run ended {value('timer', 'fired')}")
    on_uart("timer", "T")

    # A stranger's lock files: a PID-1 file and a FIFO under both names.
    for byte in "ab":
        case = f"stranger-{byte}"
        planted = value(case, "planted") or ""
        j.check(case, planted.startswith("0 ") and "fifo" in planted
                and "regular" in planted, f"planted by nobody: {planted}")
        took = (value(case, "took") or "?").split(" ", 1)
        j.check(case, len(took) == 2 and "ActiveState=inactive" in took[1]
                and "Result=success" in took[1],
                f"the timer's run ended {took[0]} s after the clock was set: {took[1:]}")
        j.journal(case, got, byte)
        on_uart(case, byte)

    # Resume: the host saw the guest asleep, the byte came only after the
    # wake-up, and the instance started after the sleep had ended.
    def resumed(case, wire_name, byte, wire, host_wakes):
        sleep = sleeps.get(wire_name, {})
        s3 = (value(case, "s3") or "").split()
        j.check(case, s3[:1] == ["1"], f"the kernel entered S3 {s3[:1]} time(s)")
        if host_wakes:
            j.check(case, sleep.get("status") == "suspended" and sleep.get("woken"),
                    f"QEMU said {sleep.get('status')!r} "
                    f"{sleep.get('to_sleep_s', 0):.1f} s after the guest went to sleep, "
                    f"then system_wakeup")
            before = sleep.get("before_wake")
        else:
            # It wakes by itself at once: what the wire had when the guest
            # said it goes to sleep, and the journal's order below, show
            # that the byte came after the wake-up.
            j.check(case, sleep.get("woken") or sleep.get("self_woken"),
                    f"woken {'by the host' if sleep.get('woken') else 'by itself'}")
            before = sleep.get("at_notice")
        j.check(case, before is not None and byte.encode() not in before
                and byte.encode() in wire[len(before):],
                f"the wire had {before!r} before the wake-up, {wire!r} in the end")
        stamps = [o[1:] for o in (value(case, "order") or "").split()]
        # On a UART, which only the sleep targets start, the instance starts
        # once systemd-sleep has returned; an adapter that came back anew
        # may be started by the rule first, but after the wake-up all the
        # same.
        t = [float(o) for o in stamps if re.fullmatch(r"[0-9]+\.[0-9]+", o)]
        ordered = len(t) == 4 and t[0] < t[1] < t[2] and t[3] > (t[2] if host_wakes else t[1])
        j.check(case, ordered,
                "monotonic s: kernel's suspend entry, exit, systemd-sleep returned, "
                f"instance starting: {stamps}")
        j.check(case, value(case, "woke") == "1", f"'returned from sleep' {value(case, 'woke')}x")
        return s3

    if guest.suspends:
        resumed("resume-uart", "uart", "Z", uart, host_wakes=True)
        j.journal("resume-uart", got, "Z")

    # Hardened
    j.check("hardened", value("hardened", "start") == "0",
            f"systemctl start exit {value('hardened', 'start')}")
    j.journal("hardened", got, "S")
    on_uart("hardened", "S")
    diff = value("noallow", "diff") or ""
    j.check("hardened without DeviceAllow", re.fullmatch(
        r"< DeviceAllow=/dev/%I rw\s*", diff) is not None, f"differs by {diff!r}")
    ended_by("noallow", "exit-code")
    j.journal("hardened without DeviceAllow", got, "N", lines=1,
              err=re.escape("operation not permitted"), report="noallow")
    on_uart("hardened without DeviceAllow", "N", wanted=False)

    # Collision
    held = (value("collision", "held") or "").split()
    j.check("collision", held[:1] not in ([], ["none"]),
            f"the run was waiting while the line was held: pid {held[:1]}")
    progress = j.journal("collision", got, "C")
    took = re.fullmatch(PROGRESS[1], progress[1]) if len(progress) > 1 else None
    j.check("collision", took is not None and int(took.group(1)) >= 2000,
            f"line 2 says the connection took {took.group(1) if took else '?'} ms "
            "(held for 2 s and more after the run began)")
    on_uart("collision", "C")
    ended_by("busy", "exit-code")
    j.journal("collision held", got, "F", lines=1, err=re.escape("Serial port busy"),
              report="busy")
    on_uart("collision held", "F", wanted=False)

    # Start timeout: the shipped 60 s end a run whose wait was raised alone.
    start = (value("timeout", "start") or "? ?").split()
    j.check("start timeout", start[0] != "0" and start[1].isdigit() and int(start[1]) >= 60
            and "TimeoutStartUSec=1min" in (value("timeout", "result") or ""),
            f"systemctl start exit {start[0]} after {start[1]} s, "
            f"{(value('timeout', 'result') or '').split()[-1:]}")
    ended_by("timeout", "timeout", exit_status=None)
    ended = got.get("timeout", {}).get("ended", [])
    j.check("start timeout", len(ended) == 1 and "Failed with result 'timeout'" in ended[0],
            f"journal: {ended}")
    on_uart("start timeout", "t", wanted=False)

    # minicom, by a dialout user on the kernel name: the run waits for it.
    lock = (value("minicom", "lock") or "").split()
    j.check("minicom holds", len(lock) == 3 and lock[0] == "alice:alice" and lock[1] == lock[2],
            f"minicom's lock file LCK..{guest.uart}: owner, pid, minicom's pid: {lock}")
    j.check("minicom holds", value("minicom", "waiting") not in (None, "", "none"),
            f"the run was waiting 3 s into minicom's session: pid {value('minicom', 'waiting')}")
    progress = j.journal("minicom holds", got, "m", report="minicom")
    took = re.fullmatch(PROGRESS[1], progress[1]) if len(progress) > 1 else None
    j.check("minicom holds", took is not None and int(took.group(1)) >= 3000,
            f"line 2 says {took.group(1) if took else '?'} ms (minicom quit 3 s and more "
            "after the run began)")
    on_uart("minicom holds", "m")

    # minicom of a member whose dialout only her session's groups show.
    case = "directory member's minicom"
    dialout = (value("member", "dialout") or "").split(":")
    lock = (value("member", "lock") or "").split()
    groups = (value("member", "groups") or "").split()
    j.check(case, len(dialout) == 4 and "carol" not in dialout[3].split(",")
            and dialout[2] in groups and len(lock) == 4
            and lock[:2] == ["carol:carol", "644"] and lock[3] == "minicom",
            f"/etc/group has {':'.join(dialout)}; minicom's lock file LCK..{guest.uart}: "
            f"owner, mode, pid, its command: {lock}; that process's groups: {groups}")
    looks = (value("member", "looks") or "").split()
    j.check(case, len(looks) == 2 and looks[0].isdigit() and int(looks[0]) >= 5
            and looks[1] != "none",
            f"the run opened minicom's lock file {looks[:1]} times and was still waiting: "
            f"pid {looks[1:]}")
    # The driver's counts: nothing sent between the start and minicom's
    # quitting, the run's byte on the host's end only after them.
    sent = [value("member", "tx-before"), value("member", "tx-quit"), value("uart", "tx")]
    counted = all(n is not None and n.isdigit() for n in sent)
    at = int(sent[1]) if counted else len(uart)
    j.check(case, counted and sent[0] == sent[1] and int(sent[2]) == len(uart)
            and b"g" not in uart[:at] and b"g" in uart[at:],
            f"bytes sent on {guest.uart}: {sent[0]} at the start, {sent[1]} when minicom "
            f"quit, {sent[2]} in all ({len(uart)} reached the host); the run's 'g' at "
            f"{uart.find(b'g')}")
    j.journal(case, got, "g", report="member")

    # Root's minicom during the run: refused by the run's lock file.
    j.check("root minicom refused", (value("rootmc", "lock") or "").startswith("held"),
            f"the run's lock file under {guest.uart}: {value('rootmc', 'lock')}")
    j.check("root minicom refused", value("rootmc", "said") == f"Device /dev/{guest.uart} is locked.",
            f"minicom said {value('rootmc', 'said')!r}, exit {value('rootmc', 'exit')}")
    j.check("service's lock files", (value("rootmc", "group") or "").split() == ["dialout"] * 2,
            f"the groups of the run's lock files under {guest.uart} and fancontroller: "
            f"{value('rootmc', 'group')}")
    j.journal("root minicom refused", got, "r", report="rootmc")
    on_uart("root minicom refused", "r")

    # HUPCL
    hupcl = (value("hupcl", "run") or "").split()
    j.check("hupcl", hupcl[:2] == ["0", "-hupcl"] and len(hupcl) == 3 and "DTR" in
            hupcl[2].split("|"), f"run exit, HUPCL, modem lines after the run: {hupcl}")
    on_uart("hupcl", "h")
    down = (value("dtrdown", "run") or "").split()
    j.check("hupcl", down[:2] == ["0", "hupcl"] and "DTR" not in
            (down[2].split("|") if len(down) == 3 else []),
            f"with HUPCL set again: {down}")
    on_uart("hupcl", "d")

    # A name that is no plain name: the line set it, the rule did nothing.
    props = got.get("strange", {}).get("props", [])
    made = [word.removeprefix("DEVLINKS=") for prop in props for word in prop.split()
            if word.startswith(("/", "DEVLINKS="))]
    j.check("strange name", len(props) == 2 and all(
        "MIROLET_CONTROLLER=" in p and "fan-controller@" not in p for p in props)
        and not any(link.endswith(("/fan", "/controller", "fanout")) for link in made)
        and value("strange", "links") == "0",
        f"udev properties: {props}; links made: {value('strange', 'links')}")

    # Late controller
    for case, n, data in (("late", 1, "L"), ("replug", 2, "R"), ("noserial", 3, "I")):
        node = value(case, "node") or ""
        j.check(case, re.fullmatch(r"ttyUSB\d+ root:dialout 660", node) is not None,
                f"/dev/fancontroller -> {node or 'never appeared'}")
        j.journal(case, got, data)
        wire = received[f"usb{n}"]
        want = {"late": b"LB", "noserial": b"I"}.get(case, data.encode())
        if case == "noserial" and guest.suspends:
            wire = wire.rstrip(b"W")  # the resume case below adds to it
        j.check(case, wire == want, f"host end of adapter {n} got {wire!r}"
                + (f", {to_byte[n]:.1f} s after the plug-in" if n in to_byte else ""))
    j.check("late", value("late", "before") is not None and "No such file" in
            value("late", "before"), "no /dev/fancontroller before the plug-in")
    # Started while the controller is absent: Wants= and After= its device
    # make the start wait for it, then the run fails and the unit with it,
    # saying at error priority which device was missing and what to run.
    start = (value("absent", "start") or "? ?").split()
    j.check("absent", start[0] not in ("0", "?") and start[1].isdigit()
            and int(start[1]) >= 3 and value("absent", "state") == "failed ran",
            f"systemctl start exit {start[0]} after {start[1]} s (device timeout 3 s); "
            f"is-failed, run: {value('absent', 'state')}")
    journal = got.get("absent", {}).get("journal", [])
    missing = ("/dev/fancontroller is not there, so nothing was sent: the controller never "
               "appeared. What stands in its way: mirolet --check /dev/fancontroller")
    j.check("absent", len(journal) == 3 and re.fullmatch(
        PROGRESS[0].format(device="/dev/fancontroller", data="A"), journal[0]) is not None
        and re.fullmatch(STAMP + "no such file or directory", journal[1]) is not None
        and journal[2] == missing, f"journal under the unit: {journal}")
    err = got.get("absent", {}).get("err", [])
    j.check("absent", len(err) == 2 and re.fullmatch(
        STAMP + "no such file or directory", err[0]) is not None and err[1] == missing,
        f"journalctl -p err: {err}")
    # The busy run at error priority: its stamped line, not its progress.
    err = got.get("busy", {}).get("err", [])
    j.check("busy at error priority", len(err) == 1 and re.fullmatch(
        STAMP + "Serial port busy", err[0]) is not None, f"journalctl -p err: {err}")

    # What each run left for node_exporter.
    metrics = {case: read_metrics(value("metrics", case), log) for case in
               ("sent", "failed", "stopped", "absent")}
    for case, sent, result in (("sent", 1, "sent"), ("failed", 0, "exit-code"),
                               ("stopped", 0, None), ("absent", 0, "no-device")):
        m = metrics[case]
        ok = m is not None and m["lint"] == "" and m["success"] == sent \
            and (result is None or m["result"] == result) and m["attempt"] > 0 \
            and m["labels"] == 'controller="fancontroller",device="/dev/fancontroller"'
        # A run that did not send keeps the last success of an earlier one
        # (this case's or a later run's that sent).
        if ok and case == "sent":
            ok = m["last_success"] == m["attempt"]
        elif ok:
            ok = metrics["sent"] is not None and \
                metrics["sent"]["last_success"] <= m["last_success"] < m["attempt"]
        j.check(f"metrics {case}", ok, f"{m}")
    if not guest.upgrade and "prometheus-node-exporter" not in guest.include:
        j.check("metrics without a directory", value("metrics-nodir", "0") is not None,
                f"files written before node_exporter's directory was there: "
                f"{got.get('metrics-nodir')}")
    counts = (value("reader", "counts") or "").split()
    j.check("metrics never partial", len(counts) == 2 and counts[0].isdigit()
            and int(counts[0]) > 0 and counts[1] == "0",
            f"reads while the runs replaced the files, and partial ones: {counts}")
    if "prometheus-node-exporter" in guest.include:
        j.check("node_exporter scrape", value("scrape", "error") == "node_textfile_scrape_error 0"
                and (value("scrape", "mirolet") or "0") != "0",
                f"{value('scrape', 'error')}; mirolet series: {value('scrape', 'mirolet')}")
    j.check("noserial", "-usb-" in (value("late", "id_path") or "")
            and value("noserial", "rule") is not None and value("late", "id_path") in
            value("noserial", "rule"), f"matched by ID_PATH {value('late', 'id_path')}")
    for case, n in (("late", "1"), ("replug", "2")):
        j.check(case, value("unplugged", n) == "0", f"/dev/fancontroller gone after unplug {n}")

    # Two more instances, each with its own environment file.
    name = (value("byid", "name") or "").split()
    j.check("instance by-id", len(name) == 2 and name[0].startswith("serial/by-id/usb-")
            and "\\x2d" in name[1] and value("byid", "start") == "0",
            f"fan-controller@{name[1:]} for /dev/{name[:1]}: start exit {value('byid', 'start')}")
    if len(name) == 2:
        j.journal("instance by-id", got, "B", report="byid", device=f"/dev/{name[0]}")
    j.check("instance on the UART", value("second", "start") == "0",
            f"fan-controller@{guest.uart}: start exit {value('second', 'start')}")
    j.journal("instance on the UART", got, "2", report="second", device=f"/dev/{guest.uart}")

    # minicom writes one NUL byte when it starts, even without an init
    # string; root's, refused, never opens the line.
    wanted = (b"uuu" if guest.upgrade else b"") + b"PPTab" + (b"Z" if guest.suspends else b"") \
        + b"SC\0m\0grhd2"
    j.check("uart bytes", uart == wanted, f"host UART got {uart!r}, wanted {wanted!r}")

    # Resume with the adapter plugged in: it comes back as a new device.
    if guest.suspends:
        # With the adapter plugged in, QEMU 7.2's q35 wakes from S3 at once
        # by itself; the host cannot hold it asleep.
        s3 = resumed("resume-usb", "usb3", "W", received["usb3"], host_wakes=False)
        j.check("resume-usb", (value("resume-usb", "node") or "").startswith("ttyUSB")
                and s3[1:] == ["1"],
                f"/dev/fancontroller before and after: {value('resume-usb', 'node')}; "
                f"the adapter's tty attached anew {s3[1:]} time(s) after the wake-up")
    return j


def read_metrics(encoded, log):
    """A metrics file reported whole (base64): promtool's lint, and the
    values and labels of its three gauges."""
    if not encoded or encoded == "none":
        return None
    text = base64.b64decode(encoded).decode(errors="replace")
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                          text=True, timeout=60)
    got = {"lint": (lint.stdout + lint.stderr).strip(), "text": text}
    for name, key in (("mirolet_last_attempt_timestamp_seconds", "attempt"),
                      ("mirolet_last_success_timestamp_seconds", "last_success"),
                      ("mirolet_last_attempt_success", "success")):
        m = re.search(rf"^{name}{{(.*)}} (\d+)$", text, re.M)
        if not m:
            return got
        got[key] = int(m.group(2))
        if key == "attempt":
            got["labels"] = m.group(1)
        if key == "success":
            r = re.search(r',result="([^"]*)"$', m.group(1))
            got["result"] = r.group(1) if r else None
    return got


def one_guest(guest, dist, work, packages_lock, outcome):
    log = Log(guest.name)
    try:
        deb = os.path.join(dist, [f for f in os.listdir(dist)
                                  if re.fullmatch(rf"mirolet_[0-9.]+_{guest.arch}\.deb", f)][0])
        with packages_lock:
            packages = Packages(work)
            packages.kernel(guest.kernel, guest.arch)
            packages.unpack(for_arch("busybox-static", guest.arch))
        kernel_root, version, image = build_rootfs(guest, packages, deb, work, log)
        kernel, initrd = build_initramfs(guest, packages, kernel_root, version, work, log)
        log(f"booting {version} with systemd")
        console, received, to_byte, sleeps, timed_out, seconds = boot(
            guest, kernel, initrd, image, work, log)
        if guest.script == "check_cases.sh":
            outcome[guest.name] = judge_check(guest, console, timed_out, seconds, log)
        elif guest.script == "ansible_cases.sh":
            j = Judge(guest, log)
            judge_boot(j, console, timed_out, seconds)
            for case, ok, detail in ansible_judge.judge([l for _, l in console], received["uart"]):
                j.check(case, ok, detail)
            outcome[guest.name] = j
        else:
            outcome[guest.name] = judge(guest, console, received, to_byte, sleeps, timed_out,
                                        seconds, log)
    except Exception as e:  # a guest that cannot even boot fails with its name
        log(f"FAIL {guest.name}: {type(e).__name__}: {e}")
        outcome[guest.name] = None


def main():
    dist, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    only = sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    guests = [g for g in GUESTS if not only or g.name in only]
    lock = threading.Lock()
    outcome = {}
    # The two guests in parallel: each is mostly one busy QEMU or
    # qemu-user thread, and a 2-core machine runs both.
    threads = [threading.Thread(target=one_guest, args=(g, dist, work, lock, outcome))
               for g in guests]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = 0
    print("systemd boot:")
    for g in guests:
        j = outcome.get(g.name)
        if j is None:
            print(f"  {g.name}: FAILED before judging")
            failed += 1
            continue
        for case, verdict in j.results.items():
            print(f"  {g.name:8} {case:30} {verdict}")
            failed += verdict != "PASS"
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
