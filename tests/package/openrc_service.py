#!/usr/bin/env python3
"""The OpenRC example (examples/openrc/) run by Debian's OpenRC in a chroot,
without booting OpenRC: a bookworm root with the `openrc` package, built by
mmdebstrap once into WORK and reused, gets the service script, its conf.d
file, the periodic script and the static binary where the examples say. A
pseudo-terminal made here stands in for /dev/fancontroller (bind-mounted
over it), and rc-service starts, restarts and reports the service as an
administrator would. Each case is judged by rc-service's exit status and
words, the service state OpenRC records, and the bytes that arrived on the
far side of the pseudo-terminal.

What this cannot show: OpenRC as the init system starting the service in
its runlevel at boot (the host's init is not replaced, and `openrc default`
in a chroot would start the chroot's other services against the host), and
the order `use dev` gives after mdev or udev there; Alpine's and Gentoo's own
OpenRC builds (Debian's uses dpkg's start-stop-daemon, which the script does
not call); Alpine's crond running /etc/periodic/15min/ (the periodic script
is run directly here; tests/system/run.py runs busybox crond).

usage: openrc_service.py MIROLET_BINARY WORK_DIR    (as root; skipped otherwise)
"""
import fcntl
import os
import pty
import select
import shutil
import subprocess
import sys
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples", "openrc")
# Every command here ends long before this; a hang fails with its name.
STEP_TIMEOUT_S = 120
# mmdebstrap fetching and unpacking the root the first time.
BUILD_TIMEOUT_S = 900


def log(*args):
    print(*args, flush=True)


class Far:
    """The far side of the controller's line: everything written to the
    pseudo-terminal whose other end stands for /dev/fancontroller."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)

    def take(self):
        """What arrived since the last look; a run has closed the line before
        rc-service returns, so everything it sent is already there."""
        got = b""
        while select.select([self.master], [], [], 0.2)[0]:
            try:
                chunk = os.read(self.master, 256)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
        return got


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail):
        log(f"  {'PASS' if ok else 'FAIL'} openrc {name}: {detail}")
        if ok:
            self.passed += 1
        else:
            self.failed += 1


def build_root(root):
    """The chroot, built once: Debian's essential packages and openrc."""
    if os.path.exists(os.path.join(root, "sbin", "openrc-run")):
        return
    tmp = root + ".tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    log(f"building {root} with mmdebstrap (once)")
    subprocess.run(["mmdebstrap", "--quiet", "--mode=root", "--variant=essential",
                    "--include=openrc", "bookworm", tmp],
                   check=True, timeout=BUILD_TIMEOUT_S)
    os.rename(tmp, root)


