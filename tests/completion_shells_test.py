#!/usr/bin/env python3
"""The zsh and fish completions in the real shells, against a stand-in
mirolet whose --list gives a known set of devices.

  completion_shells_test.py zsh _mirolet
  completion_shells_test.py fish mirolet.fish
  completion_shells_test.py options MIROLET BASH_FILE ZSH_FILE FISH_FILE

zsh runs interactive on a pseudo-terminal: the test types a line, presses
Tab, then a key bound to a widget that saves the line, and reads the offers
zsh listed (or, where there was one, what it put on the line). fish answers
`complete -C LINE`. Each shell finds its file where it looks for completions
of its own accord: zsh on $fpath through compinit, fish in
vendor_completions.d under $XDG_DATA_DIRS. "options" checks that every
option the tool's --help names is offered by bash, zsh and fish alike.
"""
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import fcntl

# A hang fails with the case's name after this; an answer takes milliseconds.
STEP_TIMEOUT_S = 20

BY_ID = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"
ALL = [BY_ID, "/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0"]
LISTING = (
    "/dev/ttyACM0\tttyACM0\tcdc_acm\t2e8a:000a\tRaspberry Pi\tPico\tE661\n"
    "/dev/ttyS0\tttyS0\tserial\t16550A\n"
    f"{BY_ID}\tttyUSB0\tftdi_sio\t0403:6001\tFTDI\tFT232R USB UART\tA1B2C3\n")
OPTIONS = ["-w", "--wait", "--byte", "-l", "--list", "-c", "--check", "--json", "-h",
           "--help", "--version", "--"]

# The line before the cursor, and what is offered for its last word: the
# devices in their order (stable names first), options in any order. Where
# zsh's _arguments leaves out options that cannot follow those given, its
# own offers are in the third column.
CASES = [
    ("mirolet ", ALL),
    ("mirolet /dev/tty", ALL[1:]),
    ("mirolet /dev/serial/", [BY_ID]),
    ("mirolet -- ", ALL),
    ("mirolet -", OPTIONS),
    ("mirolet --", [o for o in OPTIONS if o.startswith("--")]),
    ("mirolet --ch", ["--check"]),
    ("mirolet --check ", ALL),
    ("mirolet --json -c /dev/ttyS", ["/dev/ttyS0"]),
    ("mirolet --check /dev/ttyS0 ", []),
    ("mirolet --w", ["--wait"]),
    ("mirolet --wait ", []),
    ("mirolet -w 5 ", ALL),
    ("mirolet -w 5 --", [o for o in OPTIONS if o.startswith("--")],
     ["--", "--byte", "--json"]),
    ("mirolet --wait 5 -- ", ALL),
    ("mirolet -w 5 /dev/ttyS0 ", []),
    ("mirolet --byte ", []),
    ("mirolet --byte 0 ", ALL),
    ("mirolet --byte=0x7f /dev/ttyA", ["/dev/ttyACM0"]),
    ("mirolet --byte 0 -w 5 -- /dev/ttyS", ["/dev/ttyS0"]),
    ("mirolet --byte 0 /dev/ttyS0 ", []),
    ("mirolet -- -", []),
    ("mirolet --l", ["--list"]),
    ("mirolet --list ", []),
    ("mirolet /dev/ttyS0 ", []),
    ("mirolet -- /dev/ttyS0 ", []),
    ("mirolet --help ", []),
    ("mirolet {work}/fan", ["{work}/fan-symlink"]),
]


def fixture():
    """A scratch directory with the stand-in mirolet on PATH, and a file
    for the fall-back to file names."""
    work = tempfile.mkdtemp(prefix="completion-")
    tool = os.path.join(work, "bin", "mirolet")
    os.makedirs(os.path.dirname(tool))
    with open(os.path.join(work, "listing"), "w") as f:
        f.write(LISTING)
    with open(tool, "w") as f:
        f.write(f"#!/bin/sh\n[ \"$1\" = --list ] || exit 2\nexec cat {work}/listing\n")
    os.chmod(tool, 0o755)
    open(os.path.join(work, "fan-symlink"), "w").close()
    env = {"PATH": f"{work}/bin:/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8",
           "XDG_CONFIG_HOME": f"{work}/config", "XDG_DATA_HOME": f"{work}/data",
           "XDG_CACHE_HOME": f"{work}/cache", "XDG_RUNTIME_DIR": work}
    got = subprocess.run(["mirolet", "--list"], env=env, capture_output=True, text=True,
                         timeout=STEP_TIMEOUT_S)
    assert got.stdout == LISTING, f"the stand-in lists {got.stdout!r}"
    return work, env


