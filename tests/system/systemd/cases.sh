#!/bin/bash
# Runs in the booted guest as a service of its own, once systemd has reached
# multi-user.target: installs the release package, runs the README's "Run it
# from systemd" recipe as written (recipe.sh, taken from the README by the
# host; sudo runs the command, sudoedit makes the edit the README asks for),
# and reports what it saw on the console as lines "@@ CASE KEY VALUE", which
# the host judges together with the bytes that arrived on its side of each
# wire. Lines "@@ plug N" and "@@ unplug N" ask the host to plug in or pull
# the USB adapter, "@@ suspend WIRE" tells it that the guest goes to sleep
# and is to be woken once QEMU says it is suspended. Then powers off.
# /etc/mirolet-test.conf names the UART under test (UART, a 16550, and its
# line in /proc/tty/driver/serial, UART_LINE), whether the machine can
# suspend (SUSPEND), whether the package comes as an upgrade of 0.2.0's,
# set up by that release's README with its units copied by hand (UPGRADE),
# and whether dpkg drops the documentation as minimal images do
# (EXCLUDE_DOC).
set -u
. /etc/mirolet-test.conf
lib=/usr/local/lib/mirolet-test
units=/etc/systemd/system
live=/usr/lib/systemd/system
rules=/etc/udev/rules.d/69-fan-controller.rules
conf=/etc/mirolet
fc=fan-controller@fancontroller.service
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
# The device's own environment file, with the lines given; the shared
# defaults supply the rest.
set_conf() { # name-under-/dev KEY=VALUE...
  local name="$1"
  shift
  mkdir -p "$(dirname "$conf/dev/$name")"
  printf '%s\n' "$@" >"$conf/dev/$name.conf"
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
find_comm() { # name: the first process of that name
  local p comm
  for p in /proc/[0-9]*; do
    read -r comm <"$p/comm" 2>/dev/null || continue
    [[ "$comm" == "$1" ]] && { echo "${p#/proc/}"; return 0; }
  done
  return 1
}
find_run() { find_comm mirolet; }
# A lock file under the name, naming the run.
run_locks() { # name
  local pid
  pid=$(find_run) && [[ -f "/run/lock/LCK..$1" ]] &&
    [[ "$(tr -d ' \n' <"/run/lock/LCK..$1")" == "$pid" ]]
}
result() { # unit
  systemctl show -p Result -p ExecMainStatus -p ActiveState "$1" | tr '\n' ' '
}
# Moves the clock to 3 s before the next tenth minute, when the shipped
# timer fires.
to_next_tenth() {
  local now
  now=$(date +%s)
  date -s "@$(((now / 600 + 1) * 600 - 3))" >/dev/null
}
# The journal of the unit's last run, by its invocation: journalctl's
# --after-cursor together with -u or -p drops the first matching entry.
invocation_journal() { # unit [journalctl options]
  local unit="$1" id
  shift
  id=$(systemctl show -P InvocationID "$unit")
  [[ -n "$id" ]] && journalctl -q --no-pager "_SYSTEMD_INVOCATION_ID=$id" -o cat "$@"
}
metrics_dir=/var/lib/prometheus/node-exporter
# The instance's metrics file as it is now, whole, on one line.
report_metrics() { # case [unit]
  local file="$metrics_dir/${2:-fan-controller@fancontroller}.prom"
  say metrics "$1" "$(base64 -w0 "$file" 2>/dev/null || echo none)"
}
dtr() { # the UART's modem lines as the driver holds them, without opening it
  sed -n "s/^$UART_LINE: .*uart:[^ ]* .* \([A-Z|]*\)\$/\1/p" /proc/tty/driver/serial
}
tx() { # the bytes the driver has sent on the UART since boot
  sed -n "s/^$UART_LINE: .* tx:\([0-9]*\) .*/\1/p" /proc/tty/driver/serial
}


say booted "$(uptime_s)" "$(uname -rm)" "pid1=$(readlink /proc/1/exe)"
# The shipped timers fire at every tenth minute of the clock. Half a minute
# past one, before any is enabled, no tenth minute comes while the cases
# below have a timer enabled and do not set the clock themselves: a run
# such a firing added would be counted as the cases' own.
date -s "@$((($(date +%s) / 600 + 1) * 600 + 30))" >/dev/null

sudo() { "$@"; }
# The one udev line of the README's, for the device given.
match_line() { # match
  printf 'SUBSYSTEM=="tty", %s, ENV{MIROLET_CONTROLLER}="fancontroller"\n' "$1"
}

# Upgrade: 0.2.0's package, set up as its README said (the defaults, the
# units and the rule copied by hand, the byte u put in, the UART matched by
# kernel name), then this package installed over it with no terminal. The
# upgrade must ask nothing, leave every copied file as it was, and the copies
# go on serving (they hide the live units); then the move to the
# live units (docs/systemd-and-udev.md), after which those send the same
# byte from the same settings.
if ((UPGRADE)); then
  dpkg -i /root/mirolet-old.deb >/tmp/dpkg-old.log 2>&1
  say upgrade old "$?" "$(dpkg-query -W -f='${Version}' mirolet)"
  sudoedit() {
    case "$1" in
    /etc/mirolet/fan-controller.conf) sed -i 's/^MIROLET_DATA=.*/MIROLET_DATA=u/' "$1" ;;
    /etc/udev/rules.d/99-fancontroller.rules)
      sed -i -e 's/^ATTRS{idVendor}/#&/' -e "s/^#KERNEL==\"ttyAMA0\"/KERNEL==\"$UART\"/" "$1" ;;
    *)
      echo "sudoedit: no edit known for $1"
      return 1
      ;;
    esac
  }
  mark=$(cursor)
  (
    set -e
    . "$lib/old-recipe.sh"
  ) >/tmp/old-recipe.out 2>&1
  say upgrade old-recipe $?
  wait_for 60 run_ended "$mark" "$fc"
  report_journal upgrade-old "$mark" "$fc"
  copied=(/etc/mirolet/fan-controller.conf "$units/fan-controller@.service"
    "$units/fan-controller@.timer" "$units/fan-controller-resume.service"
    /etc/udev/rules.d/99-fancontroller.rules)
  before=$(sha256sum "${copied[@]}" 2>&1)
  # No terminal, as unattended upgrades and a fleet's tools run it.
  setsid dpkg -i /root/mirolet.deb </dev/null >/tmp/dpkg.log 2>&1
  status=$?
  say upgrade dpkg "$status" "$(dpkg-query -W -f='${Version}' mirolet)"
  say package dpkg "$status"
  grep -i 'conffile\|prompt' /tmp/dpkg.log | sed 's/^/@@ upgrade said /'
  say upgrade kept "$([[ "$(sha256sum "${copied[@]}" 2>&1)" == "$before" ]] && echo yes || echo no)"
  say upgrade shadowed "$(systemctl show -P FragmentPath "$fc")"
  mark=$(cursor)
  systemctl start "$fc"
  say upgrade copy-start $?
  report_journal upgrade-copy "$mark" "$fc"
  # The move over to the live units, its steps as docs/systemd-and-udev.md
  # ("Moving over from 0.2.0") gives them.
  systemctl disable --now fan-controller@fancontroller.timer fan-controller-resume.service \
    >/dev/null 2>&1
  rm "$units/fan-controller@.service" "$units/fan-controller@.timer" \
    "$units/fan-controller-resume.service"
  grep -E '^[^#].*GOTO="fancontroller"$' /etc/udev/rules.d/99-fancontroller.rules |
    sed 's/, GOTO="fancontroller"$/, ENV{MIROLET_CONTROLLER}="fancontroller"/' |
    sed 's/^/SUBSYSTEM=="tty", /' >"$rules"
  rm /etc/udev/rules.d/99-fancontroller.rules
  udevadm control --reload
  systemctl daemon-reload
  say upgrade live "$(systemctl show -P FragmentPath "$fc")" "$(head -c 200 "$rules")"
  mark=$(cursor)
  systemctl start "$fc"
  say upgrade live-start $?
  report_journal upgrade-live "$mark" "$fc"
  rm "$rules"
