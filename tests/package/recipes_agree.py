"""The manual page's EXAMPLES give the systemd recipe of the README's
"Run it from systemd" step for step: the same commands in the same order,
as the rendered page shows them, in one block or several with words
between them, but with no other command among them.

usage: recipes_agree.py README MANUAL_PAGE
"""
import os
import re
import subprocess
import sys

# The systemd boot's reader of the same recipe, so that both take the same
# steps from the README.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import recipe  # noqa: E402


def readme_commands(path):
    with open(path) as f:
        return recipe.commands(f.read())


def manual_lines(path):
    # Wide enough that no command wraps.
    page = subprocess.run(["man", "-l", path], capture_output=True, text=True, check=True,
                          env=dict(os.environ, MANWIDTH="200")).stdout
    examples = page.split("\nEXAMPLES\n", 1)[1].split("\nCOPYRIGHT\n", 1)[0]
    return [line.strip() for line in examples.splitlines()]


# A line of the page that is a command, as the recipe's are.
COMMAND = re.compile(r"^(sudo|sudoedit|ls|journalctl|systemctl|udevadm)\s")


def main():
    try:
        want = readme_commands(sys.argv[1])
    except LookupError as e:
        print(f"the README gives no systemd recipe: {e}")
        return 1
    lines = manual_lines(sys.argv[2])
    if not want or want[0] not in lines:
        print(f"the manual page lacks the recipe's first step {want[:1]}")
        return 1
    start = lines.index(want[0])
    got = [l for l in lines[start:] if COMMAND.match(l)][:len(want)]
    if got != want:
        for n, (w, g) in enumerate(zip(want, got)):
            if w != g:
                print(f"step {n + 1}: README {w!r}, manual page {g!r}")
                break
        else:
            print(f"README has {len(want)} steps, the manual page {len(got)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
