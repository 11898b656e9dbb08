"""The Ansible role's boot (ansible_cases.sh): what the guest needs put
into its root file system, and the verdict on what it reported and on the
bytes that reached the host's end of the UART."""
import glob
import json
import os
import re
import shutil
import subprocess

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
# The byte every controller gets (the inventory's mirolet_data), and the
# one only the check-mode run with another setting names.
BYTE, OTHER = b"F", b"G"


def prepare(rootfs, lib, dist):
    """The role under lib/ansible, and the release's amd64 and arm64
    packages in /root/dist, among which the role is to pick by dpkg's
    architecture."""
    shutil.copytree(os.path.join(SOURCE, "contrib", "ansible"), os.path.join(lib, "ansible"),
                    dirs_exist_ok=True)
    packages = os.path.join(rootfs, "root", "dist")
    shutil.rmtree(packages, ignore_errors=True)
    os.makedirs(packages)
    found = [p for arch in ("amd64", "arm64")
             for p in glob.glob(os.path.join(dist, f"mirolet_*_{arch}.deb"))]
    if len(found) != 2:
        raise RuntimeError(f"the release's amd64 and arm64 packages in {dist}: {found}")
    for path in found:
        shutil.copy(path, packages)
    # A release before this one, to roll back to: the amd64 package again,
    # its version lowered.
    amd64 = next(p for p in found if p.endswith("_amd64.deb"))
    version = subprocess.run(["dpkg-deb", "-f", amd64, "Version"], capture_output=True,
                             text=True, check=True, timeout=60).stdout.strip()
    older = f"{version}~older"
    tree = os.path.join(os.path.dirname(rootfs), "older-deb")
    shutil.rmtree(tree, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-R", amd64, tree], check=True, timeout=120)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: .*$", f"Version: {older}", text, flags=re.M))
    subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree,
                    os.path.join(packages, f"mirolet_{older}_amd64.deb")],
                   check=True, capture_output=True, timeout=300)
    shutil.rmtree(tree)


def reports(lines):
    """'@@ ansible CASE KEY VALUE' lines: case -> key -> [values]."""
    got = {}
    for line in lines:
        m = re.match(r"@@ ansible (\S+) (\S+) ?(.*)$", line)
        if m:
            got.setdefault(m.group(1), {}).setdefault(m.group(2), []).append(m.group(3))
    return got


