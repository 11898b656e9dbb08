"""Measures mirolet against what a user would reach for instead, side by
side, against one pseudo-terminal whose far side is kept drained.

usage: bench.py STATIC_BINARY DEFAULT_BINARY [RUNS [BASELINE_BINARY]]

Peak RSS is also taken as the median of 15 runs of the static release, for
a run, for --version and for the floor: a C program that only returns 0,
linked static-pie as the release is. The run's median must be at or below
1 MiB.

With a baseline (an earlier static release of mirolet), the static build
must also stay within 2 ms of the baseline's time above the one-second wait,
and within 1.5 MiB of its peak RSS: what a change may cost a run.
"""
import json
import os
import pty
import re
import select
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
OVERHEAD_TARGET_MS = 2.0
RSS_TARGET_KIB = 1.5 * 1024
MEDIAN_RSS_TARGET_KIB = 1024
MEDIAN_RSS_RUNS = 15
# Against a baseline build: the most a change may add.
BASELINE_OVERHEAD_MS = 2.0
BASELINE_RSS_KIB = 1.5 * 1024


class DrainedLine:
    """A pty pair whose master is read continuously, as a controller would."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        self.received = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._drain, daemon=True)
        self._thread.start()

    def _drain(self):
        while not self._stop.is_set():
            if select.select([self.master], [], [], 0.05)[0]:
                try:
                    self.received += len(os.read(self.master, 4096))
                except OSError:
                    return

    def close(self):
        """Stops draining, takes what is still in flight, and gives the
        total number of bytes received."""
        self._stop.set()
        self._thread.join()
        while select.select([self.master], [], [], 0.3)[0]:
            self.received += len(os.read(self.master, 4096))
        os.close(self.master)
        os.close(self.slave)
        return self.received


def peak_rss(argv, runs):
    """Largest peak resident set (KiB) over runs, from GNU time. CPU time
    comes from hyperfine, over more runs."""
    rss = []
    for _ in range(runs):
        with tempfile.NamedTemporaryFile("r") as report:
            subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M"] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            rss.append(int(report.read()))
    return max(rss)


def median_peak(argv, runs):
    """Median peak resident set (KiB) and median minor page faults over
    runs, from GNU time: the run's figure, not its worst."""
    rss, faults = [], []
    for _ in range(runs):
        with tempfile.NamedTemporaryFile("r") as report:
            subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M %R"] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            kib, minor = report.read().split()
            rss.append(int(kib))
            faults.append(int(minor))
    return statistics.median(rss), statistics.median(faults)


def build_floor(directory):
    """The least a static-pie program costs: one that only returns 0, built
    by the C compiler as the release is linked."""
    source = os.path.join(directory, "floor.c")
    binary = os.path.join(directory, "floor")
    with open(source, "w") as f:
        f.write("int main(void) { return 0; }\n")
    subprocess.run([shutil.which("cc") or "gcc", "-Os", "-fPIE", "-static-pie", "-s", source,
                    "-o", binary], check=True)
    return binary


def open_times(binary, device, runs):
    times = []
    for _ in range(runs):
        out = subprocess.run([binary, device, "F"], capture_output=True, text=True,
                             check=True).stdout
        times.append(int(re.search(r"took (-?\d+) ms", out).group(1)))
    return times


