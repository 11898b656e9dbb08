#!/bin/bash
# Runs in the booted guest as a service of its own, once systemd has reached
# multi-user.target: installs the release package, follows the README's
# "Run it from systemd" with the shipped examples, and reports what it saw
# on the console as lines "@@ CASE KEY VALUE", which the host judges together
# with the bytes that arrived on its side of each wire. Lines "@@ plug N" and
# "@@ unplug N" ask the host to plug in or pull the USB adapter. Then powers
# off. /etc/mirolet-test.conf names the UART under test (UART, a 16550, and
# its line in /proc/tty/driver/serial, UART_LINE).
set -u
. /etc/mirolet-test.conf
examples=/usr/share/doc/mirolet/examples
units=/etc/systemd/system
rules=/etc/udev/rules.d/99-fancontroller.rules
say() { echo "@@ $*"; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
# Whole seconds since boot: unlike the clock, which the timer case sets.
now_s() {
  local up _
  read -r up _ </proc/uptime
  echo "${up%.*}"
}
# Waits until the command succeeds, polling, at most $1 seconds.
wait_for() {
  local until=$(($(now_s) + $1))
  shift
  until "$@"; do
    (($(now_s) < until)) || return 1
    sleep 0.1
  done
}
cursor() { journalctl -q -n 0 --show-cursor | sed -n 's/^-- cursor: //p'; }
journal_since() { # cursor unit
  journalctl -q --no-pager --after-cursor="$1" -u "$2" -o cat
}
run_ended() { # cursor unit
  journal_since "$1" "$2" | grep -qE "Deactivated successfully|Failed with result"
}
# The run's progress lines and failure line, and how the unit ended.
report_journal() { # case cursor unit
  journal_since "$2" "$3" | grep -E "^mirolet ::|^[0-9]{4}/[0-9]{2}/[0-9]{2} " |
    sed "s|^|@@ $1 journal |"
  journal_since "$2" "$3" | grep -E "Deactivated successfully|Failed with result" |
    sed "s|^|@@ $1 ended |"
}
install_unit() { # byte [name]: the shipped service, with the byte put in
  sed "s|/dev/fancontroller H\$|/dev/fancontroller $1|" "$examples/fan-controller.service" \
    >"$units/${2:-fan-controller.service}"
  systemctl daemon-reload
}
holds_lock() { grep -q " FLOCK .* WRITE " /proc/locks; }
hold() { # seconds: the holder is the sleep itself, so killing it lets go
  flock --no-fork "/dev/$UART" sleep "$1" &
  holder=$!
  wait_for 10 holds_lock
}
let_go() {
  kill "$holder"
  wait "$holder" 2>/dev/null
}
find_run() {
  local p comm
  for p in /proc/[0-9]*; do
    read -r comm <"$p/comm" 2>/dev/null || continue
    [[ "$comm" == mirolet ]] && { echo "${p#/proc/}"; return 0; }
  done
  return 1
}
dtr() { # the UART's modem lines as the driver holds them, without opening it
  sed -n "s/^$UART_LINE: .*uart:[^ ]* .* \([A-Z|]*\)\$/\1/p" /proc/tty/driver/serial
}

say booted "$(uptime_s)" "$(uname -rm)" "pid1=$(readlink /proc/1/exe)"

# Package: the README's recipe, the UART matched by its kernel name.
dpkg -i /root/mirolet.deb >/tmp/dpkg.log 2>&1
say package dpkg $?
sed -e 's/^ATTRS{idVendor}/#&/' -e "s/^#KERNEL==\"ttyAMA0\"/KERNEL==\"$UART\"/" \
  "$examples/99-fancontroller.rules" >"$rules"
say package rule "$(grep -E '^[^#].*GOTO="fancontroller"$' "$rules")"
cp "$examples/fan-controller.timer" "$units/"
install_unit P
say package verify "$(systemd-analyze verify --man=no "$units/fan-controller.service" \
  "$units/fan-controller.timer" 2>&1 | tr '\n' ' ')"
say package security "$(systemd-analyze security fan-controller.service 2>&1 |
  sed -n 's/.*Overall exposure level for .*: //p')"
mark=$(cursor)
udevadm control --reload
udevadm trigger --action=add --sysname-match="$UART" --settle
wait_for 10 test -e /dev/fancontroller
say package node "$(stat -L -c '%U:%G %a %t:%T' /dev/fancontroller 2>&1)" \
  "$(readlink /dev/fancontroller)"
wait_for 60 run_ended "$mark" fan-controller.service
report_journal package "$mark" fan-controller.service
say package hupcl "$(stty -F "/dev/$UART" -a | grep -o -- '-\?hupcl')"

# Timer: the shipped schedule (every ten minutes), its accuracy narrowed
# from the default minute; the clock is set just before the next tenth
# minute. A lock holder keeps the run waiting while its credentials are read
# from /proc, so that no scheduling delay can make the look miss it; then
# the holder lets go and the run sends.
mkdir -p "$units/fan-controller.timer.d"
printf '[Timer]\nAccuracySec=1s\n' >"$units/fan-controller.timer.d/accuracy.conf"
install_unit T
systemctl enable --now fan-controller.timer >/dev/null 2>&1
say timer enabled $?
hold 90
mark=$(cursor)
now=$(date +%s)
date -s "@$(((now / 600 + 1) * 600 - 3))" >/dev/null
say timer clock "$(date +%T)"
if wait_for 30 find_run >/dev/null; then
  pid=$(find_run)
  read -r cgroup <"/proc/$pid/cgroup"
  status=$(grep -E '^(Uid|Gid|Groups):' "/proc/$pid/status" | tr -s '\t\n' '  ')
  say timer status "$status"
  say timer unit "${cgroup##*/}"
