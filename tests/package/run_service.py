"""Runs the installed service in a scratch root where the package is
installed, as systemd would: systemd-analyze verify takes the instance and
its timer; then the instance's ExecStart, its words split, "$$" and the
instance put in as systemd does, runs with the environment its
EnvironmentFile= lines give, in their order, under DynamicUser=yes with
SupplementaryGroups=dialout (a user id that no account has, group dialout
and nothing else), against a pseudo-terminal standing in for the
controller, whose node belongs to group dialout with mode 0660 as the udev
rule makes it. The instance is the terminal's own path under /dev
(pts/N, escaped pts-N), so the unit reaches it unchanged.

Each case sets the administrator's files (none, a copy of 0.2.0's
defaults, a byte by value, a controller's own file) and names the one byte
the far side must get.

usage: run_service.py SCRATCH_ROOT
"""
import grp
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import sys

DYNAMIC_UID = 61234  # in systemd's DynamicUser range, no account
UNITS = "usr/lib/systemd/system"
DEFAULTS = "/usr/lib/mirolet/fan-controller.conf"

# name, {file under etc/mirolet (DEV: the controller's own): lines}, byte
CASES = [
    ("the package's defaults alone", {}, b"H"),
    ("a copy of 0.2.0's defaults", {"fan-controller.conf": "MIROLET_DATA=Q\nMIROLET_WAIT=30\n"},
     b"Q"),
    ("a byte by value for every controller", {"fan-controller.conf": "MIROLET_BYTE=0x00\n"},
     b"\x00"),
    ("the controller's own text over the shared byte",
     {"fan-controller.conf": "MIROLET_BYTE=0x00\n", "DEV": "MIROLET_BYTE=\nMIROLET_DATA=L\n"},
     b"L"),
    ("the controller's own byte by value", {"DEV": "MIROLET_BYTE=255\n"}, b"\xff"),
]


def environment(root, unit_text, device):
    """What the EnvironmentFile= lines give, the later overriding; a missing
    file is an error unless marked "-"."""
    env = {}
    for optional, name in re.findall(r"^EnvironmentFile=(-?)(\S+)$", unit_text, re.M):
        path = os.path.join(root, name.replace("%I", device).lstrip("/"))
        if optional and not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                m = re.match(r"([A-Z_]+)=(.*)$", line.strip())
                if m:
                    env[m.group(1)] = m.group(2)
    return env


def command(unit_text, instance, device):
    """ExecStart's words as systemd gives them to the process: "%I" is the
    unescaped instance, "%i" the instance, "$$" a "$"; the unit uses no
    ${VAR} of its own outside the shell's text."""
    line = re.search(r"^ExecStart=(.*)$", unit_text, re.M).group(1)
    if re.search(r"(?<!\$)\$\{?\w", line.replace("$$", "")):
        raise RuntimeError(f"ExecStart uses an environment variable systemd expands: {line}")
    return [w.replace("%I", device).replace("%i", instance).replace("$$", "$")
            for w in shlex.split(line)]


def main() -> int:
    root = sys.argv[1]
    # The units' default dependencies (sysinit.target and the like) and the
    # shell must be found in the root, as on a real system.
    for entry in os.listdir("/usr/lib/systemd/system"):
        source, target = os.path.join("/usr/lib/systemd/system", entry), \
            os.path.join(root, UNITS, entry)
        if os.path.lexists(target):
            continue  # the package's own, or copied by an earlier look
        if os.path.isdir(source) and not os.path.islink(source):
            shutil.copytree(source, target, symlinks=True)
        else:
            shutil.copy(source, target, follow_symlinks=False)
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    shutil.copy("/bin/sh", os.path.join(root, "bin/sh"))
    verify = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={root}",
                             "fan-controller@fancontroller.service",
                             "fan-controller@fancontroller.timer"],
                            capture_output=True, text=True, check=False, timeout=60)
    if verify.returncode != 0 or verify.stderr.strip():
        print("systemd-analyze verify:", verify.returncode, verify.stderr)
        return 1
    with open(os.path.join(root, UNITS, "fan-controller@.service")) as f:
        unit = f.read()
    if not re.search(r"^DynamicUser=yes$", unit, re.M) or \
            not re.search(r"^SupplementaryGroups=dialout$", unit, re.M):
        print("the service no longer runs as a dynamic user in group dialout")
        return 1
    if f"EnvironmentFile={DEFAULTS}" not in unit.splitlines() or \
            not os.path.exists(os.path.join(root, DEFAULTS.lstrip("/"))):
        print(f"the service does not read the package's defaults {DEFAULTS}")
        return 1

    dialout = grp.getgrnam("dialout").gr_gid
    # The dynamic user must reach the installed binary.
    os.chmod(root, 0o755)
    conf = os.path.join(root, "etc/mirolet")
    failed = 0
    for name, files, byte in CASES:
        master, slave = pty.openpty()
        tty = os.ttyname(slave)
        os.chown(tty, 0, dialout)
        os.chmod(tty, 0o660)
        device = os.path.relpath(tty, "/dev")
        instance = device.replace("/", "-")
        shutil.rmtree(conf, ignore_errors=True)
        for file, text in files.items():
            path = os.path.join(conf, "dev", device + ".conf") if file == "DEV" else \
                os.path.join(conf, file)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        argv = command(unit, instance, device)
        env = environment(root, unit, device)
        env["PATH"] = "/usr/bin:/bin"
        # The package puts the binary in /usr/bin: the unit must name it there.
        if "/usr/bin/mirolet" not in argv:
            print(f"{name}: ExecStart gives {argv}, which names no /usr/bin/mirolet")
            failed += 1
            continue
        argv = [os.path.join(root, w.lstrip("/")) if w == "/usr/bin/mirolet" else w
                for w in argv]

        def become_dynamic_user():
            os.setgroups([dialout])
            os.setgid(dialout)
            os.setuid(DYNAMIC_UID)

        run = subprocess.run(argv, capture_output=True, env=env, timeout=30,
                             preexec_fn=become_dynamic_user, check=False)
        received = b""
        while select.select([master], [], [], 0.3)[0]:
            received += os.read(master, 64)
        os.close(master)
        os.close(slave)
        lines = run.stdout.decode(errors="replace").splitlines()
        ok = run.returncode == 0 and received == byte and run.stderr == b"" and \
            len(lines) == 5 and lines[0].startswith(f"mirolet :: connecting to {tty} with ")
        print(f"{'ok' if ok else 'FAILED'}: {name}: exit {run.returncode}, the far side got "
              f"{received!r}, wanted {byte!r}")
        if not ok:
            print(f"  {argv}\n  {env}\n  {run.stdout!r} {run.stderr!r}")
            failed += 1
    shutil.rmtree(conf, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