else
  # A minimal image's dpkg, which leaves out the documentation.
  if ((EXCLUDE_DOC)); then
    printf 'path-exclude=/usr/share/doc/*\n' >/etc/dpkg/dpkg.cfg.d/excludes
  fi
  dpkg -i /root/mirolet.deb >/tmp/dpkg.log 2>&1
  say package dpkg $?
  say package doc "$(ls /usr/share/doc/mirolet 2>&1 | tr '\n' ' ')"
fi

# Package: the README's recipe as written, the byte P put into the
# administrator's settings, first for the UART by its kernel name (the
# README's serial0, which this machine has not), whose timer is then
# disabled again, then for the UART named by one udev line.
sudoedit() {
  case "$1" in
  /etc/mirolet/fan-controller.conf) printf 'MIROLET_DATA=P\n' >"$1" ;;
  "$rules") match_line "KERNEL==\"$UART\"" >"$1" ;;
  *)
    echo "sudoedit: no edit known for $1"
    return 1
    ;;
  esac
}
sed "s/serial0/$UART/g" "$lib/recipe.sh" >/tmp/recipe.sh
mark=$(cursor)
(
  set -e
  . /tmp/recipe.sh
) >/tmp/recipe.out 2>&1
say recipe status $?
sed 's/^/@@ recipe out /' /tmp/recipe.out
report_journal recipe-own-name "$mark" "fan-controller@$UART.service"
say recipe own-name "$(systemctl is-enabled "fan-controller@$UART.timer")" \
  "$(systemctl is-enabled "fan-controller@$UART.service")"
