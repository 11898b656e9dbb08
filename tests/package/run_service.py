"""Follows the README's "Run it from systemd" in a scratch root where the
package is installed: copies the example units into etc/systemd/system and
the defaults into etc/mirolet, has systemd-analyze verify the instance
fan-controller@fancontroller, its timer and the resume unit, then runs the
instance's ExecStart the way systemd would (the instance and the
environment files put in) under DynamicUser=yes with
SupplementaryGroups=dialout (a user id that no account has, group dialout
and nothing else) against a pseudo-terminal standing in for the controller
at /dev/fancontroller, whose node belongs to group dialout with mode 0660
as the udev rule makes it. A per-instance file overrides the shared byte.

usage: run_service.py SCRATCH_ROOT
"""
import configparser
import grp
import os
import re
import pty
import select
import shlex
import shutil
import subprocess
import sys
import tempfile

DYNAMIC_UID = 61234  # in systemd's DynamicUser range, no account


def main() -> int:
    root = sys.argv[1]
    examples = os.path.join(root, "usr/share/doc/mirolet/examples")
    units = os.path.join(root, "etc/systemd/system")
    os.makedirs(units, exist_ok=True)
    for unit in ("fan-controller@.service", "fan-controller@.timer",
                 "fan-controller-resume.service"):
        shutil.copy(os.path.join(examples, unit), units)
    conf = os.path.join(root, "etc/mirolet")
    os.makedirs(conf, exist_ok=True)
    shutil.copy(os.path.join(examples, "fan-controller.conf"), conf)
    # The units' default dependencies (sysinit.target and the like) and the
    # resume unit's shell must be found in the root, as on a real system.
    shutil.copytree("/usr/lib/systemd/system", os.path.join(root, "usr/lib/systemd/system"),
                    symlinks=True, dirs_exist_ok=True)
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    shutil.copy("/bin/sh", os.path.join(root, "bin/sh"))
    verify = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={root}",
                             "fan-controller@fancontroller.service",
                             "fan-controller@fancontroller.timer",
                             "fan-controller-resume.service"],
                            capture_output=True, text=True, check=False)
    if verify.returncode != 0 or verify.stderr.strip():
        print("systemd-analyze verify:", verify.returncode, verify.stderr)
        return 1

    service = configparser.ConfigParser(interpolation=None, strict=False)
    service.read(os.path.join(units, "fan-controller@.service"))
    section = service["Service"]
    if section.get("DynamicUser") != "yes" or section.get("SupplementaryGroups") != "dialout":
        print("the service no longer runs as a dynamic user in group dialout")
        return 1
    # The unit's EnvironmentFile= lines in their order, the later
    # overriding: the shared defaults, then the instance's own file, whose
    # byte differs; a missing file is an error unless marked "-".
    os.makedirs(os.path.join(conf, "dev"), exist_ok=True)
    with open(os.path.join(conf, "dev/fancontroller.conf"), "w") as f:
        f.write("MIROLET_DATA=Q\n")
    env = {}
    with open(os.path.join(units, "fan-controller@.service")) as f:
        files = re.findall(r"^EnvironmentFile=(-?)(\S+)$", f.read(), re.M)
    for optional, name in files:
        path = os.path.join(root, name.replace("%I", "fancontroller").lstrip("/"))
        if optional and not os.path.exists(path):
            continue
        with open(path) as f:
            env.update(l.strip().split("=", 1) for l in f if re.match(r"[A-Z_]+=", l))
    command = section["ExecStart"].replace("%I", "fancontroller")
    command = re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], command)
    argv = shlex.split(command)
    # The package puts the binary in /usr/bin: the unit must name it there.
    if argv[:3] != ["/usr/bin/mirolet", "--wait", "30"] or argv[3:] != ["/dev/fancontroller", "Q"]:
        print(f"ExecStart={section['ExecStart']} gives {argv}: "
              "not /usr/bin/mirolet --wait 30 /dev/fancontroller Q")
        return 1
    device_at = argv.index("/dev/fancontroller")
    byte = argv[device_at + 1][0]

    dialout = grp.getgrnam("dialout").gr_gid
    # The dynamic user must reach the installed binary.
    os.chmod(root, 0o755)
    master, slave = pty.openpty()
    os.chown(os.ttyname(slave), 0, dialout)
    os.chmod(os.ttyname(slave), 0o660)
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)
        link = os.path.join(tmp, "fancontroller")
        os.symlink(os.ttyname(slave), link)
        argv = [os.path.join(root, argv[0].lstrip("/"))] + argv[1:device_at] + [link] + \
            argv[device_at + 1:]

        def become_dynamic_user():
            os.setgroups([dialout])
            os.setgid(dialout)
            os.setuid(DYNAMIC_UID)

        run = subprocess.run(argv, capture_output=True, text=True, timeout=30,
                             preexec_fn=become_dynamic_user, check=False)
    received = b""
    while select.select([master], [], [], 0.3)[0]:
        received += os.read(master, 64)
    ok = run.returncode == 0 and received == byte.encode() and run.stderr == ""
    if not ok:
        print(f"{argv}: exit {run.returncode}, received {received!r}\n{run.stdout}{run.stderr}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