class Zsh:
    """An interactive zsh on a pseudo-terminal, with compinit and the
    completion on $fpath. offers(line) types the line and Tab."""

    def __init__(self, completion, work, env):
        functions = os.path.join(work, "zsh-functions")
        os.makedirs(functions)
        shutil.copy(completion, os.path.join(functions, "_mirolet"))
        self.saved = os.path.join(work, "zsh-line")
        with open(os.path.join(work, ".zshrc"), "w") as f:
            f.write(f"""fpath=({functions} $fpath)
autoload -Uz compinit && compinit -u -D
PS1='%% '
# Offers are listed also when a common prefix could be inserted first.
setopt no_list_ambiguous no_beep
integer mirolet_step
mirolet_save() {{
  print -r -- "$BUFFER" >{self.saved}
  zle -M "@@ saved $((++mirolet_step))"
  BUFFER=
}}
zle -N mirolet_save
bindkey '^T' mirolet_save
""")
        self.step = 0
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve("/usr/bin/zsh", ["zsh", "-i"], dict(env, ZDOTDIR=work, TERM="dumb"))
        # Wide and tall enough that no offer wraps and zsh never asks
        # whether to show them all.
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 200, 250, 0, 0))
        self.read_until(b"% ", "zsh's first prompt")

    def read_until(self, marker, what):
        got = b""
        while marker not in got:
            ready, _, _ = select.select([self.fd], [], [], STEP_TIMEOUT_S)
            if not ready:
                raise TimeoutError(f"no {what} after {STEP_TIMEOUT_S} s; zsh said {got!r}")
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise EOFError(f"zsh ended before {what}: {got!r}")
            got += chunk
        return got

    def offers(self, line):
        self.step += 1
        os.write(self.fd, line.encode() + b"\t\x14")
        out = self.read_until(f"@@ saved {self.step}".encode(), f"answer to {line!r}<Tab>")
        with open(self.saved) as f:
            after = f.read().rstrip("\n")
        listed = []
        rows = out.decode(errors="replace").replace("\a", "").split("\n")
        # What the last step left unread (its prompt), then the line as
        # typed and completed; then the listing (each offer, options of the
        # same meaning side by side, before " -- " and its description),
        # the line again, the message.
        typed = next((n for n, row in enumerate(rows) if line.rstrip() in row), None)
        if typed is None:
            raise RuntimeError(f"zsh never showed the line typed: {out!r}")
        for row in rows[typed + 1:]:
            row = row.strip("\r")
            if row.startswith("% ") or row.startswith("@@ saved"):
                break
            listed += row.split(" -- ")[0].split()
        if listed:
            return listed
        if after == line:
            return []
        # One offer, put on the line: the word it completed, without what
        # zsh adds after it (a space, or "=" for --check=DEVICE).
        word = after[len(line) - len(line.split(" ")[-1]):]
        return [word.rstrip(" ").rstrip("=")]

    def close(self):
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


class Fish:
    """fish's own answer, `complete -C LINE`, with the completion found in
    vendor_completions.d as an installed package's is."""

    def __init__(self, completion, work, env):
        vendor = os.path.join(work, "share", "fish", "vendor_completions.d")
        os.makedirs(vendor)
        shutil.copy(completion, os.path.join(vendor, "mirolet.fish"))
        self.env = dict(env, XDG_DATA_DIRS=f"{work}/share:/usr/share")
        self.work = work

    def offers(self, line):
        got = subprocess.run(["fish", "-c", "complete -C $argv[1]", line], env=self.env,
                             cwd=self.work, capture_output=True, text=True,
                             timeout=STEP_TIMEOUT_S)
        if got.returncode != 0 or got.stderr:
            raise RuntimeError(f"fish exit {got.returncode}: {got.stderr.strip()}")
        return [row.split("\t")[0] for row in got.stdout.splitlines()]

    def close(self):
        pass