systemctl disable --now "fan-controller@$UART.timer" >/dev/null 2>&1
say recipe own-name-disabled "$(systemctl is-enabled "fan-controller@$UART.timer")" \
  "$(systemctl is-enabled "fan-controller@$UART.service")" \
  "$(systemctl is-enabled fan-controller@fancontroller.service)"
say package rule "$(cat "$rules")"
say package node "$(stat -L -c '%U:%G %a %t:%T' /dev/fancontroller 2>&1)" \
  "$(readlink /dev/fancontroller)"
wait_for 60 run_ended "$mark" "$fc"
report_journal package "$mark" "$fc"
say package verify "$(systemd-analyze verify --man=no "$fc" fan-controller@fancontroller.timer \
  2>&1 | tr '\n' ' ')"
security=$(systemd-analyze security "$fc" 2>&1)
say package security "$(sed -n 's/.*Overall exposure level for .*: //p' <<<"$security")"
say package exposed "$(grep '✗' <<<"$security" | awk '{print $2}' | tr '\n' ' ')"
say package hupcl "$(stty -F "/dev/$UART" -a | grep -o -- '-\?hupcl')"
say package timer "$(systemctl is-enabled fan-controller@fancontroller.timer)" \
  "$(systemctl is-active fan-controller@fancontroller.timer)" \
  "$(systemctl is-enabled "$fc")"

# The sandbox, seen from inside: the same unit running a probe in place of
# mirolet. udev's record and sysfs entry of the device are readable, the
# lock directory writable (and nothing else), a lock file's owner is real
# (neither root nor the run, so a user namespace would show "nobody") and
# another user's process is visible.
sed "s|^ExecStart=.*|ExecStart=/bin/bash $lib/probe.sh %I|" "$live/fan-controller@.service" \
  >"$units/fan-probe@.service"
systemctl daemon-reload
useradd -M -s /usr/sbin/nologin mallory
setpriv --reuid=mallory --regid=mallory --clear-groups sh -c \
  'touch /run/lock/LCK..planted; sleep 60 & echo $! >/run/lock/holder.pid'
mark=$(cursor)
systemctl start fan-probe@fancontroller.service
say sandbox start $?
journal_since "$mark" fan-probe@fancontroller.service | grep '^probe ' | sed 's/^probe /@@ sandbox /'
kill "$(cat /run/lock/holder.pid)"
rm -f /run/lock/LCK..planted /run/lock/holder.pid "$units/fan-probe@.service"
systemctl daemon-reload

# What orders the runs: an instance whose timer is enabled is wanted by the
# sleep targets and ordered after them, and waits for its device and goes
# with it. On a
# machine that cannot suspend, this is the proof of the order.
say order after "$(systemctl show -p After --value "$fc" | tr ' ' '\n' |
  grep -xE '(suspend|hibernate|hybrid-sleep|suspend-then-hibernate)\.target' | sort | tr '\n' ' ')"
