"""Runs an installed mirolet against a pseudo-terminal pair and checks the
five lines, the exit status and the one byte on the far side.

usage: run_installed.py MIROLET
"""
import os
import pty
import select
import subprocess
import sys


def main() -> int:
    master, slave = pty.openpty()
    device = os.ttyname(slave)
    run = subprocess.run([sys.argv[1], device, "P"], capture_output=True,
                         text=True, timeout=30, check=False)
    received = b""
    while select.select([master], [], [], 0.3)[0]:
        received += os.read(master, 64)
    lines = run.stdout.splitlines()
    ok = (run.returncode == 0 and len(lines) == 5 and received == b"P"
          and lines[0] == f"mirolet :: connecting to {device} with P"
          and lines[4] == "mirolet :: sent all data in buffer and closed all streams."
          and run.stderr == "")
    if not ok:
        print(f"exit {run.returncode}, received {received!r}\n{run.stdout}{run.stderr}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