def bash_offers(completion, line, env):
    """bash's answer, as bash-completion asks it: the completion function
    with the words of the line."""
    script = ('source "$1"; read -ra COMP_WORDS <<<"$2"; [[ $2 == *" " ]] && COMP_WORDS+=("");'
              ' COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _mirolet; printf "%s\\n" "${COMPREPLY[@]}"')
    got = subprocess.run(["bash", "-c", script, "bash", completion, line], env=env,
                         capture_output=True, text=True, timeout=STEP_TIMEOUT_S)
    return [row for row in got.stdout.splitlines() if row]


def shell(name, completion, work, env):
    return {"zsh": Zsh, "fish": Fish}[name](completion, work, env)


def run_cases(name, completion):
    work, env = fixture()
    failures = 0
    sh = shell(name, completion, work, env)
    try:
        for case in CASES:
            line, want = case[0].format(work=work), [w.format(work=work) for w in case[1]]
            if name == "zsh" and len(case) > 2:
                want = case[2]
            try:
                got = sh.offers(line)
            except (TimeoutError, EOFError, RuntimeError) as e:
                print(f"FAIL: {line}<TAB>: {e}")
                failures += 1
                continue
            # Devices in order, options as a set.
            same = got == want if want[:1] and want[0].startswith("/") else \
                sorted(got) == sorted(want)
            if same:
                print(f"ok: {line}<TAB> -> {' '.join(got) or '(nothing)'}")
            else:
                print(f"FAIL: {line}<TAB>\n  want: {want}\n  got:  {got}")
                failures += 1
    finally:
        sh.close()
        shutil.rmtree(work, ignore_errors=True)
    print(f"all {name} completion cases passed" if not failures else
          f"{failures} {name} completion case(s) failed")
    return 1 if failures else 0


def help_options(tool):
    """The options that the tool's --help names: each line of the option
    table begins with them ("  -w, --wait SECONDS", "      --json").
    "--" ends the options and is no option of its own."""
    emulator = os.environ.get("MIROLET_EMULATOR", "").split()
    got = subprocess.run(emulator + [tool, "--help"], capture_output=True, text=True,
                         timeout=STEP_TIMEOUT_S)
    if got.returncode != 0:
        raise RuntimeError(f"{tool} --help exit {got.returncode}")
    options = []
    for row in got.stdout.splitlines():
        m = re.match(r"^ {2,}((?:-[A-Za-z0-9], )?--[a-z][a-z-]*)\b", row)
        if m:
            options += [o.strip() for o in m.group(1).split(",")]
    return options


def run_options(tool, bash, zsh, fish):
    options = help_options(tool)
    # A help the pattern reads nothing from must not pass for one whose
    # options are all offered.
    if len(options) < 2 or "--help" not in options:
        print(f"FAIL: read {options} from {tool} --help")
        return 1
    print(f"{tool} --help names {' '.join(options)}")
    work, env = fixture()
    failures = 0
    try:
        offered = {"bash": bash_offers(bash, "mirolet -", env)}
        for name, completion in (("zsh", zsh), ("fish", fish)):
            sh = shell(name, completion, work, env)
            try:
                offered[name] = sh.offers("mirolet -")
            finally:
                sh.close()
        for name, got in offered.items():
            missing = [o for o in options if o not in got]
            if missing:
                print(f"FAIL: {name} does not offer {' '.join(missing)} for mirolet -<TAB>"
                      f" (offers {' '.join(got)})")
                failures += 1
            else:
                print(f"ok: {name} offers every option of --help")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("zsh", "fish"):
        if not shutil.which(sys.argv[1]):
            print(f"{sys.argv[1]} is not installed (Debian: apt-get install {sys.argv[1]})")
            return 77
        return run_cases(sys.argv[1], os.path.abspath(sys.argv[2]))
    if len(sys.argv) == 6 and sys.argv[1] == "options":
        for needed in ("zsh", "fish"):
            if not shutil.which(needed):
                print(f"{needed} is not installed (Debian: apt-get install {needed})")
                return 77
        return run_options(*[os.path.abspath(a) for a in sys.argv[2:]])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
