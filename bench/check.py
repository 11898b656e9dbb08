"""Times mirolet --check on a machine with many processes: at least
COUNT of them (default 2,000) are made to exist, each holding a few
descriptors as real ones do (a pipe, /dev/null), and one of them holds the
examined line, so that every /proc/PID/fd and /proc/PID/stat is read and
one holder is found. The figure to meet: under 200 ms. Then the same with
every one of them holding the line, the worst case, for the record.

usage: check.py BINARY [COUNT] [RUNS]
"""
import os
import pty
import resource
import signal
import statistics
import subprocess
import sys
import time

TARGET_MS = 200.0


def spawn(count, line, holders):
    """count children, each pausing with a pipe and /dev/null open, the
    first holders of them with the line open too."""
    pids = []
    for number in range(count):
        pid = os.fork()
        if pid == 0:
            try:
                os.pipe()
                os.open("/dev/null", os.O_RDONLY)
                if number < holders:
                    os.open(line, os.O_RDONLY | os.O_NOCTTY)
                signal.pause()
            finally:
                os._exit(0)
        pids.append(pid)
    return pids


def measure(binary, count, runs, holders):
    master, slave = pty.openpty()
    line = os.ttyname(slave)
    os.close(slave)
    present = sum(1 for entry in os.listdir("/proc") if entry.isdigit())
    children = spawn(max(0, count - present), line, holders)
    try:
        processes = sum(1 for entry in os.listdir("/proc") if entry.isdigit())
        times = []
        cpu = []
        for _ in range(runs):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            started = time.perf_counter()
            done = subprocess.run([binary, "--check", line],
                                  stdout=subprocess.PIPE, check=False)
            times.append((time.perf_counter() - started) * 1000)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu.append((after.ru_utime - before.ru_utime + after.ru_stime -
                        before.ru_stime) * 1000)
            if done.returncode != 1:
                sys.exit(f"--check gave {done.returncode}, not 1 (held line)")
        findings = done.stdout.decode().count("\n")
        median = statistics.median(times)
        print(f"mirolet --check {line}: {processes} processes, "
              f"{'all' if holders > 1 else 'one'} holding it, "
              f"{findings} lines of findings, {runs} runs")
        print(f"  median {median:.1f} ms, min {min(times):.1f} ms, "
              f"max {max(times):.1f} ms; CPU time (user and system) "
              f"median {statistics.median(cpu):.1f} ms")
        return median
    finally:
        for pid in children:
            os.kill(pid, signal.SIGKILL)
        for pid in children:
            os.waitpid(pid, 0)
        os.close(master)


def main():
    binary = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    median = measure(binary, count, runs, 1)
    print(f"  {'meets' if median < TARGET_MS else 'MISSES'} the target "
          f"(median under {TARGET_MS:.0f} ms)")
    measure(binary, count, runs, count)


if __name__ == "__main__":
    main()