wanted=""
for target in suspend hibernate hybrid-sleep suspend-then-hibernate; do
  systemctl list-dependencies --plain --no-legend "$target.target" |
    grep -qF "$fc" && wanted+="$target "
done
say order wanted "$wanted"
say order device "$(systemctl show -p Wants -p After -p StopPropagatedFrom "$fc" |
  grep -oE 'dev-fancontroller\.device' |
  tr '\n' ' ')"
say order power "$(cat /sys/power/state 2>&1)" "$(cat /sys/power/mem_sleep 2>&1)"

# Timer: the shipped schedule (every ten minutes), its accuracy narrowed
# from the default minute; the clock is set just before the next tenth
# minute. A lock holder keeps the run waiting while its credentials are read
# from /proc, so that no scheduling delay can make the look miss it; then
# the holder lets go and the run sends.
mkdir -p "$units/fan-controller@.timer.d"
printf '[Timer]\nAccuracySec=1s\n' >"$units/fan-controller@.timer.d/accuracy.conf"
systemctl daemon-reload
set_conf fancontroller MIROLET_DATA=T
hold 90
mark=$(cursor)
to_next_tenth
say timer clock "$(date +%T)"
if wait_for 30 find_run >/dev/null; then
  pid=$(find_run)
  read -r cgroup <"/proc/$pid/cgroup"
  status=$(grep -E '^(Uid|Gid|Groups):' "/proc/$pid/status" | tr -s '\t\n' '  ')
  say timer status "$status"
  say timer unit "${cgroup##*/}"
fi
let_go
wait_for 60 run_ended "$mark" "$fc"
report_journal timer "$mark" "$fc"
say timer fired "$(date +%T)"

# A stranger (nobody, not in dialout) plants a lock file naming PID 1 under
# one of the line's names and a FIFO under the other; the timer's run still
# sends, and ends.
plant() { # name-for-the-pid-1-file name-for-the-fifo
  setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
    "printf '%10d\n' 1 >/run/lock/LCK..$1 && mkfifo /run/lock/LCK..$2"
}
for stranger in "a $UART fancontroller" "b fancontroller $UART"; do
  set -- $stranger
  plant "$2" "$3"
  say "stranger-$1" planted $? "$(stat -c '%n %F %U' "/run/lock/LCK..$2" "/run/lock/LCK..$3" | tr '\n' ' ')"
  set_conf fancontroller "MIROLET_DATA=$1"
  mark=$(cursor)
  started=$(now_s)
  to_next_tenth
  wait_for 120 run_ended "$mark" "$fc"
  say "stranger-$1" took $(($(now_s) - started)) "$(result "$fc")"
  report_journal "stranger-$1" "$mark" "$fc"
  rm -f "/run/lock/LCK..$2" "/run/lock/LCK..$3"
done

# Resume on the UART: nothing is re-plugged, so only the resume unit can
# set the controller again. The host wakes the machine once QEMU says it
# is suspended.
suspend_and_wake() { # case wire
  mark=$(cursor)
  say suspend "$2"
  systemctl suspend
  say "$1" suspend $?
  wait_for 180 run_ended "$mark" "$fc"
  say "$1" woke "$(journal_since "$mark" systemd-suspend.service | grep -c 'returned from sleep')"
  # The kernel's entry into and exit from the sleep, systemd-sleep's
  # return and the instance's start, in the journal's monotonic clock,
  # which stands still while the machine sleeps.
  local stamps=() what
  for what in 'PM: suspend entry' 'PM: suspend exit' 'returned from sleep' \
    "Starting $fc"; do
    stamps+=("$(journalctl -q --no-pager --after-cursor="$mark" -o short-monotonic |
      grep -m1 -F "$what" | sed -n 's/^\[ *\([0-9.]*\)\].*/\1/p')")
  done
  say "$1" order "${stamps[@]/#/@}"
  # The kernel's own word that the machine went to S3, and whether a USB
  # adapter's tty came back as a new device.
  say "$1" s3 "$(journalctl -q --no-pager --after-cursor="$mark" -k |
    grep -c 'Preparing to enter system sleep state S3')" \
    "$(journalctl -q --no-pager --after-cursor="$mark" -k | grep -c 'converter now attached')"
  report_journal "$1" "$mark" "$fc"
}
if ((SUSPEND)); then
  set_conf fancontroller MIROLET_DATA=Z
  suspend_and_wake resume-uart uart
