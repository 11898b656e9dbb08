#!/bin/bash
# Run in the shipped service's sandbox in place of mirolet (same unit,
# other ExecStart=): reports what the run there can see and do of what its
# lock files need. $1: the device, as the instance names it.
set -u
read -r major minor < <(stat -L -c '%t %T' "/dev/$1")
mm="$((16#$major)):$((16#$minor))"
can() { "$@" >/dev/null 2>&1 && echo yes || echo no; }
echo "probe udev $(can test -r "/run/udev/data/c$mm")"
echo "probe sysfs $(can readlink -e "/sys/dev/char/$mm")"
echo "probe lockdir $(can touch "/run/lock/LCK..probe$$")"
rm -f "/run/lock/LCK..probe$$"
echo "probe owner $(stat -c %U:%G /run/lock/LCK..planted 2>&1)"
echo "probe holder $(can test -r "/proc/$(cat /run/lock/holder.pid)/status")"
echo "probe etc $(can touch /etc/probe)"
