#!/bin/sh
# The job done with coreutils: configure, wait, send the first byte.
# usage: stty_printf.sh DEVICE DATA
# A shell cannot claim exclusive use (TIOCEXCL) or drain explicitly; the
# close of descriptor 3 at exit waits for the output to drain.
set -e
exec 3<>"$1"
stty -F "$1" 115200 cs8 -parenb -cstopb -crtscts -ixon -ixoff raw -echo
sleep 1
printf '%.1s' "$2" >&3
