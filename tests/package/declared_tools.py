"""A recipe's test step, run with only the programs its declared
dependencies give.

No Fedora, Arch or Alpine build root can be made here, so each declared
package stands in as the Debian package the README's "Test dependencies"
table names for it, together with what that distribution's build root
always holds (the table's "(base)" rows). Those Debian packages and
everything they depend on give the programs; nothing else is left in
/usr/bin and /usr/sbin, in a mount namespace of the step's own, so that a
test that calls /usr/bin/python3 by its full path finds it missing too.

  declared_tools.py check README KIND DECLARED...
      the table's rows for KIND (rpm, arch, alpine) name exactly the
      recipe's declared packages, each with a Debian package installed here
  declared_tools.py run README KIND DECLARED... -- COMMAND...
      as check, then COMMAND in the namespace, PATH=/usr/bin:/usr/sbin
Must run as root (it mounts).
"""
import os
import re
import subprocess
import sys
import tempfile

BIN_DIRS = ("/usr/bin", "/usr/sbin")


def table(readme, kind):
    """{declared package: [debian tokens]} for KIND, "(base)" included."""
    with open(readme) as f:
        text = f.read()
    section = text.split("\n### Test dependencies\n", 1)[1].split("\n#", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip().strip("`") for c in line.strip().strip("|").split("|")]
        if len(cells) != 4 or cells[0] != kind:
            continue
        debian = [t.strip("`") for t in cells[2].replace(",", " ").split()]
        rows.setdefault(cells[1], []).extend(t for t in debian if t != "-")
    return rows


def installed_packages():
    """{name: (depends, provides)} of the packages installed here."""
    packages, provides = {}, {}
    with open("/var/lib/dpkg/status") as f:
        for stanza in f.read().split("\n\n"):
            fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*(?:\n .*)*)", stanza, re.M))
            if "install ok installed" not in fields.get("Status", ""):
                continue
            name = fields["Package"]
            depends = ", ".join(v for k, v in fields.items() if k in ("Depends", "Pre-Depends"))
            packages[name] = depends
            for p in fields.get("Provides", "").split(","):
                p = re.sub(r"\(.*\)", "", p).strip()
                if p:
                    provides.setdefault(p, name)
    return packages, provides


def closure(roots, packages, provides):
    """The installed packages ROOTS need, through Depends and Pre-Depends,
    an alternative taken as the first one installed."""
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for clause in packages[name].split(","):
            for choice in clause.split("|"):
                dep = re.sub(r"\(.*\)|\[.*\]|:\S+", "", choice).strip()
                dep = dep if dep in packages else provides.get(dep)
                if dep:
                    todo.append(dep)
                    break
    return seen


def programs(debian_packages):
    """{name in /usr/bin or /usr/sbin: (bin dir, real path)} of the packages'
    own files, with the alternatives that lead to one of them."""
    listed = subprocess.run(["dpkg-query", "-L", *sorted(debian_packages)],
                            capture_output=True, text=True, check=True).stdout
    found = {}
    for path in listed.splitlines():
        # Debian's database still names usrmerged files by /bin and /sbin.
        path = re.sub(r"^/(s?bin)/", r"/usr/\1/", path)
        directory, name = os.path.split(path)
        if directory in BIN_DIRS and os.path.lexists(path) and not os.path.isdir(path):
            found[name] = (directory, path)
    for directory in BIN_DIRS:
        for name in os.listdir(directory):
            path = os.path.join(directory, name)
            if name not in found and os.path.islink(path) and \
                    os.readlink(path).startswith("/etc/alternatives/"):
                target = os.path.realpath(path)
                if os.path.basename(target) in found and \
                        found[os.path.basename(target)][1] == target:
                    found[name] = (directory, path)
    return found


def resolve(readme, kind, declared):
    """The programs of KIND's declared packages and base, or a list of what
    is wrong with the table."""
    rows = table(readme, kind)
    errors = []
    listed = set(rows) - {"(base)"}
    for name in sorted(set(declared) - listed):
        errors.append(f"{kind} declares {name}, which the README's table does not list")
    for name in sorted(listed - set(declared)):
        errors.append(f"the README's table lists {name} for {kind}, which it does not declare")
    if "(base)" not in rows:
        errors.append(f"the README's table has no (base) row for {kind}")
    packages, provides = installed_packages()
    roots, links = set(), {}
    for name in ["(base)", *sorted(set(declared) & listed)]:
        for token in rows.get(name, []):
            if "=" in token:
                link, target = token.split("=", 1)
                links[link] = target
            elif token in packages:
                roots.add(token)
            else:
                errors.append(f"{kind} {name}: the Debian package {token} is not installed")
    if errors:
        return None, errors
    found = programs(closure(roots, packages, provides))
    # A program the distribution gives under another name: sh as bash, or
    # busybox's applets as the core tools where busybox is the base.
    for link, target in links.items():
        if target not in found:
            errors.append(f"{kind}: {link}={target}, but nothing gives {target}")
        elif link == "*":
            applets = subprocess.run([found[target][1], "--list"], capture_output=True,
                                     text=True, check=True).stdout.split()
            for applet in applets:
                found[applet] = ("/usr/bin", found[target][1])
        else:
            found[link] = ("/usr/bin", found[target][1])
    return found, errors


def run(found, command):
    """COMMAND in a mount namespace whose /usr/bin and /usr/sbin hold only
    FOUND (the file itself bound where it is a file, so that a program that
    finds its own files from where it lies still does)."""
    script = ["set -e"]
    hidden = tempfile.mkdtemp(prefix="declared-")
    for directory in BIN_DIRS:
        real = hidden + directory
        script += [f"mkdir -p {real}", f"mount --bind {directory} {real}"]
    mount, ln, touch = (f"{hidden}/usr/bin/{p}" for p in ("mount", "ln", "touch"))
    script += [f"{mount} -t tmpfs -o mode=755 declared {d}" for d in BIN_DIRS]
    for name, (directory, path) in sorted(found.items()):
        real = hidden + path
        place = os.path.join(directory, name)
        if os.path.islink(path) and os.path.dirname(path) == directory and os.path.basename(path) == name:
            script.append(f"{ln} -s '{os.readlink(path)}' '{place}'")
        else:
            script += [f"{touch} '{place}'", f"{mount} --bind '{real}' '{place}'"]
    # Nothing of the real directories stays reachable from the step.
    script += [f"{hidden}/usr/bin/umount -l {hidden}/usr/bin {hidden}/usr/sbin"]
    script.append('exec "$@"')
    env = {"PATH": "/usr/bin:/usr/sbin", "HOME": os.environ.get("HOME", "/root"),
           "LANG": "C.UTF-8"}
    if "JOBS" in os.environ:
        env["JOBS"] = os.environ["JOBS"]
    try:
        return subprocess.run(["/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                               "/bin/sh", "-c", "\n".join(script), "sh", *command],
                              env=env).returncode
    finally:
        for directory in BIN_DIRS:
            os.rmdir(hidden + directory)
        os.rmdir(hidden + "/usr")
        os.rmdir(hidden)


def main():
    action, readme, kind = sys.argv[1:4]
    rest = sys.argv[4:]
    command = []
    if "--" in rest:
        at = rest.index("--")
        rest, command = rest[:at], rest[at + 1:]
    found, errors = resolve(readme, kind, rest)
    for error in errors:
        print(error)
    if errors:
        return 1
    if action == "check":
        print(f"  {kind}: {len(found)} programs: {' '.join(sorted(found))}")
        return 0
    return run(found, command)


if __name__ == "__main__":
    sys.exit(main())
