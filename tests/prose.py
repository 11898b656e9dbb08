"""Documentation that tests read as input (the README's systemd recipe,
the packaging guide's table of test dependencies), read one way: a section
is the lines under a heading, up to the next heading of the same or a
higher level, and a line inside a fenced block is never a heading, so a
guide may gain subsections, and a shell comment in a block may begin with
#, without cutting a section short.
"""
import re

_FENCE = re.compile(r"^ *```(\S*)\s*$")
_HEADING = re.compile(r"^(#{1,6}) +(.*?) *#* *$")


def fence(line):
    """The info string of a fence line ("" for a bare fence), or None."""
    m = _FENCE.match(line)
    return m.group(1) if m else None


def section(text, heading):
    """The lines under the heading, without it; LookupError if no heading
    of that text is there."""
    level = None
    out = []
    fenced = False
    for line in text.splitlines():
        m = None if fenced else _HEADING.match(line)
        if fence(line) is not None:
            fenced = not fenced
        if level is None:
            if m and m.group(2) == heading:
                level = len(m.group(1))
            continue
        if m and len(m.group(1)) <= level:
            break
        out.append(line)
    if level is None:
        raise LookupError(f"no heading \"{heading}\"")
    return out
