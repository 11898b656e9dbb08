#!/usr/bin/env bash
# The bash completion, sourced into bash as bash-completion would, against
# a stand-in mirolet whose --list gives a known set of devices.
# usage: completion_test.sh COMPLETION_SCRIPT
set -uo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/mirolet" <<'LIST'
#!/bin/sh
[ "$1" = --list ] || exit 2
printf '/dev/ttyACM0\tttyACM0\tcdc_acm\t2e8a:000a\tRaspberry Pi\tPico\tE661\n'
printf '/dev/ttyS0\tttyS0\tserial\t16550A\n'
printf '/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\tttyUSB0\tftdi_sio\t0403:6001\tFTDI\tFT232R USB UART\tA1B2C3\n'
LIST
chmod +x "$work/mirolet"
touch "$work/fan-symlink"
PATH="$work:$PATH"
# shellcheck source=/dev/null
source "$script"

failures=0
# expect WORDS... :: CANDIDATES...: completes the last word.
expect() {
    local words=() want=()
    while [[ $1 != "::" ]]; do words+=("$1"); shift; done
    shift
    want=("$@")
    COMP_WORDS=("${words[@]}")
    COMP_CWORD=$((${#words[@]} - 1))
    COMPREPLY=()
    _mirolet
    if [[ "${COMPREPLY[*]-}" != "${want[*]-}" ]]; then
        echo "FAIL: mirolet ${words[*]:1}<TAB>"
        echo "  want: ${want[*]-}"
        echo "  got:  ${COMPREPLY[*]-}"
        failures=$((failures + 1))
    else
        echo "ok: mirolet ${words[*]:1}<TAB> -> ${COMPREPLY[*]-(nothing)}"
    fi
}

by_id=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
expect mirolet "" :: "$by_id" /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0
expect mirolet /dev/tty :: /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0
expect mirolet /dev/serial/ :: "$by_id"
expect mirolet -- "" :: "$by_id" /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0
expect mirolet - :: -w --wait --byte -l --list -c --check --json -h --help --version --
expect mirolet --ch :: --check
expect mirolet --check "" :: "$by_id" /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0
expect mirolet --json -c /dev/ttyS :: /dev/ttyS0
expect mirolet --check /dev/ttyS0 "" ::
expect mirolet --w :: --wait
expect mirolet --wait "" ::
expect mirolet -w 5 "" :: "$by_id" /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0
expect mirolet --wait 5 -- "" :: "$by_id" /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0
expect mirolet -w 5 /dev/ttyS0 "" ::
expect mirolet --b :: --byte
expect mirolet --byte "" ::
expect mirolet --byte 0 "" :: "$by_id" /dev/ttyACM0 /dev/ttyS0 /dev/ttyUSB0
expect mirolet --byte=0x7f /dev/ttyA :: /dev/ttyACM0
expect mirolet --byte 0 -w 5 -- /dev/ttyS :: /dev/ttyS0
expect mirolet --byte 0 /dev/ttyS0 "" ::
expect mirolet -- - ::
expect mirolet --l :: --list
expect mirolet /dev/ttyS0 "" ::
expect mirolet -- /dev/ttyS0 "" ::
expect mirolet --help "" ::
expect mirolet "$work/fan" :: "$work/fan-symlink"

complete -p mirolet >/dev/null || { echo "FAIL: no completion registered"; failures=$((failures + 1)); }
((failures == 0)) && echo "all completion cases passed"
exit $((failures != 0))