fi
systemctl disable --now fan-controller@fancontroller.timer >/dev/null 2>&1

# Metrics: on a machine without node_exporter's directory, the runs so far
# wrote nothing anywhere; then the directory is made, as its package would.
if [[ ! -d "$metrics_dir" ]]; then
  say metrics-nodir "$(find / -xdev -name 'fan-controller@*.prom' 2>/dev/null | wc -l)"
  mkdir -p "$metrics_dir"
fi
# A reader that reads every file there over and over while the runs below
# replace them must never see one that is not whole.
(
  reads=0 partial=0
  trap 'echo "$reads $partial" >/tmp/reader.out; exit 0' TERM
  while :; do
    for f in "$metrics_dir"/fan-controller@*.prom; do
      [[ -e "$f" ]] || continue
      c=$(
        cat "$f"
        printf x
      )
      reads=$((reads + 1))
      [[ "$c" == *mirolet_last_attempt_timestamp_seconds*mirolet_last_success_timestamp_seconds*mirolet_last_attempt_success\{*\}\ [01]$'\n'x ]] ||
        partial=$((partial + 1))
    done
  done
) &
reader=$!

# Hardened unit: the shipped unit delivers when started by hand; the same
# unit without DeviceAllow= must not reach the line.
set_conf fancontroller MIROLET_DATA=S
mark=$(cursor)
systemctl start "$fc"
say hardened start $?
report_journal hardened "$mark" "$fc"
report_metrics sent
sed '/^DeviceAllow=/d' "$live/fan-controller@.service" >"$units/fan-noallow@.service"
systemctl daemon-reload
say noallow diff "$(diff "$live/fan-controller@.service" "$units/fan-noallow@.service" |
  grep '^[<>]' | tr '\n' ' ')"
set_conf fancontroller MIROLET_DATA=N
mark=$(cursor)
systemctl start fan-noallow@fancontroller.service 2>/dev/null
say noallow start $?
say noallow result "$(result fan-noallow@fancontroller.service)"
report_journal noallow "$mark" fan-noallow@fancontroller.service

# Collision: a lock holder has the line when the service starts. With the
# shipped --wait the run waits while it is held and sends once the holder
# lets go; a holder that never lets go within the wait (shortened in the
# instance's file from the shipped 30 s to 4 s) fails it busy, and the
# unit's result says so.
set_conf fancontroller MIROLET_DATA=C
hold 60
mark=$(cursor)
systemctl start --no-block "$fc"
# The run is there, waiting, while the line is held; then the holder goes.
wait_for 30 find_run >/dev/null
sleep 2
held=$(find_run)
say collision held "${held:-none}" "$(uptime_s)"
let_go
wait_for 60 run_ended "$mark" "$fc"
report_journal collision "$mark" "$fc"

set_conf fancontroller MIROLET_DATA=F MIROLET_WAIT=4
hold 60
mark=$(cursor)
systemctl start "$fc" 2>/dev/null
say busy start $?
say busy result "$(result "$fc")"
report_journal busy "$mark" "$fc"
# At error priority: the stamped line alone, never the progress lines.
busy_told() { invocation_journal "$fc" -p err | grep -q "Serial port busy"; }
wait_for 10 busy_told
invocation_journal "$fc" -p err | sed 's/^/@@ busy err /'
report_metrics failed
let_go
systemctl reset-failed "$fc"

# Stopped in the middle of a run (a held line, the run waiting for it): not
# sent, and the file says so.
set_conf fancontroller MIROLET_DATA=X
hold 60
systemctl start --no-block "$fc"
wait_for 30 find_run >/dev/null
systemctl stop "$fc"
say stopped result "$(result "$fc")"
report_metrics stopped
let_go
systemctl reset-failed "$fc" 2>/dev/null

