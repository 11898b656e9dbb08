#!/bin/bash
# The Ansible role (contrib/ansible) in a booted systemd guest of its own,
# run as a fleet's admin runs it against each host, here with
# ansible-playbook -c local. Runs as the guest's test service once systemd
# has reached multi-user.target, reports "@@ ansible CASE KEY VALUE" lines
# that ansible_judge.py judges on the host together with the bytes on the
# UART's wire, then powers off. In order:
#   fresh    --check --diff on a host without the package: changes nothing
#   first    installs from /root/dist, names the UART by a udev match,
#            writes the settings, enables the timer and the metrics, checks
#            the controller and sends its byte
#   second   the same again: changed=0, nothing sent
#   changed  --check --diff with another byte: says what would change,
#            changes nothing
#   broken   a second controller whose node is missing: the host fails
#            with --check's finding
#   rollback the release before (/root/dist has it as VERSION~older):
#            installed over the newer, the controller run and checked again
# What the guest needs: the packages ansible-core, python3-apt and sudo;
# the role under /usr/local/lib/mirolet-test/ansible; the release's
# packages for amd64 and arm64 in /root/dist; /etc/mirolet-test.conf
# naming UART (a 16550 such as ttyS1, on the host's wire).
set -u
. /etc/mirolet-test.conf
lib=/usr/local/lib/mirolet-test
export HOME=/root LC_ALL=C.UTF-8 ANSIBLE_NOCOLOR=1 ANSIBLE_ROLES_PATH=$lib/ansible/roles
export ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_RETRY_FILES_ENABLED=0
say() { echo "@@ $*"; }
say booted "$(cut -d' ' -f1 /proc/uptime)" "$(uname -rm)" "pid1=$(readlink /proc/1/exe)"

version=$(dpkg-deb -f /root/mirolet.deb Version)
# The host's inventory: every controller's byte F, the UART named
# fancontroller by its kernel name, the metrics on; then what is given.
inventory() { # file data [controller lines...]
  local file=$1 data=$2
  shift 2
  cat >"$file" <<EOF
all:
  hosts:
    fan-host:
      ansible_connection: local
      ansible_python_interpreter: /usr/bin/python3
      mirolet_packages_dir: /root/dist
      mirolet_version: "$version"
      mirolet_data: $data
      mirolet_metrics: true
      mirolet_controllers:
        - device: fancontroller
          match: {kernel: $UART}
EOF
  printf '%s\n' "$@" >>"$file"
}
inventory /root/good.yml F
inventory /root/changed.yml G
inventory /root/broken.yml F "        - device: ttyUSB9" "          data: X"

# Everything the role may change: files and links under its directories,
# the package's state, the timer's.
snapshot() {
  local dirs=(/etc/mirolet /etc/udev/rules.d /etc/systemd/system /var/cache/mirolet
    /var/lib/prometheus /usr/lib/mirolet)
  {
    find "${dirs[@]}" -type f -exec sha256sum {} + 2>/dev/null
    find "${dirs[@]}" \( -type l -o -type d \) -printf '%p -> %l\n' 2>/dev/null
    dpkg-query -W -f='${Status} ${Version}\n' mirolet 2>&1
    systemctl is-enabled fan-controller@fancontroller.timer 2>&1
    systemctl is-active fan-controller@fancontroller.timer 2>&1
  } | sort | sha256sum | cut -c1-16
}
cursor() { journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }

play() { # case inventory [ansible-playbook options...]
  local name=$1 inventory=$2 before started status since
  shift 2
  # The timer the role enables fires at every tenth minute: set back before
  # each play, the clock brings none while it runs (one takes a minute or
  # two under TCG).
  date -s "2027-01-04 12:00:05" >/dev/null
  before=$(snapshot)
  since=$(cursor)
  started=$(cut -d' ' -f1 /proc/uptime)
  ansible-playbook -i "$inventory" "$lib/ansible/site.yml" "$@" >"/root/$name.out" 2>&1
  status=$?
  say "ansible $name exit $status"
  say "ansible $name seconds $(awk -v from="$started" '{ printf "%.0f", $1 - from }' /proc/uptime)"
  say "ansible $name recap $(grep -E '^fan-host +: ' "/root/$name.out" | tr -s ' ')"
  say "ansible $name state $before $(snapshot)"
  # Runs that sent, by any unit of the package, while the play ran.
  say "ansible $name sent $(journalctl -q --no-pager --after-cursor="$since" -o cat \
    -u 'fan-controller@*' | grep -c '^mirolet :: sent all data')"
  grep -E '^(fatal|failed): ' "/root/$name.out" | sed "s|^|@@ ansible $name fatal |"
  # A failed play shows all it said, for the judge's log.
  ((status == 0)) || sed "s|^|@@ ansible $name said |" "/root/$name.out" | tail -40
}

play fresh /root/good.yml --check --diff
say "ansible fresh package $(dpkg-query -W -f='${Status}' mirolet 2>&1 | tr -s ' ' _)"

play first /root/good.yml
say "ansible first package $(dpkg-query -W -f='${Architecture} ${Version}' mirolet) kernel $(uname -m)"
say "ansible first link $(readlink /dev/fancontroller)"
say "ansible first timer $(systemctl is-enabled fan-controller@fancontroller.timer)" \
  "$(systemctl is-active fan-controller@fancontroller.timer)"
say "ansible first conf $(grep -h '^MIROLET_' /etc/mirolet/fan-controller.conf | tr '\n' ' ')"
say "ansible first metrics $(grep -h '^mirolet_last_attempt_success' \
  /var/lib/prometheus/node-exporter/fan-controller@fancontroller.prom 2>&1)"
say "ansible first result $(systemctl show -P Result fan-controller@fancontroller.service)"

play second /root/good.yml
play changed /root/changed.yml --check --diff
# The diff the check showed for the setting it would change.
grep -E '^[-+]MIROLET_DATA=' /root/changed.out | sed 's|^|@@ ansible changed diff |'
play broken /root/broken.yml
say "ansible broken timer $(systemctl is-enabled fan-controller@ttyUSB9.timer 2>&1)"

# Back to the release before (the same package, its version lowered).
before=$(dpkg-query -W -f='${Version}' mirolet)
sed "s/^      mirolet_version: .*/      mirolet_version: \"$before~older\"/" /root/good.yml >/root/rollback.yml
play rollback /root/rollback.yml
say "ansible rollback package $before $(dpkg-query -W -f='${Version}' mirolet)"

say end
sync
systemctl poweroff --force --force
