#!/usr/bin/env python3
"""The serial programs people keep on a line, against the tool, both ways.

    tests/peers/run.py MIROLET

Each peer (picocom, tio, minicom, screen, pyserial with exclusive=True)
runs in a tmux session of its own on a pseudo-terminal, as root:

- peer first: once the peer holds the line (its claim visible: flock,
  UUCP lock file or exclusive mode), a run is "Serial port busy", sends
  nothing and leaves the line's settings as the peer set them;
- the run first: the run is stopped (SIGSTOP) in its wait, still holding
  the line, while the peer starts; the peer must not get the device open,
  judged from /proc/PID/fd of the peer's process tree, not from its screen.
  The run then continues and must deliver its byte.

minicom also runs through a /dev/serial/by-id link, with the run given the
node, and on each other name a line has (its kernel name, a serial0-style
udev symlink, a by-id link) while the run is given another of them, both
ways: a run refused while minicom holds the line, and root minicom, which
passes exclusive mode, kept off a run's line by the run's lock files alone
("Device ... is locked"). A pseudo-terminal has no sysfs entry and no udev
record, so those cases give it both: a fake /run (lock/ and udev/data/) and
a fake /sys/dev/char are bind-mounted for their duration in the private
mount namespace the whole script runs in, so that minicom (under the
script's own tmux server) and the runs see the same names, and the host
sees none of it.
minicom names its lock file after the path as typed, so it is also given
each other spelling of the line that makes another lock file name:
/dev/char/MAJ:MIN, the by-id link's last part from inside
/dev/serial/by-id, MAJ:MIN from inside /dev/char, /dev//KERNEL,
/dev/./KERNEL, /dev/serial/../KERNEL and a hand-made link /dev/fanPID,
the run on the kernel name. Each case first sees minicom's lock file under
the very name it is about. With minicom first the run must be busy; with
the run first root minicom must find the line locked where the name comes
from one the device has. /dev//KERNEL and the like come only from typing:
no run can hold every such name, and root passes exclusive mode, so root
minicom's result there is reported, and minicom as nobody must be kept off
(by exclusive mode).
Every case that needs a link or directory under /dev makes it in a /dev of
its own: a tmpfs over /dev in the private mount namespace, holding the
host's nodes and links. The host's /dev is never written, and suites that
share the machine never see the test's names.
screen checks no claim: its reverse case is reported, not required.
Each case has its own time limit, so that a hang fails with its name.
Needs root (peers and runs as root, the mount namespace); otherwise says
so and skips.
"""
import contextlib
import ctypes
import fcntl
import os
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
from typing import NamedTuple

CASE_SECONDS = 45  # no correct case comes near this, even on a loaded machine
DATA = b"\xfe"  # no peer sends it by itself: a stray one is the run's
LOCK_DIR = "/run/lock"
PYSERIAL = """
import serial, sys, time
line = serial.Serial(sys.argv[1], 115200, exclusive=True)
print("open", flush=True)
time.sleep(3600)
"""


class Peer:
    def __init__(self, name, command, claim, must_refuse=True, refusal=None,
                 program=None, user=None):
        self.name = name
        self.command = command  # device path -> argv
        self.program = program or command("x")[0]  # what must be installed
        self.claim = claim  # "flock", "lockfile" or "excl"
        self.must_refuse = must_refuse
        # What the peer's screen must end with when it finds the line taken:
        # a peer that ended for any other reason was not kept off by a claim.
        self.refusal = refusal
        # Runs as this uid, not root: the case gives it the line's node.
        self.user = user


def minicom_argv(dev):
    # Without -o: with it minicom skips its lock files.
    # A shell keeps the pane a second after minicom ends: tmux drops what a
    # pane's process wrote just before it exited (minicom's refusal).
    return ["sh", "-c", 'minicom "$@"; s=$?; sleep 1; exit $s', "minicom", "-D", dev,
            "-b", "115200"]


