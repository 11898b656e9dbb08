#!/usr/bin/env python3
"""Soak: many runs on one pseudo-terminal, measured, not a timed test.

    tests/peers/soak.py MIROLET [--seed N]

1. fight: 72 runs in waves of 6, each started at a random moment within
   its wave. Each must exit 0 having sent its own byte or exit 1 "Serial
   port busy"; the far side must get exactly the bytes of the runs that
   exited 0, in the order they held the line; no two successful runs may
   hold the line at once beyond scheduling slack (from the run's line 2,
   printed once it has the line, to its exit). Throughout, a hostile
   planter running as nobody, who may not use the line (its pty is made
   0660, group dialout), keeps putting under the line's lock name a file
   naming PID 1, a file naming its own process and a FIFO, and taking
   each away again: none of it may change the rules above, no run may be
   busy while no successful run is alive, and once the fight is over no
   run's lock file is left;
2. kill: 45 runs, each sent SIGTERM, SIGINT or SIGHUP at a random moment:
   each must end by that signal within 2 s, send nothing if killed before
   its line 4, and leave the line free (no flock, no exclusive mode, no
   lock file of its own);
3. back to back: 25 runs one after another, all successful, the bytes in
   order.

Prints the counts and the longest run; exits 1 if any rule was broken.
The planter needs root (to become nobody); without it, it is left out and
the soak says so.
"""
import fcntl
import json
import os
import random
import re
import select
import signal
import struct
import subprocess
import sys
import threading
import time

TIOCGEXCL = 0x80045440
BUSY = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Serial port busy\n")
SLACK = 0.25  # seconds two holders may seem to overlap: exit is seen late


LOCK_DIR = "/run/lock"
NOBODY = 65534
DIALOUT = 20
PLANTER = r"""
import json, os, random, signal, sys, time
path, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
counts = {"PID 1": 0, "own PID": 0, "FIFO": 0, "name occupied": 0,
          "replaced by a run": 0}
mine = None  # (device, inode) of what stands there now, if it is ours

def take_away():
    global mine
    if mine is None:
        return
    try:
        st = os.lstat(path)
        if (st.st_dev, st.st_ino) != mine:
            raise FileNotFoundError
        os.unlink(path)
    except (FileNotFoundError, PermissionError):
        # Gone or renamed over, also between the look and the unlink: in
        # the sticky directory nobody cannot remove what a run put there.
        counts["replaced by a run"] += 1
    mine = None

def stop(signo, frame):
    take_away()
    print(json.dumps(counts), flush=True)
    os._exit(0)

signal.signal(signal.SIGTERM, stop)
print("planting", flush=True)
kinds = ["PID 1", "own PID", "FIFO"]
while True:
    kind = kinds[rng.randrange(3)]
    try:
        if kind == "FIFO":
            os.mkfifo(path, 0o666)
        else:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.write(fd, b"%10d\n" % (1 if kind == "PID 1" else os.getpid()))
            os.close(fd)
        counts[kind] += 1
        st = os.lstat(path)
        if st.st_uid == os.getuid():
            mine = (st.st_dev, st.st_ino)
    except FileExistsError:
        counts["name occupied"] += 1
    except FileNotFoundError:
        counts["replaced by a run"] += 1
    time.sleep(rng.uniform(0, 0.15))
    take_away()
    time.sleep(rng.uniform(0, 0.05))
"""


class Planter:
    """The hostile neighbour: as nobody, plants and removes junk under the
    line's lock name until stopped. Leaves nothing of its own behind."""

    def __init__(self, path, seed):
        self.proc = subprocess.Popen(["/usr/bin/python3", "-c", PLANTER, path, str(seed)],
                                     user=NOBODY, group=NOBODY, extra_groups=[],
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "planting":
            raise RuntimeError("the planter never started")

    def stop(self):
        """What it planted, or None if it had died before it was stopped."""
        if self.proc.poll() is not None:
            return None
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        return json.loads(out)


class Far:
    """The controller's side: every byte, with the time it arrived."""

    def __init__(self, private=False):
        # A descriptor kept on the slave: with none open, reads on the master
        # fail (EIO) between runs.
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        if private:
            # Not world-usable, so that the line has users and strangers:
            # on a node all may use, anyone's lock file is a user's.
            os.chown(self.path, 0, DIALOUT)
            os.chmod(self.path, 0o660)
        self.bytes = []
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            if select.select([self.master], [], [], 0.05)[0]:
                data = os.read(self.master, 4096)
                now = time.monotonic()
                self.bytes.extend((b, now) for b in data)

    def close(self):
        self._stop = True
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)

    def settle(self):
        time.sleep(0.3)

    def received(self):
        return bytes(b for b, _ in self.bytes)