def in_root(root, *cmd, env_extra=None):
    """Runs cmd in the chroot with a clean environment, as cron or a login
    shell would give it; gives (status, stdout, stderr)."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "TERM": "dumb", "LANG": "C"}
    env.update(env_extra or {})
    got = subprocess.run(["chroot", root, *cmd], env=env, capture_output=True, text=True,
                         timeout=STEP_TIMEOUT_S, check=False)
    return got.returncode, got.stdout, got.stderr


def install(root, binary):
    def put(source, target, mode):
        path = os.path.join(root, target.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(source, path)
        os.chmod(path, mode)

    put(os.path.join(EXAMPLES, "fan-controller.initd"), "/etc/init.d/fan-controller", 0o755)
    put(os.path.join(EXAMPLES, "fan-controller.confd"), "/etc/conf.d/fan-controller", 0o644)
    put(os.path.join(EXAMPLES, "fan-controller.periodic"),
        "/etc/periodic/15min/fan-controller", 0o755)
    put(binary, "/usr/bin/mirolet", 0o755)


def refresh_dependencies(root):
    """OpenRC caches every script's dependencies and renews the cache, with
    remarks about the chroot's own scripts, when a file in conf.d changes;
    renewed here, those remarks stay out of the case that follows."""
    in_root(root, "rc-update", "--update")


def set_conf(root, name, value):
    """Changes one setting in the installed conf.d file, as an editor would."""
    path = os.path.join(root, "etc/conf.d/fan-controller")
    with open(path) as f:
        lines = f.read().splitlines()
    hits = [i for i, l in enumerate(lines) if l.startswith(f"{name}=")]
    if len(hits) != 1:
        raise ValueError(f"conf.d: {len(hits)} lines set {name}")
    lines[hits[0]] = f'{name}="{value}"'
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    refresh_dependencies(root)


def mount(*args):
    subprocess.run(["mount", *args], check=True, timeout=STEP_TIMEOUT_S)


def run_cases(root, binary):
    checks = Checks()
    install(root, binary)
    far = Far()
    # OpenRC keeps its state under /run/openrc; softlevel tells openrc-run
    # that OpenRC is in charge, which it is not in a chroot.
    for d in ("proc", "run", "dev"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    mount("-t", "proc", "proc", os.path.join(root, "proc"))
    mount("-t", "tmpfs", "run", os.path.join(root, "run"))
    mount("-t", "tmpfs", "-o", "mode=755", "dev", os.path.join(root, "dev"))
    for node in ("null", "zero", "urandom"):
        target = os.path.join(root, "dev", node)
        open(target, "w").close()
        mount("--bind", f"/dev/{node}", target)
    controller = os.path.join(root, "dev", "fancontroller")
    open(controller, "w").close()
    mount("--bind", far.path, controller)
    # What `openrc` makes there when it boots: a directory per state, the
    # lock directory (exclusive) among them.
    for state in ("daemons", "exclusive", "failed", "hotplugged", "inactive", "options",
                  "scheduled", "started", "starting", "stopping", "tmp", "wasinactive"):
        os.makedirs(os.path.join(root, "run", "openrc", state))
    open(os.path.join(root, "run", "openrc", "softlevel"), "w").close()
    os.makedirs(os.path.join(root, "run", "lock"))

    link = os.path.join(root, "etc/runlevels/default/fan-controller")
    if os.path.lexists(link):
        os.unlink(link)
    refresh_dependencies(root)
    status, out, err = in_root(root, "rc-update", "add", "fan-controller", "default")
    checks.check("rc-update add", status == 0 and os.path.islink(link),
        f"exit {status}: {(out + err).strip()}")

    status, out, err = in_root(root, "rc-service", "fan-controller", "start")
    sent = far.take()
    checks.check("start", status == 0 and sent == b"H" and
                 "Setting the fan controller on /dev/fancontroller" in out and
                 "mirolet ::" not in out + err,
                 f"exit {status}, {sent!r} on the line, said {(out + err).strip()!r}")
    attrs = termios.tcgetattr(far.slave)
    checks.check("line settings", attrs[5] == termios.B115200 and
                 not attrs[3] & (termios.ICANON | termios.ECHO),
                 f"ospeed {'B115200' if attrs[5] == termios.B115200 else attrs[5]},"
                 f" lflag {attrs[3]:#o}")
    status, out, err = in_root(root, "rc-service", "fan-controller", "status")
    checks.check("status after start", status == 0 and "started" in out,
                 f"exit {status}: {(out + err).strip()!r}")

    # The periodic script goes through the service, so it takes the byte
    # from conf.d, and says nothing when the byte went out.
    set_conf(root, "mirolet_data", "P")
    status, out, err = in_root(root, "/etc/periodic/15min/fan-controller")
    sent = far.take()
    checks.check("periodic", status == 0 and sent == b"P" and out == "" and err == "",
                 f"exit {status}, {sent!r} on the line, said {(out + err).strip()!r}")

    # Another holder keeps the line past the run's wait: the start fails with
    # mirolet's reason, sends nothing, and OpenRC records it as not started.
    set_conf(root, "mirolet_wait", "1")
    holder = os.open(far.path, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    started = time.monotonic()
    status, out, err = in_root(root, "rc-service", "fan-controller", "restart")
    took = time.monotonic() - started
    os.close(holder)
    sent = far.take()
    checks.check("busy line", status != 0 and sent == b"" and "Serial port busy" in err and
                 "mirolet could not set the fan controller on /dev/fancontroller" in out + err,
                 f"exit {status} after {took:.1f} s, {sent!r} on the line,"
                 f" said {(out + err).strip()!r}")
    status, out, err = in_root(root, "rc-service", "fan-controller", "status")
    checks.check("status after a failed run", status != 0 and "started" not in out,
                 f"exit {status}: {(out + err).strip()!r}")

    # Once the holder is gone, the periodic script sets the controller again
    # although the service is stopped.
    status, out, err = in_root(root, "/etc/periodic/15min/fan-controller")
    sent = far.take()
    checks.check("periodic after a failed run", status == 0 and sent == b"P",
                 f"exit {status}, {sent!r} on the line, said {(out + err).strip()!r}")
    return checks


def shellcheck():
    """A lint only: it runs none of the script. SC2034: the settings and
    description are read by openrc-run, which sources the files."""
    files = [os.path.join(EXAMPLES, f) for f in
             ("fan-controller.initd", "fan-controller.confd", "fan-controller.periodic")]
    got = subprocess.run(["shellcheck", "--shell=sh", "--exclude=SC2034", *files],
                         capture_output=True, text=True, timeout=STEP_TIMEOUT_S, check=False)
    return got.returncode, got.stdout + got.stderr


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    binary, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        log("openrc: skipped: needs root for mmdebstrap, chroot and the bind mounts")
        return 0
    if os.environ.get("MIROLET_OPENRC_NAMESPACE") != "1":
        # Everything mounted below goes with this private mount namespace.
        os.environ["MIROLET_OPENRC_NAMESPACE"] = "1"
        os.makedirs(work, exist_ok=True)
        build_root(os.path.join(work, "openrc-root"))
        return subprocess.run(["unshare", "--mount", "--propagation", "private",
                               sys.executable, os.path.abspath(__file__), binary, work],
                              check=False).returncode
    checks = run_cases(os.path.join(work, "openrc-root"), binary)
    status, said = shellcheck()
    checks.check("shellcheck", status == 0, said.strip() or "no findings")
    log(f"openrc: {checks.passed} passed, {checks.failed} failed")
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