PEERS = [
    Peer("picocom", lambda dev: ["picocom", "-b", "115200", dev], "flock"),
    Peer("tio", lambda dev: ["tio", "-b", "115200", dev], "flock"),
    Peer("minicom", minicom_argv, "lockfile",
         refusal=re.compile(r"Device \S+ is locked\."), program="minicom"),
    Peer("screen", lambda dev: ["screen", dev, "115200"], "excl", must_refuse=False),
    # Debian's own interpreter, which python3-serial is installed for.
    Peer("pyserial", lambda dev: ["/usr/bin/python3", "-c", PYSERIAL, dev], "flock"),
]


# Root minicom on a spelling no run can foresee: only a lock file of that
# very name would keep it off, and exclusive mode does not stop root.
MINICOM_UNFORESEEN = Peer("minicom", minicom_argv, "lockfile", must_refuse=False)
# The same minicom as an ordinary user, whom the run's exclusive mode stops.
MINICOM_AS_NOBODY = Peer(
    "minicom as nobody",
    lambda dev: ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                 *minicom_argv(dev)],
    "lockfile", refusal=re.compile(r"minicom: cannot open \S+: Device or resource busy"),
    program="minicom", user=65534)


class Names(NamedTuple):
    """What a case gives the peer and the run."""
    peer: str  # the device path as the peer is given it
    run: str  # the run's DEVICE
    lock: str  # the lock file minicom makes for peer, as minicom names it
    cwd: str = None  # the directory the peer starts in (for a relative peer)


class CaseFailed(Exception):
    pass


class CaseSkipped(Exception):
    pass


class Pty:
    """A pseudo-terminal whose far side the test reads, as the controller."""

    def __init__(self):
        # The test keeps a descriptor on the slave: with none open, reads on
        # the master fail (EIO) between holders. Neither a lock nor a claim,
        # it is no holder for any peer, and it is not in a peer's tree.
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        self.rdev = os.stat(self.path).st_rdev
        self.received = bytearray()
        self._stop = False
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                self.received += os.read(self.master, 4096)

    def settings(self):
        # On a master, the termios calls reach the slave's settings.
        return termios.tcgetattr(self.master)

    def close(self):
        self._stop = True
        self._reader.join()
        os.close(self.master)
        os.close(self.slave)


def children_of():
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            parents.setdefault(ppid, []).append(int(entry))
    return parents


def tree(pid):
    """pid and all its descendants that are alive now."""
    parents = children_of()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        if os.path.exists(f"/proc/{p}"):
            found.append(p)
        todo.extend(parents.get(p, []))
    return found


def holding(pids, rdev):
    """The processes among pids with a descriptor on the device."""
    holders = []
    for pid in pids:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == rdev:
                holders.append(pid)
                break
    return holders


def lock_name(path):
    return "LCK.." + path[len("/dev/"):].replace("/", "_")


def flocked(path, pids):
    st = os.stat(path)
    key = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if len(fields) > 5 and fields[1] != "->" and fields[5] == key \
                    and int(fields[4]) in pids:
                return True
    return False


TIOCGEXCL = 0x80045440


def exclusive(path):
    """Whether the line is in exclusive mode (root may open it to ask)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0] != 0
    finally:
        os.close(fd)


class Tmux:
    def __init__(self):
        self.socket = f"mirolet-peers-{os.getpid()}"
        # A session that outlives the cases keeps the server up, and with
        # it the option: a refusing peer's pane stays, with its last words.
        self._run("new-session", "-d", "-s", "keep", "sleep", "3600", ";",
                  "set-option", "-g", "remain-on-exit", "on")

    def _run(self, *args, check=True):
        return subprocess.run(["tmux", "-f", "/dev/null", "-L", self.socket, *args],
                              capture_output=True, text=True, check=check, timeout=20)

    def start(self, name, argv, cwd=None):
        """The peer as the pane's own process, started in cwd; its PID."""
        self._run("new-session", "-d", "-s", name, "-x", "120", "-y", "40",
                  "-e", "TERM=screen", *(["-c", cwd] if cwd else []), *argv)
        out = self._run("list-panes", "-t", name, "-F", "#{pane_pid}").stdout
        return int(out.split()[0])

    def dead(self, name):
        out = self._run("list-panes", "-t", name, "-F", "#{pane_dead}", check=False)
        return out.stdout.strip() in ("1", "")

    def screen(self, name):
        """The peer's last words on its screen, in one short line."""
        # With the history: tmux's own "Pane is dead" line can scroll a
        # short refusal off the visible screen.
        out = self._run("capture-pane", "-p", "-J", "-S", "-", "-t", name,
                        check=False).stdout
        lines = [l.strip() for l in out.splitlines()
                 if l.strip() and not l.startswith("Pane is dead")]
        return lines[-1][:120] if lines else "(blank screen)"

    def stop(self, name, pids):
        # A hang-up, as closing a terminal would give; then whatever is left
        # of the processes the peer was seen with.
        self._run("kill-session", "-t", name, check=False)
        deadline = time.monotonic() + 5
        while any(os.path.exists(f"/proc/{p}") for p in pids) \
                and time.monotonic() < deadline:
            time.sleep(0.05)
        for p in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(p, signal.SIGKILL)

    def close(self):
        self._run("kill-server", check=False)


