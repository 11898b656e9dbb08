"""What the lock directory's contents cost a run: the time from start to
line 2 (the run has the line), measured from outside, against one drained
pseudo-terminal that has a kernel name, a serial0-style udev symlink and a
by-id link (a fake /sys/dev/char link and udev record, as the peer tests
give it).

1. 5,000 unrelated files in the lock directory against an empty one, and
   5,000 whose names, read back as lockers make them, each cost the run a
   lookup under /dev, in alternating batches; target: medians within 5 ms.
2. A FIFO under each kind of name the run checks, and under all at once,
   against none: every run must reach line 2 (a FIFO opened without
   O_NONBLOCK would hang it); the time is reported.

Each run is ended by SIGTERM once line 2 is out (it stops in its wait and
takes its files away), so that runs are many and short. Needs root: it
works in a private mount namespace with tmpfs over /run and /sys/dev/char,
so the host's lock directory is neither read nor written; the links under
/dev are uniquely named and removed afterwards.

usage: lock_dir.py MIROLET [RUNS]
"""
import ctypes
import os
import pty
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

TARGET_MS = 5.0
HUNG_SECONDS = 10


class DrainedLine:
    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        self.rdev = os.stat(self.path).st_rdev
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        while not self._stop.is_set():
            if select.select([self.master], [], [], 0.05)[0]:
                try:
                    os.read(self.master, 4096)
                except OSError:
                    return

    def close(self):
        self._stop.set()
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)


