#!/bin/bash
# mirolet --check in a booted systemd guest of its own, so that what it
# sets up (a getty on the UART, ModemManager, a user's groups) cannot
# disturb the other cases. Runs as the guest's test service once systemd
# has reached multi-user.target: installs the release package, reports on
# the console lines "@@ check CASE KEY VALUE" that check_judge.py judges on
# the host, then powers off:
#   status N        the exit status of mirolet --check
#   problems A,B    the topics of its problems, in order ("-" for none)
#   json DOCUMENT   its --json document on one line (JSON strings hold no
#                   raw newline, so joining the lines keeps it valid)
# What the guest needs: /root/mirolet.deb; /etc/mirolet-test.conf naming
# UART (a 16550 such as ttyS1) and, if a USB CDC-ACM or FTDI device is
# plugged in, USB (its kernel name); the packages modemmanager (installed,
# not started at boot), dbus, procps (pgrep) and passwd (useradd); a user
# "pat" is made here.
set -u
. /etc/mirolet-test.conf
say() { echo "@@ $*"; }
now_s() {
  local up _
  read -r up _ </proc/uptime
  echo "${up%.*}"
}
wait_for() { # seconds command...
  local until=$(($(now_s) + $1))
  shift
  until "$@"; do
    (($(now_s) < until)) || return 1
    sleep 0.1
  done
}
# One check, as the given command prefix runs it (e.g. setpriv ...).
report() { # case device [prefix...]
  local name=$1 device=$2 status
  shift 2
  "$@" mirolet --check "$device" >/tmp/check.txt
  status=$?
  say "check $name status $status"
  say "check $name problems $(sed -n 's/^problem: \([a-z_]*\): .*/\1/p' /tmp/check.txt |
    paste -sd, - | sed 's/^$/-/')"
  say "check $name json $("$@" mirolet --check "$device" --json | tr -d '\n')"
  sed "s/^/@@ check $name text /" /tmp/check.txt
}
getty_running() { pgrep -x agetty -t "$UART" >/dev/null; }

say booted "$(cut -d' ' -f1 /proc/uptime)" "$(uname -rm)" "pid1=$(readlink /proc/1/exe)"
dpkg -i /root/mirolet.deb >/tmp/dpkg.log 2>&1 || say "check package setup dpkg -i failed: $(tail -1 /tmp/dpkg.log)"

# A login prompt on the UART: the getty is both a unit that starts at boot
# and the process with the line as its terminal.
systemctl enable --now "serial-getty@$UART.service"
wait_for 30 getty_running || say "check getty_on_uart setup getty did not start"
report getty_on_uart "/dev/$UART"
systemctl disable --now "serial-getty@$UART.service"
wait_for 30 bash -c "! pgrep -x agetty -t $UART" || say "check uart_clear setup getty did not stop"

# Nothing on the UART now (the kernel console is on ttyS0 in this guest,
# UART is another line).
report uart_clear "/dev/$UART"

# The getty left its line root:tty 0620, as agetty and login make their
# terminal: no user of dialout may open it until udev sets it again.
id pat >/dev/null 2>&1 || useradd -m pat
usermod -aG dialout pat
say "check left_by_getty mode $(stat -c %G:%a "/dev/$UART")"
report left_by_getty "/dev/$UART" setpriv --reuid=pat --regid=pat --init-groups
udevadm trigger --action=add "/sys/class/tty/$UART" && udevadm settle
[[ $(stat -c %G:%a "/dev/$UART") == dialout:660 ]] ||
  say "check left_by_getty setup udevadm trigger left /dev/$UART $(stat -c %G:%a "/dev/$UART")"

# A user put in dialout whose session predates it: /etc/group lists them,
# the process has not got the group. Then a fresh login's groups.
report not_logged_in_again "/dev/$UART" setpriv --reuid=pat --regid=pat --clear-groups
report logged_in_again "/dev/$UART" setpriv --reuid=pat --regid=pat --init-groups

# ModemManager on a USB device udev makes a candidate for it, then told to
# leave it alone by the shipped rule's ID_MM_DEVICE_IGNORE.
if [[ -n ${USB:-} ]]; then
  systemctl start ModemManager
  wait_for 30 pgrep -x ModemManager >/dev/null || say "check mm setup ModemManager did not start"
  udevadm trigger --action=change "/sys/class/tty/$USB" && udevadm settle
  report modemmanager_candidate "/dev/$USB"
  echo "SUBSYSTEM==\"tty\", KERNEL==\"$USB\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"" \
    >/etc/udev/rules.d/98-mirolet-check.rules
  udevadm control --reload
  udevadm trigger --action=change "/sys/class/tty/$USB" && udevadm settle
  report modemmanager_ignored "/dev/$USB"
  rm -f /etc/udev/rules.d/98-mirolet-check.rules
  systemctl stop ModemManager
fi
say "check done"
say end
sync
systemctl poweroff --force --force