def main() -> int:
    static, default = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    baseline = sys.argv[4] if len(sys.argv) > 4 else None
    line = DrainedLine()
    dev = line.path
    commands = [
        ("mirolet (static release)", [static, dev, "F"]),
        ("mirolet (default build)", [default, dev, "F"]),
    ] + ([("mirolet (baseline)", [baseline, dev, "F"])] if baseline else []) + [
        ("stty + printf (sh)", [os.path.join(HERE, "stty_printf.sh"), dev, "F"]),
        ("python3-serial", ["/usr/bin/python3", os.path.join(HERE, "pyserial_send.py"), dev, "F"]),
        ("sleep 1 (floor)", [shutil.which("sleep"), "1"]),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        export = os.path.join(tmp, "hyperfine.json")
        hyperfine = ["hyperfine", "--shell=none", "--warmup", "1", "--runs", str(runs),
                     "--export-json", export, "--style", "basic"]
        for name, argv in commands:
            # --shell=none splits the command the way a shell would: quoting
            # keeps a checkout path with blanks in one piece.
            hyperfine += ["--command-name", name, shlex.join(argv)]
        subprocess.run(hyperfine, check=True, stdout=subprocess.DEVNULL)
        with open(export) as f:
            timings = {r["command"]: r for r in json.load(f)["results"]}

    rows = {}
    for name, argv in commands:
        result = timings[name]
        rows[name] = dict(median_ms=result["median"] * 1000, rss_kib=peak_rss(argv, 3),
                          cpu_ms=(result["user"] + result["system"]) * 1000)
    floor = rows["sleep 1 (floor)"]["median_ms"]
    opens = open_times(static, dev, 5)
    with tempfile.TemporaryDirectory() as tmp:
        floor_binary = build_floor(tmp)
        memory = [
            ("mirolet DEVICE F (static release)", median_peak([static, dev, "F"], MEDIAN_RSS_RUNS)),
            ("mirolet --version (static release)",
             median_peak([static, "--version"], MEDIAN_RSS_RUNS)),
            ("C program returning 0, static-pie (floor)",
             median_peak([floor_binary], MEDIAN_RSS_RUNS)),
        ]
    received = line.close()

    print(f"{runs} runs each (hyperfine, after one warm-up), one drained pseudo-terminal;"
          f" peak RSS: largest of 3 runs under /usr/bin/time.")
    print(f"CPU: {os.cpu_count()} cores, {platform_line()}\n")
    print("| command | median wall | overhead above sleep 1 | above 1000 ms | peak RSS |"
          " user+sys CPU |")
    print("|---|---:|---:|---:|---:|---:|")
    for name, _ in commands:
        r = rows[name]
        print(f"| {name} | {r['median_ms']:.1f} ms | {r['median_ms'] - floor:+.1f} ms |"
              f" {r['median_ms'] - 1000:+.1f} ms |"
              f" {r['rss_kib'] / 1024:.2f} MiB | {r['cpu_ms']:.2f} ms |")
    print(f"\nmedian of {MEDIAN_RSS_RUNS} runs under /usr/bin/time:\n")
    print("| command | median peak RSS | median minor page faults |")
    print("|---|---:|---:|")
    for name, (kib, faults) in memory:
        print(f"| {name} | {kib:.0f} KiB | {faults:.0f} |")
    print(f"\nopen time printed by mirolet (static) on line 2, 5 runs: {opens} ms")
    # Every run of the four senders (warm-up included) and every open-time
    # run must have delivered its one byte, or a figure measured a failure.
    senders = 5 if baseline else 4
    expected = senders * (runs + 1) + senders * 3 + 5 + MEDIAN_RSS_RUNS
    print(f"bytes received on the far side: {received} (expected {expected})")

    ours = rows["mirolet (static release)"]
    overhead = ours["median_ms"] - floor
    verdicts = [
        ("every run delivered exactly its byte", received == expected,
         f"{received} of {expected}"),
        (f"overhead above sleep 1 under {OVERHEAD_TARGET_MS:.0f} ms", overhead < OVERHEAD_TARGET_MS,
         f"{overhead:+.2f} ms"),
        ("peak RSS under 1.5 MiB", ours["rss_kib"] < RSS_TARGET_KIB,
         f"{ours['rss_kib'] / 1024:.2f} MiB"),
        (f"median peak RSS at or below {MEDIAN_RSS_TARGET_KIB // 1024} MiB",
         memory[0][1][0] <= MEDIAN_RSS_TARGET_KIB,
         f"{memory[0][1][0]:.0f} KiB; --version {memory[1][1][0]:.0f} KiB,"
         f" floor {memory[2][1][0]:.0f} KiB"),
    ]
    if baseline:
        base = rows["mirolet (baseline)"]
        added = ours["median_ms"] - base["median_ms"]
        added_rss = ours["rss_kib"] - base["rss_kib"]
        verdicts.append((f"within {BASELINE_OVERHEAD_MS:.0f} ms of the baseline above sleep 1",
                         added <= BASELINE_OVERHEAD_MS,
                         f"{overhead:+.2f} vs {base['median_ms'] - floor:+.2f} ms, "
                         f"{added:+.2f} ms"))
        verdicts.append(("peak RSS within 1.5 MiB of the baseline",
                         added_rss <= BASELINE_RSS_KIB,
                         f"{ours['rss_kib'] / 1024:.2f} vs {base['rss_kib'] / 1024:.2f} MiB, "
                         f"{added_rss / 1024:+.2f} MiB"))
    for name in ("stty + printf (sh)", "python3-serial"):
        other = rows[name]
        verdicts.append((f"lower overhead than {name}", ours["median_ms"] < other["median_ms"],
                         f"{overhead:+.2f} vs {other['median_ms'] - floor:+.2f} ms"))
        verdicts.append((f"lower peak RSS than {name}", ours["rss_kib"] < other["rss_kib"],
                         f"{ours['rss_kib'] / 1024:.2f} vs {other['rss_kib'] / 1024:.2f} MiB"))
    print("\ntargets for the static release build:")
    for what, met, detail in verdicts:
        print(f"  {'met' if met else 'MISSED'}: {what} ({detail})")
    return 0 if all(met for _, met, _ in verdicts) else 1


def platform_line():
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    return f"{model}, Linux {os.uname().release}"


if __name__ == "__main__":
    sys.exit(main())