# Start timeout: a --wait raised far past the unit's timeout without
# raising that too; the unit's own 60 s end the run held past them.
set_conf fancontroller MIROLET_DATA=t MIROLET_WAIT=600
hold 300
mark=$(cursor)
started=$(now_s)
systemctl start "$fc" 2>/dev/null
say timeout start $? $(($(now_s) - started))
say timeout result "$(result "$fc")" "$(systemctl show -p TimeoutStartUSec "$fc")"
report_journal timeout "$mark" "$fc"
let_go
systemctl reset-failed "$fc"

# minicom, run by a user in dialout on the kernel name, holds the line: the
# service waits, and sends once minicom has quit. Its settings send no modem
# init string (it still writes one NUL byte when it starts); -o would skip
# its lock file too.
useradd -m -G dialout alice
printf 'pu minit\n' | tee /root/.minirc.dfl >/home/alice/.minirc.dfl
set_conf fancontroller MIROLET_DATA=m
setpriv --reuid=alice --regid=alice --init-groups env HOME=/home/alice TERM=vt100 \
  script -qfec "minicom -D /dev/$UART" /dev/null </dev/null >/dev/null 2>&1 &
wait_for 30 test -f "/run/lock/LCK..$UART"
say minicom lock "$(stat -c '%U:%G' "/run/lock/LCK..$UART" 2>&1)" \
  "$(tr -s ' ' <"/run/lock/LCK..$UART" 2>&1)" "$(find_comm minicom)"
mark=$(cursor)
systemctl start --no-block "$fc"
wait_for 30 find_run >/dev/null
sleep 3
say minicom waiting "$(find_run || echo none)"
kill "$(find_comm minicom)"
wait_for 30 run_ended "$mark" "$fc"
report_journal minicom "$mark" "$fc"
# minicom ended by SIGTERM leaves its lock file behind.
rm -f "/run/lock/LCK..$UART"

# minicom of a member known only to a directory service (LDAP, sssd,
# pam_group): carol's session is given dialout, /etc/group does not list
# her, and her minicom's lock file is carol:carol 0644. Only her process's
# groups in /proc place her; the service must wait for her, send nothing
# into her session, and send once she has quit. Each look the waiting run
# takes at the line's lock files opens hers, which inotify counts: five
# looks with the run still there are four refusals, however slow the
# machine. The driver's count of bytes sent on the line, before the start
# and just before minicom quits, tells the host where on its end of the wire
# the run's byte may begin.
useradd -m carol
printf 'pu minit\n' >/home/carol/.minirc.dfl
say member dialout "$(getent group dialout)"
setpriv --reuid=carol --regid=carol --groups=dialout env HOME=/home/carol TERM=vt100 \
  script -qfec "minicom -D /dev/$UART" /dev/null </dev/null >/dev/null 2>&1 &
wait_for 30 grep -q '[0-9]' "/run/lock/LCK..$UART"
read -r mc _ <"/run/lock/LCK..$UART"
say member lock "$(stat -c '%U:%G %a' "/run/lock/LCK..$UART" 2>&1)" "$mc" \
  "$(cat "/proc/$mc/comm" 2>&1)"
say member groups "$(sed -n 's/^Groups:\s*//p' "/proc/$mc/status")"
opens=/tmp/member-opens
inotifywait -m -e open --format o "/run/lock/LCK..$UART" >"$opens" 2>/tmp/member-watch.err &
watcher=$!
wait_for 10 grep -q "Watches established" /tmp/member-watch.err
set_conf fancontroller MIROLET_DATA=g
say member tx-before "$(tx)"
mark=$(cursor)
systemctl start --no-block "$fc"
looked() { (($(wc -l <"$opens") >= 5)) || run_ended "$mark" "$fc"; }
wait_for 30 looked
say member looks "$(wc -l <"$opens")" "$(find_run || echo none)"
say member tx-quit "$(tx)"
kill "$mc"
wait_for 60 run_ended "$mark" "$fc"
kill "$watcher"
wait "$watcher" 2>/dev/null
report_journal member "$mark" "$fc"
rm -f "/run/lock/LCK..$UART"

