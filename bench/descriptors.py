"""What a stranger's descriptor tables cost root's commands: a run's time
from start to line 2, and the time of --check and --list, with a million
descriptors held by processes of nobody's (50 processes of 20,000 each, as
anyone may hold) and one file of nobody's planted under the line's lock
name, naming one of them, against the same without them.

The file is a stranger's unless nobody holds the line, which only a walk of
nobody's descriptors could tell: the walk is bounded (65,536 descriptors,
1 s), so the cost is bounded too. (The file is planted again before each
run, as a run takes a stranger's name over.) Target: a run within 1 s of the baseline
(before the bound it was 7.2 s), and no run failing to reach line 2.

Needs root: it works in a private mount namespace with tmpfs over /run
(the host's lock directory is neither read nor written) and makes processes
of nobody's.

usage: descriptors.py MIROLET [RUNS]
"""
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lock_dir import (DrainedLine, HEADER, lock_name, median, private_view,  # noqa: E402
                      row, time_to_line_2)

PROCESSES = 50
EACH = 20000
TARGET_MS = 1000.0
NOBODY = 65534


def crowd():
    """PROCESSES processes of nobody's, each holding EACH descriptors (of
    /dev/null), paused until killed; their PIDs once all are ready."""
    pids = []
    for _ in range(PROCESSES):
        ready_r, ready_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(ready_r)
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                top = min(hard, EACH + 16)
                resource.setrlimit(resource.RLIMIT_NOFILE, (top, hard))
                # The pipe to the parent above all that follows.
                os.dup2(ready_w, top - 1)
                ready_w = top - 1
                # Nothing of the parent's, the line least of all: a
                # stranger that held it would be its holder.
                os.closerange(3, top - 1)
                null = os.open("/dev/null", os.O_RDONLY)
                for fd in range(null + 1, min(null + EACH, top - 1)):
                    os.dup2(null, fd)
                os.setgroups([])
                os.setresgid(NOBODY, NOBODY, NOBODY)
                os.setresuid(NOBODY, NOBODY, NOBODY)
                os.write(ready_w, b"x")
                while True:
                    time.sleep(3600)
            except BaseException as error:  # noqa: B902 the child must never return
                print(f"descriptors: stranger: {error}", file=sys.stderr)
            finally:
                os._exit(1)
        os.close(ready_w)
        if os.read(ready_r, 1) != b"x":
            sys.exit("descriptors: a stranger process failed to start")
        os.close(ready_r)
        pids.append(pid)
    return pids


def held_descriptors(pids):
    return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)


def timed(argv):
    started = time.monotonic()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60, check=False)
    return (time.monotonic() - started) * 1000


def measure(mirolet, runs, node, label, results, before_each=lambda: None):
    run_times = []
    hung = 0
    for _ in range(runs):
        before_each()
        took, _printed = time_to_line_2([mirolet, node, "F"])
        if took is None:
            hung += 1
        else:
            run_times.append(took)
    results[label] = {
        "run to line 2": run_times,
        "--check": [timed([mirolet, "--check", node]) for _ in range(max(1, runs // 4))],
        "--list": [timed([mirolet, "--list"]) for _ in range(max(1, runs // 4))],
    }
    return hung


def main():
    if os.geteuid() != 0:
        print("descriptors: skipped, needs root (a private mount namespace)")
        return 0
    mirolet = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    private_view()
    line = DrainedLine()
    lock = os.path.join("/run/lock", lock_name(line.path))
    results = {}
    hung = measure(mirolet, runs, line.path, "no stranger", results)
    pids = crowd()
    try:
        held = held_descriptors(pids)

        # Planted again before each run: a run takes the name of a
        # stranger's file over (and removes its own at the close).
        def plant():
            with open(lock, "w") as f:
                f.write(f"{pids[-1]:10d}\n")
            os.chown(lock, NOBODY, NOBODY)

        plant()
        hung += measure(mirolet, runs, line.path, "a million stranger descriptors", results,
                        plant)
        replaced = not os.path.exists(lock)
    finally:
        for pid in pids:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        line.close()
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"{PROCESSES} processes of nobody's holding {held:,} descriptors in all, and "
          f"a file of nobody's under {lock_name(line.path)} naming the last of them; "
          f"{runs} runs each; load average after: {load}")
    print(f"| command | stranger | {HEADER[2:]}")
    print("|---|---|---:|---:|---:|---:|---:|")
    for label, commands in results.items():
        for command, values in commands.items():
            cells = " | ".join(f"{v:.1f} ms" for v in row(values))
            print(f"| {command} | {label} | {cells} |")
    gap = median(results["a million stranger descriptors"]["run to line 2"]) - median(
        results["no stranger"]["run to line 2"])
    verdicts = [(f"a run within {TARGET_MS:.0f} ms of one without the stranger",
                 gap <= TARGET_MS, f"median {gap:+.1f} ms"),
                ("no run failed to reach line 2", hung == 0, f"{hung} did not"),
                ("the stranger's file taken over and gone after the runs", replaced,
                 "gone" if replaced else "still there")]
    print("\ntargets:")
    for what, met, detail in verdicts:
        print(f"  {'met' if met else 'MISSED'}: {what} ({detail})")
    return 0 if all(met for _, met, _ in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