fi
let_go
wait_for 60 run_ended "$mark" fan-controller.service
report_journal timer "$mark" fan-controller.service
say timer fired "$(date +%T)"
systemctl disable --now fan-controller.timer >/dev/null 2>&1

# Hardened unit: the shipped unit delivers when started by hand; the same
# unit without DeviceAllow= must not reach the line.
install_unit S
mark=$(cursor)
systemctl start fan-controller.service
say hardened start $?
report_journal hardened "$mark" fan-controller.service
sed "s|/dev/fancontroller H\$|/dev/fancontroller N|" "$examples/fan-controller.service" \
  >/tmp/with-deviceallow.service
sed '/^DeviceAllow=/d' /tmp/with-deviceallow.service >"$units/fan-noallow.service"
systemctl daemon-reload
say noallow diff "$(diff /tmp/with-deviceallow.service "$units/fan-noallow.service" |
  grep '^[<>]' | tr '\n' ' ')"
mark=$(cursor)
systemctl start fan-noallow.service 2>/dev/null
say noallow start $?
say noallow result "$(systemctl show -p Result -p ExecMainStatus fan-noallow.service | tr '\n' ' ')"
report_journal noallow "$mark" fan-noallow.service

# Collision: a lock holder has the line when the service starts. With the
# shipped --wait the run waits while it is held and sends once the holder
# lets go; a holder that never lets go within the wait (shortened here from
# the shipped 30 s to 4 s) fails it busy, and the unit's result says so.
install_unit C
hold 60
mark=$(cursor)
systemctl start --no-block fan-controller.service
# The run is there, waiting, while the line is held; then the holder goes.
wait_for 30 find_run >/dev/null
sleep 2
held=$(find_run)
say collision held "${held:-none}" "$(uptime_s)"
let_go
wait_for 60 run_ended "$mark" fan-controller.service
report_journal collision "$mark" fan-controller.service

install_unit F
mkdir -p "$units/fan-controller.service.d"
printf '[Service]\nExecStart=\nExecStart=%s\n' \
  "$(sed -n 's/^ExecStart=//p' "$units/fan-controller.service" | sed 's/--wait 30/--wait 4/')" \
  >"$units/fan-controller.service.d/short-wait.conf"
systemctl daemon-reload
hold 60
mark=$(cursor)
systemctl start fan-controller.service 2>/dev/null
say busy start $?
say busy result "$(systemctl show -p Result -p ExecMainStatus fan-controller.service | tr '\n' ' ')"
report_journal busy "$mark" fan-controller.service
let_go
rm -r "$units/fan-controller.service.d"
systemctl reset-failed fan-controller.service

# HUPCL: the rule cleared it, so DTR stays up after a run; with HUPCL set
# again, a run's close drops DTR.
install_unit h
systemctl start fan-controller.service
say hupcl run $? "$(stty -F "/dev/$UART" -a | grep -o -- '-\?hupcl')" "$(dtr)"
stty -F "/dev/$UART" hupcl
install_unit d
systemctl start fan-controller.service
say dtrdown run $? "$(stty -F "/dev/$UART" -a | grep -o -- '-\?hupcl')" "$(dtr)"

# Late controller: the UART leaves the rule; the shipped rule, unchanged,
# matches the USB adapter the host plugs in later (QEMU's FTDI, serial
# A1B2C3). Nothing here starts the service: udev and systemd must.
cp "$examples/99-fancontroller.rules" "$rules"
udevadm control --reload
udevadm trigger --action=change --sysname-match="$UART" --settle
wait_for 10 test ! -e /dev/fancontroller
say late before "$(ls /dev/fancontroller 2>&1)"
plug() { # case n byte
  install_unit "$3"
  local mark
  mark=$(cursor)
  say plug "$2"
  if wait_for 60 test -e /dev/fancontroller; then
    say "$1" node "$(readlink /dev/fancontroller)" "$(stat -L -c '%U:%G %a' /dev/fancontroller)"
    id_path=$(udevadm info -q property -n /dev/fancontroller | sed -n 's/^ID_PATH=//p')
    say "$1" id_path "$id_path"
  fi
  wait_for 60 run_ended "$mark" fan-controller.service
  report_journal "$1" "$mark" fan-controller.service
}
unplug() { # n
  say unplug "$1"
  wait_for 60 test ! -e /dev/fancontroller
  say unplugged "$1" $?
}
plug late 1 L
unplug 1
plug replug 2 R
unplug 2
# An adapter without a serial number, matched by the port it is plugged into.
sed -e 's/^ATTRS{idVendor}/#&/' -e "s/^#ENV{ID_PATH}==\"[^\"]*\"/ENV{ID_PATH}==\"$id_path\"/" \
  "$examples/99-fancontroller.rules" >"$rules"
say noserial rule "$(grep -E '^[^#].*GOTO="fancontroller"$' "$rules")"
udevadm control --reload
plug noserial 3 I
say end
sync
systemctl poweroff --force --force