class Run:
    """One run, its output lines stamped as they arrive."""

    def __init__(self, mirolet, device, byte):
        self.byte = byte
        self.started = time.monotonic()
        self.proc = subprocess.Popen([mirolet, device, bytes([byte])],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []  # (time, line)
        self.err = b""
        self.ended = None
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        pending = b""
        for chunk in iter(lambda: os.read(self.proc.stdout.fileno(), 4096), b""):
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self.lines.append((time.monotonic(), line))
        self.err = self.proc.stderr.read()
        self.proc.wait()
        self.ended = time.monotonic()

    def wait(self, timeout=30):
        self._thread.join(timeout)
        if self._thread.is_alive():
            self.proc.kill()
            self._thread.join()
            raise RuntimeError(f"run with byte {self.byte} hung")
        return self.proc.returncode

    def line_seen(self, number):
        return self.lines[number - 1][0] if len(self.lines) >= number else None

    def took(self):
        return self.ended - self.started


def line_free(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return "flock still held"
        excl = struct.unpack("i", fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4))[0]
        if excl:
            return "exclusive mode still set"
    finally:
        os.close(fd)
    lock = lock_path(path)
    if os.path.exists(lock):
        return f"{lock} left behind"
    return None


def lock_path(device):
    return os.path.join(LOCK_DIR, "LCK.." + device[len("/dev/"):].replace("/", "_"))


def fight(mirolet, rng, problems, waves=12, per_wave=6):
    hostile = os.geteuid() == 0
    far = Far(private=hostile)
    planter = Planter(lock_path(far.path), rng.randrange(1 << 30)) if hostile else None
    runs = []
    byte = 0x21
    for _ in range(waves):
        wave = []
        delays = sorted(rng.uniform(0, 1.5) for _ in range(per_wave))
        wave_start = time.monotonic()
        for delay in delays:
            time.sleep(max(0, wave_start + delay - time.monotonic()))
            wave.append(Run(mirolet, far.path, byte))
            byte += 1
        for run in wave:
            run.wait()
        runs.extend(wave)
    far.settle()
    if planter:
        planted = planter.stop()
        if planted is None:
            problems.append("fight: the planter died during the fight")
            planted_line = "planter died"
        else:
            planted_line = ("planter as nobody: " +
                            ", ".join(f"{what} {n}" for what, n in planted.items()))
            if planted["PID 1"] + planted["own PID"] + planted["FIFO"] == 0:
                problems.append("fight: the planter planted nothing")
    else:
        planted_line = "planter: left out, needs root to run as nobody"
    if os.path.lexists(lock_path(far.path)):
        st = os.lstat(lock_path(far.path))
        problems.append(f"fight: {lock_path(far.path)} left behind (owner {st.st_uid})")
    ok = [r for r in runs if r.proc.returncode == 0]
    busy = [r for r in runs if r.proc.returncode == 1 and BUSY.fullmatch(r.err)]
    for r in runs:
        if r not in ok and r not in busy:
            problems.append(f"fight: byte {r.byte} exit {r.proc.returncode} {r.err!r}")
        if r in ok and len(r.lines) != 5:
            problems.append(f"fight: byte {r.byte} exited 0 with {len(r.lines)} lines")
    held = sorted(ok, key=lambda r: r.line_seen(2))
    expected = bytes(r.byte for r in held)
    if far.received() != expected:
        problems.append(f"fight: far side got {far.received()!r}, "
                        f"successful runs sent {expected!r}")
    overlaps = [(a.byte, b.byte, a.ended - b.line_seen(2))
                for a, b in zip(held, held[1:]) if a.ended - b.line_seen(2) > SLACK]
    worst = max((a.ended - b.line_seen(2) for a, b in zip(held, held[1:])), default=0)
    for a, b, by in overlaps:
        problems.append(f"fight: runs {a} and {b} held the line together for {by:.3f} s")
    # Busy is right only while another run has the line: a run that was
    # refused while no successful run was even alive took a planted file,
    # or something else no one may claim with, for a claim.
    unheld = [r.byte for r in busy
              if not any(h.started < r.ended and r.started < h.ended for h in ok)]
    if unheld:
        problems.append(f"fight: runs {unheld} were busy while no other run was alive "
                        f"to hold the line")
    far.close()
    return runs, (f"fight: {len(runs)} runs in {waves} waves of {per_wave}: "
                  f"{len(ok)} sent, {len(busy)} busy, "
                  f"{len(runs) - len(ok) - len(busy)} other; far side got "
                  f"{len(far.received())} bytes; largest apparent overlap of two "
                  f"holders {worst * 1000:.0f} ms; {planted_line}")


def kills(mirolet, rng, problems, count=45):
    far = Far()
    signals = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
    runs = []
    by_signal = {s: 0 for s in signals}
    before_line4 = finished_first = 0
    slowest_end = 0.0
    for i in range(count):
        signo = signals[i % 3]
        byte = 0x21 + i
        already = len(far.bytes)
        run = Run(mirolet, far.path, byte)
        time.sleep(rng.uniform(0, 1.15))
        sent_at = time.monotonic()
        try:
            run.proc.send_signal(signo)
        except ProcessLookupError:
            pass
        run.wait()
        far.settle()
        runs.append(run)
        status = run.proc.returncode
        got = bytes(b for b, _ in far.bytes[already:])
        if status == 0:
            finished_first += 1  # the signal came after the run had ended
            if got != bytes([byte]):
                problems.append(f"kill {i}: finished but far side got {got!r}")
        elif status == -signo:
            by_signal[signo] += 1
            slowest_end = max(slowest_end, run.ended - sent_at)
            if run.ended - sent_at > 2:
                problems.append(f"kill {i}: ended {run.ended - sent_at:.2f} s "
                                f"after {signal.Signals(signo).name}")
            if len(run.lines) < 4:
                before_line4 += 1
                if got:
                    problems.append(f"kill {i}: killed before line 4 but sent {got!r}")
        else:
            problems.append(f"kill {i}: {signal.Signals(signo).name} gave status "
                            f"{status}, {run.err!r}")
        if (why := line_free(far.path)) is not None:
            problems.append(f"kill {i}: {why}")
    far.close()
    return runs, (f"kill: {count} runs: ended by SIGTERM {by_signal[signal.SIGTERM]}, "
                  f"SIGINT {by_signal[signal.SIGINT]}, SIGHUP {by_signal[signal.SIGHUP]} "
                  f"({before_line4} of them before line 4, none of those sent), "
                  f"{finished_first} had finished before the signal; longest from "
                  f"signal to end {slowest_end * 1000:.0f} ms; line free after each")


def back_to_back(mirolet, problems, count=25):
    far = Far()
    runs = []
    for i in range(count):
        run = Run(mirolet, far.path, 0x41 + i)
        if run.wait() != 0:
            problems.append(f"back to back {i}: exit {run.proc.returncode} {run.err!r}")
        runs.append(run)
    far.settle()
    expected = bytes(0x41 + i for i in range(count))
    if far.received() != expected:
        problems.append(f"back to back: far side got {far.received()!r}")
    far.close()
    ok = sum(r.proc.returncode == 0 for r in runs)
    return runs, (f"back to back: {count} runs, {ok} sent, far side got "
                  f"{far.received()!r} ({'in order' if far.received() == expected else 'WRONG'})")


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit("usage: tests/peers/soak.py MIROLET [--seed N]")
    mirolet = os.path.abspath(args[0])
    seed = int(args[args.index("--seed") + 1]) if "--seed" in args else int(time.time())
    rng = random.Random(seed)
    problems = []
    print(f"soak: seed {seed}", flush=True)
    all_runs = []
    for soak in (lambda: fight(mirolet, rng, problems),
                 lambda: kills(mirolet, rng, problems),
                 lambda: back_to_back(mirolet, problems)):
        runs, summary = soak()
        all_runs.extend(runs)
        print(summary, flush=True)
    completed = [r for r in all_runs if r.proc.returncode == 0]
    longest = max(r.took() for r in completed)
    print(f"longest successful run: {longest * 1000:.0f} ms; longest of all: "
          f"{max(r.took() for r in all_runs) * 1000:.0f} ms")
    for p in problems:
        print("PROBLEM", p)
    print("soak:", "FAIL" if problems else "all rules held")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
