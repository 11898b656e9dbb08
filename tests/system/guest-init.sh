#!/bin/busybox sh
# First process of the test guest: runs mirolet against each serial line
# described under /lines and reports every result on the console as text
# starting with "@@ ", which the host parses. Then powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
echo 1 >/proc/sys/kernel/printk
# /case.conf: MODULES, to load first, in order; SETUP, a command run once the
# devices are there.
# /lines/N.conf, one per line under test: DEVICE; GONE, a command that makes
# the device disappear, empty where the hardware cannot be removed; FAR, the
# far end of the wire when it is inside the guest (a USB gadget's tty),
# empty when it is the host's; STALL, set where the far end can be made to
# never take the byte (a gadget whose tty was never opened); HOLD, set where
# the host can stop reading its end of the wire until the emulated UART can
# hand it nothing more, so that the run's byte stays in the transmitter;
# CRON, set where the examples for mdev and cron run on this line: "scan"
# where mdev -s names the device, "uevent" where mdev -d hears of it.
. /case.conf

say() { echo "@@ $*"; }
for module in $MODULES; do
  insmod "/modules/$module.ko" || say note "insmod $module failed"
done
for conf in /lines/*.conf; do
  . "$conf"
  tries=0
  while [ ! -c "$DEVICE" ] && [ $tries -lt 100 ]; do
    usleep 100000
    tries=$((tries + 1))
  done
  [ -c "$DEVICE" ] || say note "$DEVICE did not appear"
  chmod 666 "$DEVICE"
done
echo "nobody:x:65534:65534:nobody:/:/bin/false" >/etc/passwd
echo "nogroup:x:65534:" >/etc/group
[ -n "$SETUP" ] && { eval "$SETUP" || say note "setup failed"; }
say kernel "$(uname -rm)"
/mirolet --list 2>&1 | sed "s/^/@@ list /"
say user "$(su -s /bin/sh nobody -c id)"

# Ends the case named $1: the host takes everything that reached the far
# ends of the wires so far as that case's, and answers with an empty line.
# Nothing more goes out on any line before the answer, so every byte is
# told to the case that sent it, however late the host reads.
end_case() {
  say sync "$1"
  read -r answer
}
report() { # case exit-status
  sed "s|^|@@ $1 out |" /tmp/out
  sed "s|^|@@ $1 err |" /tmp/err
  say "$1" exit "$2"
}
# Starts a run on $DEVICE with data $2 in the background, writing to
# /tmp/$1.out and /tmp/$1.err; $run is its PID. The output file goes first:
# one left by the previous line's case would announce a wait that has not
# begun.
start_run() {
  rm -f "/tmp/$1.out"
  /mirolet "$DEVICE" "$2" >"/tmp/$1.out" 2>"/tmp/$1.err" &
  run=$!
}
# Runs mirolet on $DEVICE with data $2 in the background as case $1, and
# reports it with the time from its sending line to its exit.
timed_run() {
  start_run "$1" "$2"
  tries=0
  while ! grep -qs "sending data" "/tmp/$1.out" && [ $tries -lt 3000 ]; do
    usleep 10000
    tries=$((tries + 1))
  done
  sending=$(uptime_s)
  finish_run "$1"
  say "$line/$1" seconds "$sending $(uptime_s)"
  report "$line/$1" $status
}
# Waits for the run that start_run $1 began; its exit status is $status,
# and its output becomes the case's (/tmp/out, /tmp/err) for report.
finish_run() {
  wait $run
  status=$?
  cp "/tmp/$1.out" /tmp/out
  cp "/tmp/$1.err" /tmp/err
}
# Waits for the run writing to $1 to announce its one-second wait, for up
# to 30 s, however slow the emulated board. Until the run's shell creates
# it, the file does not exist, and grep stays silent about that: on the Pis
# the console shares the UART under test, and any stray text on it would be
# taken for bytes on the wire.
wait_for_wait() {
  tries=0
  while ! grep -qs "waiting 1 second" "$1" && [ $tries -lt 1500 ]; do
    usleep 20000
    tries=$((tries + 1))
  done
}
as_nobody() { su -s /bin/sh nobody -c "$*"; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }

# The examples for systems without udev and systemd, as a user installs them
# (/examples: the mdev.conf line, its device name put in by the host, and the
# crontab as shipped): mdev names the line /dev/fancontroller, owned by group
# dialout, mode 0660, and clears HUPCL; crond runs the crontab of fanctl, a
# user in dialout, once. The clock is set to just before the crontab's tenth
# minute so that the run comes within seconds; crond is stopped once it has,
# so that nothing else reaches any wire.
cron_case() {
  tag="cron/$line"
  say "$tag" before "$(stty -a -F "$DEVICE" | tr '\n' ' ')"
  say "$tag" sysfs "$(readlink -f "/sys/class/tty/$line")"
  # The accounts mdev.conf and the crontab name; the guest had only nobody.
  echo "root:x:0:0:root:/:/bin/sh" >>/etc/passwd
  echo "root:x:0:" >>/etc/group
  echo "dialout:x:20:fanctl" >>/etc/group
  echo "fanctl:x:101:" >>/etc/group
  echo "fanctl:x:101:101:fan controller:/:/bin/false" >>/etc/passwd
  mkdir -p /usr/bin /etc/crontabs
  ln -s /mirolet /usr/bin/mirolet
  # The line after the example's leaves every other node as devtmpfs made
  # it ("!": no node made, none changed), where a real mdev.conf has lines
  # of its own.
  cp /examples/mdev.conf /etc/mdev.conf
  echo '.* root:root 0600 !' >>/etc/mdev.conf
  if [ "$CRON" = uevent ]; then
    # The line for a USB port matches only the kernel's report of the
    # device, which a running mdev -d hears: replayed, as after a replug.
    # Sent again each second until mdev, which may not be listening yet,
    # has made the node; then mdev's command has until HUPCL is clear.
    mdev -df &
    mdev_pid=$!
    tries=0
    while [ ! -c /dev/fancontroller ] && [ $tries -lt 30 ]; do
      echo add >"/sys/class/tty/$line/uevent"
      sleep 1
      tries=$((tries + 1))
    done
    tries=0
    while ! stty -a -F /dev/fancontroller 2>/dev/null | grep -q -- -hupcl &&
      [ $tries -lt 300 ]; do
      usleep 100000
      tries=$((tries + 1))
    done
    kill "$mdev_pid"
    wait "$mdev_pid"
  else
    # The boot's scan, as a system with mdev runs it.
    mdev -s
  fi
  say "$tag" node "$(stat -c '%A %U %G' /dev/fancontroller 2>&1)"
  say "$tag" after "$(stty -a -F /dev/fancontroller 2>&1 | tr '\n' ' ')"
  crontab -c /etc/crontabs -u fanctl /examples/fan-controller.crontab
  date -s "2030-01-01 00:09:58" >/dev/null
  crond -f -c /etc/crontabs -L /tmp/crond.log &
  crond_pid=$!
  started=$(uptime_s)
  # crond logs each job it starts, with the user and the PID.
  tries=0
  job=
  while [ -z "$job" ] && [ $tries -lt 900 ]; do
    usleep 100000
    tries=$((tries + 1))
    job=$(sed -n 's/.*USER fanctl pid *\([0-9]*\) cmd.*/\1/p' /tmp/crond.log 2>/dev/null)
  done
  if [ -n "$job" ]; then
    # The job stays a zombie until crond's next round, 10 s on.
    say "$tag" job "$(grep -E '^(Uid|Gid|Groups):' "/proc/$job/status" 2>&1 | tr '\t\n' '  ')"
    tries=0
    while [ -d "/proc/$job" ] && ! grep -qs '^State:.*Z' "/proc/$job/status" &&
      [ $tries -lt 600 ]; do
      usleep 100000
      tries=$((tries + 1))
    done
    say "$tag" seconds "$started $(uptime_s)"
  fi
  kill "$crond_pid"
  wait "$crond_pid"
  sed "s|^|@@ $tag log |" /tmp/crond.log
  end_case "$line/cron"
}