def recap(text):
    """The PLAY RECAP's counts: ok=, changed=, failed= ... as numbers."""
    return {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", text or "")}


def judge(lines, uart):
    """(case, passed, detail) for each case."""
    got = reports(lines)

    def value(case, key):
        values = got.get(case, {}).get(key, [])
        return values[0] if values else None

    def state_kept(case):
        states = (value(case, "state") or "").split()
        return len(states) == 2 and states[0] == states[1], f"state before, after: {states}"

    results = []

    def check(case, ok, detail):
        results.append((case, ok, detail))

    for case in ("fresh", "first", "second", "changed", "broken", "rollback"):
        check(f"ansible {case} ran", value(case, "exit") is not None,
              f"exit {value(case, 'exit')} after {value(case, 'seconds')} s")

    # --check on a host without the package: it says what it would do,
    # and does none of it.
    counts = recap(value("fresh", "recap"))
    kept, detail = state_kept("fresh")
    check("ansible --check, fresh host", value("fresh", "exit") == "0"
          and counts.get("changed", 0) > 0 and counts.get("failed") == 0 and kept
          and value("fresh", "sent") == "0"
          and "install_ok_installed" not in (value("fresh", "package") or ""),
          f"recap {counts}; {detail}; runs that sent {value('fresh', 'sent')}; "
          f"package {value('fresh', 'package')}")

    # The first run: the package for dpkg's architecture, the settings, the
    # name, the timer, the metrics, and the byte on the wire.
    counts = recap(value("first", "recap"))
    package = (value("first", "package") or "").split()
    check("ansible first run", value("first", "exit") == "0" and counts.get("failed") == 0
          and counts.get("changed", 0) > 0, f"exit {value('first', 'exit')}, recap {counts}")
    check("ansible first run: package by dpkg's architecture",
          package[:1] == ["amd64"] and package[2:] == ["kernel", "x86_64"],
          f"installed: {package}")
    conf = value("first", "conf") or ""
    check("ansible first run: settings", 'MIROLET_DATA="F"' in conf.split()
          and "MIROLET_METRICS_DIR=/var/lib/prometheus/node-exporter" in conf.split(),
          f"/etc/mirolet/fan-controller.conf: {conf}")
    check("ansible first run: udev match", value("first", "link") == "ttyS1",
          f"/dev/fancontroller -> {value('first', 'link')}")
    check("ansible first run: timer", value("first", "timer") == "enabled active",
          f"fan-controller@fancontroller.timer {value('first', 'timer')}")
    metrics = value("first", "metrics") or ""
    check("ansible first run: metrics", re.fullmatch(
        r'mirolet_last_attempt_success\{controller="fancontroller",device="/dev/fancontroller",'
        r'result="sent"\} 1', metrics) is not None, metrics)
    sent = int(value("first", "sent") or 0)
    check("ansible first run: sent", sent >= 1 and value("first", "result") == "success",
          f"runs that sent: {sent}, the unit's result {value('first', 'result')}")

    # The same again: nothing to change, nothing sent.
    counts = recap(value("second", "recap"))
    kept, detail = state_kept("second")
    check("ansible second run: changed=0", value("second", "exit") == "0"
          and counts.get("changed") == 0 and counts.get("failed") == 0 and kept
          and value("second", "sent") == "0",
          f"recap {counts}; {detail}; runs that sent {value('second', 'sent')}")

    # --check --diff with another byte: says so, changes nothing.
    counts = recap(value("changed", "recap"))
    kept, detail = state_kept("changed")
    diff = got.get("changed", {}).get("diff", [])
    check("ansible --check --diff, changed setting", value("changed", "exit") == "0"
          and counts.get("changed", 0) > 0 and kept and value("changed", "sent") == "0"
          and diff == ['-MIROLET_DATA="F"', '+MIROLET_DATA="G"'],
          f"recap {counts}; {detail}; diff {diff}; runs that sent {value('changed', 'sent')}")

    # A controller with a finding: the host fails with --check's words.
    counts = recap(value("broken", "recap"))
    messages = []
    for line in got.get("broken", {}).get("fatal", []):
        try:
            messages.append(json.loads(line.split(" => ", 1)[1]).get("msg"))
        except (IndexError, ValueError):
            messages.append(line)
    want = ["ttyUSB9: node: /dev/ttyUSB9 does not exist; fix: plug the controller in, or name "
            "the controller's line; mirolet --list shows the serial devices"]
    check("ansible host with a finding fails", value("broken", "exit") not in (None, "0")
          and counts.get("failed") == 1 and messages == [want]
          and value("broken", "sent") == "0" and value("broken", "timer") == "disabled",
          f"exit {value('broken', 'exit')}, recap {counts}; the failure: {messages}; "
          f"runs that sent {value('broken', 'sent')}; its timer {value('broken', 'timer')}")

    # Back to the release before: dpkg installs it over the newer, and the
    # controller is run and checked again.
    counts = recap(value("rollback", "recap"))
    package = (value("rollback", "package") or "").split()
    check("ansible roll back", value("rollback", "exit") == "0" and counts.get("failed") == 0
          and len(package) == 2 and package[1] == f"{package[0]}~older"
          and int(value("rollback", "sent") or 0) >= 1,
          f"exit {value('rollback', 'exit')}, recap {counts}; installed before and after: "
          f"{package}; runs that sent {value('rollback', 'sent')}")

    # The wire: one F for each run that said it sent, and nothing else.
    runs = sum(int(value(case, "sent") or 0) for case in
               ("fresh", "first", "second", "changed", "broken", "rollback"))
    check("ansible byte on the wire", runs >= 1 and uart == BYTE * runs,
          f"host end of {'the UART'} got {uart!r}; runs that sent: {runs}")
    return results