def wait_for(condition, seconds, what):
    """what: a text, or a function giving one when the wait has failed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise CaseFailed(f"timed out waiting for {what() if callable(what) else what}")


def remove_stale_locks(names, pids):
    """minicom killed by a hang-up may leave its lock files: take away those
    that name one of the peer's own processes, and nothing else."""
    for name in names:
        path = os.path.join(LOCK_DIR, name)
        try:
            with open(path) as f:
                pid = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        if pid in pids:
            os.unlink(path)


def start_run(mirolet, device):
    return subprocess.Popen([mirolet, device, DATA], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


BUSY = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Serial port busy\n")


def lock_names_one_of(name, pids):
    """Whether the lock file name is there, naming one of pids."""
    try:
        with open(os.path.join(LOCK_DIR, name)) as f:
            return int(f.read().split()[0]) in pids
    except (OSError, ValueError, IndexError):
        return False


def peer_first(mirolet, tmux, peer, pty, names):
    session = f"{peer.name}-first"
    pid = None
    seen = set()
    try:
        pid = tmux.start(session, peer.command(names.peer), names.cwd)
        seen.add(pid)
        def claimed():
            pids = tree(pid)
            seen.update(pids)
            if not holding(pids, pty.rdev):
                return False
            if peer.claim == "flock":
                return flocked(pty.path, pids)
            if peer.claim == "lockfile":
                # The very name the case is about: a case whose peer made
                # another would test a name the run may already know.
                return lock_names_one_of(names.lock, pids)
            return exclusive(pty.path)
        wait_for(claimed, 15, lambda: f"{peer.name} to hold the line"
                 f"{f' under {names.lock}' if peer.claim == 'lockfile' else ''}"
                 f" ({tmux.screen(session)}; lock files: {sorted(os.listdir(LOCK_DIR))})")
        time.sleep(0.3)  # whatever the peer sends at start (minicom's init) is out
        before = pty.settings()
        sent_before = len(pty.received)
        run = start_run(mirolet, names.run)
        out, err = run.communicate(timeout=20)
        time.sleep(0.3)
        problems = []
        if run.returncode != 1 or not BUSY.fullmatch(err):
            problems.append(f"run exit {run.returncode}, stderr {err!r}")
        if out.count(b"\n") != 1:
            problems.append(f"run went past line 1: {out!r}")
        if DATA in pty.received[sent_before:]:
            problems.append("the run's byte reached the line")
        if pty.settings() != before:
            problems.append("the run changed the peer's settings")
        if not holding(tree(pid), pty.rdev):
            problems.append("the peer lost the line")
        elif peer.claim == "lockfile" and not lock_names_one_of(names.lock, tree(pid)):
            problems.append(f"the peer's {names.lock} is gone")
        if problems:
            raise CaseFailed("; ".join(problems))
        return "busy, nothing sent, settings kept"
    finally:
        signal.alarm(0)  # the clean-up must not be cut short by the case's limit
        tmux.stop(session, seen | set(tree(pid)) if pid is not None else set())
        remove_stale_locks({names.lock, lock_name(pty.path)}, seen)


def run_first(mirolet, tmux, peer, pty, names):
    session = f"{peer.name.replace(' ', '-')}-second"
    run = start_run(mirolet, names.run)
    pid = None
    seen = set()
    try:
        # Line 3: the run holds the line and waits; stopped there it keeps
        # holding it for as long as the peer needs to try.
        lines = b""
        deadline = time.monotonic() + 15
        while lines.count(b"\n") < 3 and time.monotonic() < deadline:
            ready, _, _ = select.select([run.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(run.stdout.fileno(), 4096)
                if not chunk:
                    break
                lines += chunk
        if lines.count(b"\n") < 3:
            raise CaseFailed(f"the run never reached its wait: {lines!r}")
        run.send_signal(signal.SIGSTOP)

        if peer.user is not None:
            os.chown(pty.path, peer.user, -1)
        held_settings = pty.settings()
        pid = tmux.start(session, peer.command(names.peer), names.cwd)
        seen.add(pid)
        # A refusing peer ends; give any other time to get the line.
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline and not tmux.dead(session):
            seen.update(tree(pid))
            time.sleep(0.05)
        pids = tree(pid)
        seen.update(pids)
        got_it = holding(pids, pty.rdev)
        settings_kept = pty.settings() == held_settings
        refused = tmux.dead(session)
        screen = tmux.screen(session)
        # tmux may mark the pane dead before it has shown the peer's last
        # output: give the refusal text time to arrive.
        deadline = time.monotonic() + 5
        while refused and peer.refusal and not peer.refusal.search(screen) \
                and time.monotonic() < deadline:
            time.sleep(0.1)
            screen = tmux.screen(session)

        run.send_signal(signal.SIGCONT)
        out, err = run.communicate(timeout=20)
        lines += out
        problems = []
        if peer.must_refuse and got_it:
            problems.append(f"{peer.name} got the device open ({screen})")
        if peer.must_refuse and not refused:
            problems.append(f"{peer.name} neither refused nor ended ({screen})")
        elif peer.refusal and refused and not peer.refusal.search(screen):
            problems.append(f"{peer.name} ended, but not for the lock: {screen}")
        if run.returncode != 0:
            problems.append(f"run exit {run.returncode}, stderr {err!r}")
        time.sleep(0.3)
        if pty.received.count(DATA) != 1:
            problems.append(f"far side got {bytes(pty.received)!r}, not the run's byte")
        if problems:
            raise CaseFailed("; ".join(problems))
        if not peer.must_refuse:
            others = bytes(pty.received).replace(DATA, b"")
            return ("reported: " + (f"{peer.name} opened the run's line"
                                    if got_it else f"{peer.name} kept off")
                    + f", {'kept' if settings_kept else 'changed'} the settings the run"
                    f" set, the far side got {others!r} besides the run's byte")
        return f"{peer.name} refused: {screen}"
    finally:
        signal.alarm(0)  # the clean-up must not be cut short by the case's limit
        if run.poll() is None:
            # SIGTERM lets the run take its lock files away; SIGKILL would
            # leave them (stale, but litter).
            run.send_signal(signal.SIGTERM)
            run.send_signal(signal.SIGCONT)
            try:
                run.wait(timeout=5)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
        seen.add(run.pid)
        tmux.stop(session, seen | set(tree(pid)) if pid is not None else set())
        remove_stale_locks({names.lock, lock_name(pty.path)}, seen)


MS_BIND, MS_REC, MNT_DETACH = 0x1000, 0x4000, 2


def mount(source, target, fstype=None, flags=0, data=None):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.mount(source.encode(), target.encode(), fstype and fstype.encode(),
                  ctypes.c_ulong(flags), data and data.encode()) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"mount {source} on {target}: {os.strerror(e)}")


def umount(target):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.umount2(target.encode(), MNT_DETACH) != 0:
        e = ctypes.get_errno()
        raise OSError(e, f"umount {target}: {os.strerror(e)}")


def copy_dev(source, target, device):
    """The tree at source made again at target: links copied, directories
    of source's file system made anew, anything else (nodes, the mounts
    under /dev such as pts) bound in, so that all opens reach the host's."""
    for entry in os.listdir(source):
        s, t = os.path.join(source, entry), os.path.join(target, entry)
        st = os.lstat(s)
        if s == os.path.join(source, "ptmx") and stat.S_ISCHR(st.st_mode):
            # The kernel finds a /dev/ptmx node's pseudo-terminals through
            # the "pts" next to it on the node's own file system, which a
            # bound-in node no longer has: as in a container, the link to
            # the devpts's own (mode 0, which root passes).
            os.symlink("pts/ptmx", t)
        elif stat.S_ISLNK(st.st_mode):
            os.symlink(os.readlink(s), t)
        elif stat.S_ISDIR(st.st_mode):
            os.mkdir(t)
            os.chown(t, st.st_uid, st.st_gid)
            os.chmod(t, stat.S_IMODE(st.st_mode))
            if st.st_dev == device:
                copy_dev(s, t, device)
            else:
                mount(s, t, flags=MS_BIND | MS_REC)
        else:
            os.close(os.open(t, os.O_CREAT | os.O_WRONLY, 0o600))
            mount(s, t, flags=MS_BIND)


@contextlib.contextmanager
def private_dev():
    """A /dev of the script's own for the duration: a tmpfs over /dev in the
    private mount namespace, with the host's /dev copied in (copy_dev). The
    links and directories the spellings need (/dev/char, a hand-made link,
    the udev view's names) are made there: the host's /dev is never written."""
    host = tempfile.mkdtemp(prefix="mirolet-peers-dev-")
    mounted = []
    try:
        try:
            mount("/dev", host, flags=MS_BIND | MS_REC)
            mounted.append(host)
            mount("tmpfs", "/dev", "tmpfs", data="mode=755")
            mounted.append("/dev")
            copy_dev(host, "/dev", os.stat(host).st_dev)
        except OSError as e:
            raise CaseSkipped(f"cannot make a private /dev: {e}")
        yield
    finally:
        for target in reversed(mounted):
            umount(target)
        os.rmdir(host)


@contextlib.contextmanager
def by_id_link(target):
    """A /dev/serial/by-id link to target, as udev would make for a USB
    adapter; removed afterwards with whatever directories it needed. Only
    in a private_dev(): in the host's, another suite's link in a directory
    made here would outlive the case."""
    made = []
    link = f"/dev/serial/by-id/usb-mirolet-peers-{os.getpid()}-if00"
    try:
        for d in ("/dev/serial", "/dev/serial/by-id"):
            if not os.path.isdir(d):
                os.mkdir(d)
                made.append(d)
        os.symlink(target, link)
    except OSError as e:
        for d in reversed(made):
            os.rmdir(d)
        raise CaseSkipped(f"cannot make a link under /dev/serial/by-id: {e}")
    try:
        yield link
    finally:
        os.unlink(link)
        for d in reversed(made):
            os.rmdir(d)


@contextlib.contextmanager
def plain(pty):
    """Peer and run both on the pseudo-terminal's own path."""
    yield Names(pty.path, pty.path, lock_name(pty.path))


@contextlib.contextmanager
def peer_by_id(pty):
    """The peer through a by-id link, the run on the node."""
    with private_dev(), by_id_link(pty.path) as link:
        yield Names(link, pty.path, lock_name(link))


def enter_private_mounts():
    """Moves this process into a mount namespace of its own, whose mounts
    the host never sees. Must come before any thread is started."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        return os.strerror(ctypes.get_errno())
    made = subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True,
                          text=True)
    return made.stderr.strip() if made.returncode != 0 else None


@contextlib.contextmanager
def udev_view(pty):
    """The names a UART with a udev record has, given to the pseudo-terminal:
    a kernel name (the node the fake /sys/dev/char link ends in), a
    serial0-style symlink and a by-id link (both in the fake udev record),
    each a link under /dev, which must be a private_dev(). Gives
    {kind: path}."""
    pid = os.getpid()
    kernel = f"ttyMIROLET{pid}"
    serial0 = f"mirolet-peer-serial0-{pid}"
    number = f"{os.major(pty.rdev)}:{os.minor(pty.rdev)}"
    made, mounted = [], []
    top = tempfile.mkdtemp(prefix="mirolet-peers-")
    try:
        # Like udev's: the kernel's node, and links that lead to it.
        for name, target in ((kernel, pty.path), (serial0, kernel)):
            os.symlink(target, f"/dev/{name}")
            made.append(f"/dev/{name}")
        os.makedirs(f"{top}/run/lock")
        os.chmod(f"{top}/run/lock", 0o1777)
        os.makedirs(f"{top}/run/udev/data")
        os.makedirs(f"{top}/char")
        os.symlink(f"../../devices/platform/soc/fe201a00.serial/tty/{kernel}",
                   f"{top}/char/{number}")
        with by_id_link(f"/dev/{kernel}") as by_id:
            with open(f"{top}/run/udev/data/c{number}", "w") as f:
                f.write(f"S:{serial0}\nS:{by_id[len('/dev/'):]}\n"
                        f"E:ID_PATH=platform-fe201a00.serial\n")
            for source, target in ((f"{top}/run", "/run"), (f"{top}/char", "/sys/dev/char")):
                bound = subprocess.run(["mount", "--bind", source, target],
                                       capture_output=True, text=True)
                if bound.returncode != 0:
                    raise CaseSkipped(f"cannot bind a fake {target}: {bound.stderr.strip()}")
                mounted.append(target)
            yield {"kernel name": f"/dev/{kernel}", "serial0": f"/dev/{serial0}",
                   "by-id": by_id}
    finally:
        for target in reversed(mounted):
            subprocess.run(["umount", "-l", target], check=False)
        for link in reversed(made):
            os.unlink(link)
        shutil.rmtree(top)


def named(peer_kind, run_kind):
    """The peer on one of the udev view's names, the run on another."""
    @contextlib.contextmanager
    def setup(pty):
        with private_dev(), udev_view(pty) as names:
            yield Names(names[peer_kind], names[run_kind], lock_name(names[peer_kind]))
    return setup


# minicom names its lock file after the path as it was typed: "/dev/" cut
# off and each '/' turned into '_', or for a path outside /dev (a relative
# one) its last part. Each row: what the case is, the path minicom is given,
# the directory it starts in, the lock file it must make, whether the case
# makes a link of its own under /dev, and whether that lock file's name
# comes from a name the device has (a link to it, a link's last part), which
# a run can hold, or only from how the path was typed, which no run can
# foresee. KERNEL is the line's kernel name (udev_view), NUMBER its MAJ:MIN,
# BY_ID the by-id link's last part, PID this script's.
SPELLINGS = [
    ("/dev/char/NUMBER", "/dev/char/{number}", None, "LCK..char_{number}", False, True),
    ("BY_ID from inside /dev/serial/by-id", "{by_id}", "/dev/serial/by-id",
     "LCK..{by_id}", False, True),
    ("NUMBER from inside /dev/char", "{number}", "/dev/char", "LCK..{number}", False,
     True),
    ("/dev//KERNEL", "/dev//{kernel}", None, "LCK.._{kernel}", False, False),
    ("/dev/./KERNEL", "/dev/./{kernel}", None, "LCK..._{kernel}", False, False),
    ("/dev/serial/../KERNEL", "/dev/serial/../{kernel}", None,
     "LCK..serial_.._{kernel}", False, False),
    ("a hand-made link /dev/fanPID", "/dev/fan{pid}", None, "LCK..fan{pid}", True,
     True),
]


def spelled(path, cwd, lock, hand_link):
    """minicom on the line under one of SPELLINGS, the run on the kernel
    name, in the udev view inside a private /dev. As udev does for every
    device with a sysfs entry, /dev/char/NUMBER leads to the kernel's node."""
    @contextlib.contextmanager
    def setup(pty):
        with private_dev(), udev_view(pty) as names:
            kernel = names["kernel name"][len("/dev/"):]
            number = f"{os.major(pty.rdev)}:{os.minor(pty.rdev)}"
            fields = {"kernel": kernel, "number": number, "pid": os.getpid(),
                      "by_id": os.path.basename(names["by-id"])}
            os.makedirs("/dev/char", exist_ok=True)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(f"/dev/char/{number}")
            os.symlink(f"../{kernel}", f"/dev/char/{number}")
            if hand_link:
                os.symlink(kernel, path.format(**fields))
            peer = path.format(**fields)
            if os.stat(os.path.join(cwd or "/", peer)).st_rdev != pty.rdev:
                raise CaseFailed(f"{peer} does not lead to the line")
            yield Names(peer, names["kernel name"], lock.format(**fields),
                        cwd.format(**fields) if cwd else None)
    return setup


class CaseTimeout(Exception):
    pass


def on_alarm(signo, frame):
    raise CaseTimeout()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: tests/peers/run.py MIROLET [CASE-PATTERN]")
    mirolet = os.path.abspath(sys.argv[1])
    only = re.compile(sys.argv[2]) if len(sys.argv) == 3 else None
    if os.geteuid() != 0:
        print("peers: skipped, needs root (the peers and runs as root, the mount "
              "namespace)")
        return 0
    missing = [p.program for p in PEERS if not shutil.which(p.program)]
    if missing or not shutil.which("tmux"):
        print(f"peers: FAIL, not installed: {missing + ([] if shutil.which('tmux') else ['tmux'])}")
        return 1
    # Before the first thread (each case's pty reader) and the tmux server,
    # which must share the view the udev cases bind.
    private = enter_private_mounts()
    signal.signal(signal.SIGALRM, on_alarm)
    tmux = Tmux()
    cases = []
    for peer in PEERS:
        cases.append((f"{peer.name} first", peer, peer_first, plain))
        cases.append((f"run first, then {peer.name}", peer, run_first, plain))
    minicom = next(p for p in PEERS if p.name == "minicom")
    cases.append(("minicom first through by-id, run on the node", minicom, peer_first,
                  peer_by_id))
    cases.append(("run first on the node, then minicom through by-id", minicom,
                  run_first, peer_by_id))
    kinds = ("kernel name", "serial0", "by-id")
    for peer_kind in kinds:
        for run_kind in (k for k in kinds if k != peer_kind):
            setup = named(peer_kind, run_kind)
            cases.append((f"minicom first on the {peer_kind}, run on the {run_kind}",
                          minicom, peer_first, setup))
            cases.append((f"run first on the {run_kind}, then root minicom on the "
                          f"{peer_kind}", minicom, run_first, setup))
    for what, *spelling, foreseen in SPELLINGS:
        setup = spelled(*spelling)
        cases.append((f"minicom first on {what}, run on the kernel name", minicom,
                      peer_first, setup))
        if foreseen:
            cases.append((f"run first on the kernel name, then root minicom on {what}",
                          minicom, run_first, setup))
        else:
            cases.append((f"run first on the kernel name, then root minicom on {what}",
                          MINICOM_UNFORESEEN, run_first, setup))
            cases.append((f"run first on the kernel name, then minicom as nobody on "
                          f"{what}", MINICOM_AS_NOBODY, run_first, setup))
    if only is not None:
        cases = [c for c in cases if only.search(c[0])]
    failures = skipped = 0
    started = time.monotonic()
    try:
        for name, peer, case, setup in cases:
            pty = Pty()
            case_started = time.monotonic()
            signal.alarm(CASE_SECONDS)
            try:
                if private is not None and setup is not plain:
                    raise CaseSkipped(f"no private mount namespace: {private}")
                with setup(pty) as names:
                    detail = case(mirolet, tmux, peer, pty, names)
                print(f"ok    {name}: {detail} ({time.monotonic() - case_started:.1f} s)",
                      flush=True)
            except CaseFailed as e:
                failures += 1
                print(f"FAIL  {name}: {e}", flush=True)
            except CaseSkipped as e:
                skipped += 1
                print(f"skip  {name}: {e}", flush=True)
            except CaseTimeout:
                failures += 1
                print(f"FAIL  {name}: hung, stopped after {CASE_SECONDS} s", flush=True)
            except Exception as e:  # a helper that broke fails its case, by name
                failures += 1
                print(f"FAIL  {name}: {type(e).__name__}: {e}", flush=True)
            finally:
                signal.alarm(0)
                pty.close()
    finally:
        tmux.close()
    print(f"peers: {len(cases) - failures - skipped} of {len(cases)} cases passed, "
          f"{skipped} skipped, in {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