def sh(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def private_view():
    """A mount namespace of this process's own, with empty tmpfs over /run
    and /sys/dev/char. Before any thread."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x00020000) != 0:  # CLONE_NEWNS
        sys.exit(f"lock_dir: cannot make a mount namespace: "
                 f"{os.strerror(ctypes.get_errno())}")
    sh("mount", "--make-rprivate", "/")
    sh("mount", "-t", "tmpfs", "-o", "size=64m,mode=755", "tmpfs", "/run")
    sh("mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "tmpfs", "/sys/dev/char")
    for d in ("/run/lock", "/run/udev/data", "/run/bench-empty", "/run/bench-full"):
        os.makedirs(d)
    os.chmod("/run/lock", 0o1777)


def lock_name(path):
    return "LCK.." + path[len("/dev/"):].replace("/", "_")


def time_to_line_2(argv):
    """Milliseconds from start to line 2 and the open time the run printed
    on it, or (None, None) if it never came."""
    started = time.monotonic()
    run = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""
    deadline = started + HUNG_SECONDS
    while out.count(b"\n") < 2 and time.monotonic() < deadline:
        if select.select([run.stdout], [], [], 0.1)[0]:
            chunk = os.read(run.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
    took = (time.monotonic() - started) * 1000 if out.count(b"\n") >= 2 else None
    printed = re.search(rb"took (\d+) ms", out)
    run.send_signal(signal.SIGTERM)
    try:
        run.communicate(timeout=HUNG_SECONDS)
    except subprocess.TimeoutExpired:
        run.kill()
        run.communicate()
    return took, (int(printed.group(1)) if printed and took is not None else None)


def median(values):
    return statistics.median(values) if values else float("nan")


def row(values):
    """min, 10th percentile, median, 90th percentile, max."""
    if len(values) < 2:
        return [float("nan")] * 5
    deciles = statistics.quantiles(values, n=10)
    return [min(values), deciles[0], median(values), deciles[8], max(values)]


HEADER = "| min | 10% | median | 90% | max |"


def main():
    if os.geteuid() != 0:
        print("lock_dir: skipped, needs root (a private mount namespace)")
        return 0
    mirolet = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    private_view()
    line = DrainedLine()
    pid = os.getpid()
    kernel = f"ttyMIROLETBENCH{pid}"
    serial0 = f"mirolet-bench-serial0-{pid}"
    by_id_dir = "/dev/serial/by-id"
    by_id = f"{by_id_dir}/usb-mirolet-bench-{pid}-if00"
    number = f"{os.major(line.rdev)}:{os.minor(line.rdev)}"
    made_links, made_dirs = [], []
    try:
        for d in ("/dev/serial", by_id_dir):
            if not os.path.isdir(d):
                os.mkdir(d)
                made_dirs.append(d)
        for link, target in ((f"/dev/{kernel}", line.path), (f"/dev/{serial0}", kernel),
                             (by_id, f"/dev/{kernel}")):
            os.symlink(target, link)
            made_links.append(link)
        os.symlink(f"../../devices/platform/soc/fe201a00.serial/tty/{kernel}",
                   f"/sys/dev/char/{number}")
        with open(f"/run/udev/data/c{number}", "w") as f:
            f.write(f"S:{serial0}\nS:{by_id[len('/dev/'):]}\n")
        return measure(mirolet, runs, line.path, kernel, serial0, by_id)
    finally:
        for link in reversed(made_links):
            os.unlink(link)
        for d in reversed(made_dirs):
            os.rmdir(d)
        line.close()


def measure(mirolet, runs, node, kernel, serial0, by_id):
    # 1. Unrelated files: other devices' locks (live and stale), temporaries
    # and the odd stray name, in one directory, and an empty one; the lock
    # directory is switched between them by a bind mount for each batch.
    full = "/run/bench-full"
    for i in range(5000):
        name = (f"LCK..ttyS{i}", f"LCK..ttyUSB{i}", f"LTMP.{i}", f"stray-{i}")[i % 4]
        with open(os.path.join(full, name), "w") as f:
            f.write(f"{1000 + i:10d}\n")
    os.chmod(full, 0o1777)
    # 1b. The worst a stranger can make of the names read back: 5,000 LCK..
    # files whose first step is an entry of /dev, so that each costs a
    # lookup (of nothing in /dev/shm, a pts number not in use, a by-id link
    # that is not there, a doubled slash).
    spelt = "/run/bench-spelt"
    os.makedirs(spelt)
    for i in range(5000):
        name = (f"LCK..shm_mirolet-bench-{i}", f"LCK..pts_{900000 + i}",
                f"LCK..serial_by-id_bench-{i}", f"LCK.._ttyS{100 + i}")[i % 4]
        with open(os.path.join(spelt, name), "w") as f:
            f.write(f"{1000 + i:10d}\n")
    os.chmod(spelt, 0o1777)
    os.chmod("/run/bench-empty", 0o1777)
    times = {"empty": [], "5,000 files": [], "5,000 names read back": []}
    printed = {what: [] for what in times}
    hung = 0
    batch = 10
    for _ in range(max(1, runs // batch)):
        for what, source in (("empty", "/run/bench-empty"), ("5,000 files", full),
                             ("5,000 names read back", spelt)):
            sh("mount", "--bind", source, "/run/lock")
            try:
                for _ in range(batch):
                    took, own = time_to_line_2([mirolet, node, "F"])
                    if took is None:
                        hung += 1
                    else:
                        times[what].append(took)
                        printed[what].append(own)
            finally:
                sh("umount", "/run/lock")
    left = len(os.listdir(full)) + len(os.listdir(spelt))
    shutil.rmtree(full)
    shutil.rmtree(spelt)
    gap = median(times["5,000 files"]) - median(times["empty"])
    spelt_gap = median(times["5,000 names read back"]) - median(times["empty"])
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"start to line 2 (seen from outside: fork, exec and the pipe included), "
          f"run on {node} with a kernel name and two udev links, "
          f"{' + '.join(str(len(v)) for v in times.values())} runs in alternating "
          f"batches of {batch}; load average after: {load}")
    print(f"| lock directory {HEADER} open time on line 2, median |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for what, values in times.items():
        cells = " | ".join(f"{v:.2f} ms" for v in row(values))
        print(f"| {what} | {cells} | {median(printed[what]):.0f} ms |")
    verdicts = [(f"5,000 files within {TARGET_MS:.0f} ms of an empty directory",
                 gap <= TARGET_MS, f"median {gap:+.2f} ms"),
                (f"5,000 names read back within {TARGET_MS:.0f} ms of an empty directory",
                 spelt_gap <= TARGET_MS, f"median {spelt_gap:+.2f} ms"),
                ("no run failed to reach line 2", hung == 0, f"{hung} did not"),
                ("the 10,000 files left as they were", left == 10000, f"{left} there")]

    # 2. A FIFO under each kind of name. The run is given the name that
    # makes the FIFO's name the kind in question.
    cases = [
        ("none", node, []),
        ("the path as given", node, [node]),
        ("the resolved node (run given serial0)", f"/dev/{serial0}", [node]),
        ("the kernel name", node, [f"/dev/{kernel}"]),
        ("the udev symlink serial0", node, [f"/dev/{serial0}"]),
        ("the by-id link", node, [by_id]),
        ("every name at once", f"/dev/{serial0}", [node, f"/dev/{kernel}",
                                                    f"/dev/{serial0}", by_id]),
    ]
    fifo_runs = max(10, runs // 2)
    found = {what: [] for what, _, _ in cases}
    # One run of each case in turn, so that the machine's load falls on all.
    for _ in range(fifo_runs):
        for what, given, fifos in cases:
            paths = [os.path.join("/run/lock", lock_name(f)) for f in fifos]
            for p in paths:
                os.mkfifo(p, 0o644)
                os.chown(p, 65534, 65534)
            try:
                found[what].append(time_to_line_2([mirolet, given, "F"])[0])
            finally:
                for p in paths:
                    os.unlink(p)
    print(f"\nFIFO under a name, owned by nobody, {fifo_runs} runs each, the cases "
          f"in turn (run killed at line 2, limit {HUNG_SECONDS} s):")
    print(f"| FIFO under | run given {HEADER} reached line 2 |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for what, given, _ in cases:
        values = found[what]
        reached = [v for v in values if v is not None]
        cells = " | ".join(f"{v:.2f} ms" for v in row(reached))
        print(f"| {what} | {given} | {cells} | {len(reached)} of {len(values)} |")
        if len(reached) != len(values):
            verdicts.append((f"FIFO under {what}: every run reached line 2", False,
                             f"{len(values) - len(reached)} hung"))
    leftovers = os.listdir("/run/lock")
    verdicts.append(("nothing left in the lock directory", not leftovers,
                     ", ".join(leftovers) or "empty"))
    print("\ntargets:")
    for what, met, detail in verdicts:
        print(f"  {'met' if met else 'MISSED'}: {what} ({detail})")
    return 0 if all(met for _, met, _ in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
