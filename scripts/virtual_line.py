"""Run mirolet against a pseudo-terminal pair and show the far side.

usage: virtual_line.py MIROLET DATA
"""
import os
import pty
import select
import subprocess
import sys


def main() -> int:
    binary, data = sys.argv[1], sys.argv[2]
    master, slave = pty.openpty()
    device = os.ttyname(slave)
    print(f"virtual serial line: {device}")
    print(f"$ mirolet {device} {data}", flush=True)
    run = subprocess.run([binary, device, data], check=False)
    print(f"exit status: {run.returncode}")

    received = b""
    while select.select([master], [], [], 0.2)[0]:
        chunk = os.read(master, 256)
        if not chunk:
            break
        received += chunk
    print("far side received:", " ".join(f"0x{b:02x}" for b in received) or "nothing",
          f"({received!r})")
    print("line settings left on the device:", flush=True)
    subprocess.run(["stty", "-a", "-F", device], check=False)
    os.close(slave)
    os.close(master)
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
