"""The README's systemd recipe: the shell blocks under its "Run it from
systemd" heading, in order, as a user copies them. The systemd boot runs
them as written, and the package checks compare the manual page's
EXAMPLES with them, so both read them here, one way.

The section is read as tests/prose.py reads every section. A shell
block is a fence opened with ```sh (indented, as in a list item, or not)
and closed by a bare fence; its text is dedented. The same reading serves
the README of an older tree (the upgrade's 0.2.0 one, whose section is the
same heading at level 2).
"""
import os
import re
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from prose import fence, section  # noqa: E402

HEADING = "Run it from systemd"
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def shell_blocks(text, heading=HEADING):
    """Each ```sh block of the section, dedented, in order."""
    blocks = []
    block = None
    for line in section(text, heading):
        info = fence(line)
        if block is None:
            if info == "sh":
                block = []
            elif info is not None:
                block = False  # another language's block: skipped whole
            continue
        if info == "":
            if block is not False:
                blocks.append(textwrap.dedent("".join(l + "\n" for l in block)))
            block = None
            continue
        if block is not False:
            block.append(line)
    if block is not None:
        raise LookupError(f"an unclosed block under \"{heading}\"")
    if not blocks:
        raise LookupError(f"no shell block under \"{heading}\"")
    return blocks


def recipe(text=None):
    """The recipe as one shell script (this tree's README, or the text
    given)."""
    if text is None:
        with open(README) as f:
            text = f.read()
    return "".join(shell_blocks(text))


def commands(text):
    """The recipe's commands, one per line, without their comments."""
    return [re.sub(r"\s+#.*$", "", line).strip()
            for line in recipe(text).splitlines() if line.strip()]


def listing(text=None):
    """The output the recipe shows for `ls -lL /dev/fancontroller`, or None."""
    m = re.search(r"^\s*ls -lL /dev/fancontroller\s+# (.*)$", recipe(text), re.M)
    return m.group(1) if m else None


def main(argv):
    """recipe.py README: whether the README gives a recipe the systemd boot
    can run: shell blocks under the heading, and the `ls -lL` output it
    compares with the guest's."""
    with open(argv[1]) as f:
        text = f.read()
    try:
        steps = commands(text)
    except LookupError as e:
        print(f"{argv[1]}: {e}")
        return 1
    shown = listing(text)
    if not shown or not re.match(r"^c[rw-]{9}\s+\d+\s+root\s+\S+\s", shown):
        print(f"{argv[1]}: the recipe shows no `ls -lL /dev/fancontroller` output "
              f"of a root-owned character device after `# ` ({shown!r})")
        return 1
    print(f"{len(steps)} steps: " + "; ".join(steps))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