end_case boot
for conf in /lines/*.conf; do
  DEVICE= GONE= FAR= STALL= HOLD= CRON=
  . "$conf"
  line=${DEVICE#/dev/}
  if [ -n "$STALL" ]; then
    # Must come before anything opens $FAR: from then on the gadget keeps
    # taking bytes.
    timed_run stall S
    end_case "$line/stall"
  fi
  if [ -n "$HOLD" ]; then
    # Before the happy case, so that a byte the UART still held would show
    # up in it. The host answers once its end of the wire is full.
    say hold "$line"
    read -r answer
    timed_run held Y
    end_case "$line/held"
  fi
  if [ -n "$FAR" ]; then
    stty -F "$FAR" raw -echo
    cat "$FAR" >/tmp/far.bin &
    far_reader=$!
  fi

  /mirolet "$DEVICE" H >/tmp/out 2>/tmp/err
  report "$line/happy" $?
  end_case "$line/happy"
  # stty opens the line too, which some UART models show on the wire: a
  # case of its own.
  stty -a -F "$DEVICE" 2>&1 | sed "s|^|@@ $line/happy stty |"
  end_case "$line/stty"

  start_run first B
  wait_for_wait /tmp/first.out
  as_nobody /mirolet "$DEVICE" X >/tmp/out 2>/tmp/err
  report "$line/busy_second" $?
  finish_run first
  report "$line/busy_first" $status
  end_case "$line/busy"

  /mirolet /dev/ttyNOPE0 M >/tmp/out 2>/tmp/err
  report "$line/missing" $?
  end_case "$line/missing"

  [ -n "$CRON" ] && cron_case
  if [ -n "$GONE" ]; then
    start_run gone G
    wait_for_wait /tmp/gone.out
    eval "$GONE"
    finish_run gone
    report "$line/gone" $status
    end_case "$line/gone"
  fi
  if [ -n "$FAR" ]; then
    usleep 200000
    kill $far_reader
    say "$line/far" "$(od -An -tx1 /tmp/far.bin | tr -d ' \n')"
    dmesg | grep "set line:" | tail -1 | sed "s|^|@@ $line/linecoding |"
  fi
done
say end
sync
poweroff -f