# Root's minicom started while the service's run has the line is refused by
# the run's lock file under the kernel name. The run holds it for at least
# its one-second wait; shell builtins alone watch for it, so no process
# start lies between two looks, and the run is stopped once seen, so that
# minicom's try cannot miss it.
catch_run_lock() { # name: the pid in the lock file, once stopped
  local pid end=$((SECONDS + 60))
  while ((SECONDS < end)); do
    if [[ -f "/run/lock/LCK..$1" ]] && read -r pid <"/run/lock/LCK..$1" &&
      [[ "$pid" =~ ^[0-9]+$ ]] && kill -STOP "$pid" 2>/dev/null; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}
set_conf fancontroller MIROLET_DATA=r
mark=$(cursor)
systemctl start --no-block "$fc"
if pid=$(catch_run_lock "$UART"); then
  say rootmc lock "$(run_locks "$UART" && echo held)" "$(ls /run/lock | tr '\n' ' ')"
  # The service's files carry the node's group, as members' claims do.
  say rootmc group "$(stat -c %G "/run/lock/LCK..$UART" /run/lock/LCK..fancontroller | tr '\n' ' ')"
  TERM=vt100 timeout 15 script -qfec "minicom -D /dev/$UART" /tmp/rootmc.out \
    </dev/null >/dev/null 2>&1
  say rootmc exit $?
  kill -CONT "$pid"
else
  say rootmc lock none "$(ls /run/lock | tr '\n' ' ')"
fi
say rootmc said "$(tr -d '\r' </tmp/rootmc.out 2>/dev/null | grep -a -o 'Device .* is locked\.')"
wait_for 60 run_ended "$mark" "$fc"
report_journal rootmc "$mark" "$fc"

# HUPCL: the rule cleared it, so DTR stays up after a run; with HUPCL set
# again, a run's close drops DTR.
set_conf fancontroller MIROLET_DATA=h
systemctl start "$fc"
say hupcl run $? "$(stty -F "/dev/$UART" -a | grep -o -- '-\?hupcl')" "$(dtr)"
stty -F "/dev/$UART" hupcl
set_conf fancontroller MIROLET_DATA=d
systemctl start "$fc"
say dtrdown run $? "$(stty -F "/dev/$UART" -a | grep -o -- '-\?hupcl')" "$(dtr)"

# A name that is no plain name (a blank would split it into two links and
# two units, a slash leave /dev) is ignored by the package's rule: no link,
# no start, whoever wrote the line.
for name in "fan controller" "../fanout"; do
  match_line "KERNEL==\"$UART\"" | sed "s|\"fancontroller\"|\"$name\"|" >"$rules"
  udevadm control --reload
  udevadm trigger --action=add --sysname-match="$UART" --settle
  say strange props "$(udevadm info -q property -n "/dev/$UART" |
    grep -E '^(MIROLET_CONTROLLER|SYSTEMD_WANTS|DEVLINKS)=' | tr '\n' ' ')"
done
say strange links "$(ls -d /dev/fan /dev/controller /dev/fanout /fanout /dev/fancontroller 2>&1 |
  grep -vc 'No such')"

# Late controller: the UART leaves the rule; the README's line for an
# adapter with a serial number, unchanged, matches the USB adapter the host
# plugs in later (QEMU's FTDI, serial A1B2C3). Nothing here starts the
# service: udev and systemd must.
match_line 'ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ATTRS{serial}=="A1B2C3"' >"$rules"
udevadm control --reload
udevadm trigger --action=change --sysname-match="$UART" --settle
wait_for 10 test ! -e /dev/fancontroller
say late before "$(ls /dev/fancontroller 2>&1)"
# Started while the controller is absent (a timer's start, say): the
# instance waits for its device, then runs all the same, fails "no such
# file or directory" and ends failed under its own name, with a line at
# error priority that names the device and what to run. The device's job
# timeout, 90 s as shipped, is cut short.
timeout_conf=/run/systemd/system/dev-fancontroller.device.d
mkdir -p "$timeout_conf"
printf '[Unit]\nJobTimeoutSec=3\nJobRunningTimeoutSec=3\n' >"$timeout_conf/timeout.conf"
systemctl daemon-reload
set_conf fancontroller MIROLET_DATA=A MIROLET_WAIT=2
last_run=$(systemctl show -P ExecMainStartTimestampMonotonic "$fc")
started=$(now_s)
systemctl start "$fc" 2>/dev/null
say absent start $? $(($(now_s) - started))
# The journal may take a moment to have the run's last lines.
absent_told() { invocation_journal "$fc" | grep -q "is not there"; }
wait_for 10 absent_told
say absent state "$(systemctl is-failed "$fc")" \
  "$([[ $(systemctl show -P ExecMainStartTimestampMonotonic "$fc") == "$last_run" ]] &&
    echo no-new-run || echo ran)"
invocation_journal "$fc" | grep -E "^mirolet ::|^[0-9]{4}/|not there" | sed "s|^|@@ absent journal |"
invocation_journal "$fc" -p err | sed "s|^|@@ absent err |"
report_metrics absent
systemctl reset-failed "$fc"
rm -r "$timeout_conf"
systemctl daemon-reload
plug() { # case n byte
  set_conf fancontroller "MIROLET_DATA=$3"
  local mark
  mark=$(cursor)
  say plug "$2"
  if wait_for 60 test -e /dev/fancontroller; then
    say "$1" node "$(readlink /dev/fancontroller)" "$(stat -L -c '%U:%G %a' /dev/fancontroller)"
    id_path=$(udevadm info -q property -n /dev/fancontroller | sed -n 's/^ID_PATH=//p')
    say "$1" id_path "$id_path"
  fi
  wait_for 60 run_ended "$mark" "$fc"
  report_journal "$1" "$mark" "$fc"
}
unplug() { # n
  say unplug "$1"
  wait_for 60 test ! -e /dev/fancontroller
  say unplugged "$1" $?
}
plug late 1 L
# Two more instances, each with its own environment file: the adapter by
# its by-id name, and the UART, now another line, by its kernel name.
byid=$(cd /dev && ls -d serial/by-id/* | head -n 1)
instance=$(systemd-escape --path "$byid" 2>/dev/null)
say byid name "$byid" "$instance"
set_conf "$byid" MIROLET_DATA=B
mark=$(cursor)
systemctl start "fan-controller@$instance.service"
say byid start $?
report_journal byid "$mark" "fan-controller@$instance.service"
set_conf "$UART" MIROLET_DATA=2
mark=$(cursor)
systemctl start "fan-controller@$UART.service"
say second start $?
report_journal second "$mark" "fan-controller@$UART.service"
unplug 1
plug replug 2 R
unplug 2
# An adapter without a serial number, matched by the port it is plugged into.
match_line "ENV{ID_PATH}==\"$id_path\"" >"$rules"
say noserial rule "$(cat "$rules")"
udevadm control --reload
plug noserial 3 I

# Resume with the adapter plugged in: it comes back as a new device, and
# the rule sets it again; the resume unit starts after the wake-up too.
if ((SUSPEND)); then
  # Without its stamp, the timer does not catch up on a missed run when it
  # starts; and the host alone wakes the machine, not the USB controller.
  rm -f /var/lib/systemd/timers/stamp-fan-controller@fancontroller.timer
  systemctl enable --now fan-controller@fancontroller.timer
  for wakeup in /sys/bus/usb/devices/*/power/wakeup /sys/bus/pci/devices/*/power/wakeup; do
    echo disabled >"$wakeup"
  done 2>/dev/null
  set_conf fancontroller MIROLET_DATA=W
  before=$(readlink /dev/fancontroller)
  suspend_and_wake resume-usb usb3
  wait_for 30 test -e /dev/fancontroller
  say resume-usb node "$before" "$(readlink /dev/fancontroller)"
fi
kill "$reader"
wait "$reader" 2>/dev/null
say reader counts "$(cat /tmp/reader.out 2>/dev/null)"
# node_exporter, where its package is installed, reads the files without a
# scrape error.
if systemctl -q is-active prometheus-node-exporter; then
  scrape=$(
    exec 3<>/dev/tcp/127.0.0.1/9100 &&
      printf 'GET /metrics HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3 &&
      cat <&3
  )
  say scrape error "$(grep '^node_textfile_scrape_error ' <<<"$scrape")"
  say scrape mirolet "$(grep -c '^mirolet_last_attempt_success{' <<<"$scrape")"
fi
say uart tx "$(tx)"
say end
sync
systemctl poweroff --force --force
