#!/usr/bin/env bash
# The helper a unit runs after each run (service/record-run), run as systemd
# runs it: its arguments, systemd's account of the run in the environment,
# a scratch directory as the collector's. Each case says what the file must
# then hold, and what the journal (standard error) must be told.
# usage: record_run_test.sh RECORD_RUN
set -uo pipefail
helper="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dir="$work/textfile"
mkdir "$dir"
failures=0
fail() {
  echo "FAIL: $case: $*"
  failures=$((failures + 1))
}

# record RESULT EXIT_CODE EXIT_STATUS DEVICE [UNIT CONTROLLER]: runs the
# helper; its standard error lands in $work/err.
record() {
  env -i PATH="$PATH" SERVICE_RESULT="$1" EXIT_CODE="$2" EXIT_STATUS="$3" \
    MIROLET_METRICS_DIR="${metrics_dir-$dir}" \
    "$helper" "${5:-fan-controller@fancontroller}" "${6:-fancontroller}" "$4" 2>"$work/err"
}
value() { # metric: its value in the file
  sed -n "s/^$1{.*} \\([0-9]*\\)\$/\\1/p" "$dir/fan-controller@fancontroller.prom"
}
labels() { # metric: its labels in the file
  sed -n "s/^$1{\\(.*\\)} [0-9]*\$/\\1/p" "$dir/fan-controller@fancontroller.prom"
}
file="$dir/fan-controller@fancontroller.prom"
standard='controller="fancontroller",device="/dev/null"'

# case: result exit_code exit_status device :: sent result-label carried
# ("carried": the last success is the previous file's, not this run's).
cases=(
  "sent        success   exited 0    /dev/null :: 1 sent      new"
  "failed      exit-code exited 1    /dev/null :: 0 exit-code carried"
  "stopped     success   killed TERM /dev/null :: 0 killed    carried"
  "timed_out   timeout   killed TERM /dev/null :: 0 timeout   carried"
  "signal      signal    killed KILL /dev/null :: 0 signal    carried"
  "sent_again  success   exited 0    /dev/null :: 1 sent      new"
)
last_success=""
previous_inode=""
for entry in "${cases[@]}"; do
  read -r case result code status device _ sent label carried <<<"$entry"
  before=$(date +%s)
  sleep 1 # so that a carried time differs from this run's
  record "$result" "$code" "$status" "$device" || fail "exit status $?"
  after=$(date +%s)
  [[ -s "$work/err" ]] && fail "said $(cat "$work/err")"
  attempt=$(value mirolet_last_attempt_timestamp_seconds)
  success=$(value mirolet_last_success_timestamp_seconds)
  ((attempt > before && attempt <= after)) || fail "last attempt $attempt, not in ($before, $after]"
  if [[ "$carried" == new ]]; then
    [[ "$success" == "$attempt" ]] || fail "last success $success, not this run's $attempt"
    last_success="$success"
  else
    [[ "$success" == "$last_success" ]] || fail "last success $success, not the earlier $last_success"
  fi
  [[ "$(value mirolet_last_attempt_success)" == "$sent" ]] ||
    fail "success $(value mirolet_last_attempt_success), wanted $sent"
  [[ "$(labels mirolet_last_attempt_success)" == "$standard,result=\"$label\"" ]] ||
    fail "labels $(labels mirolet_last_attempt_success)"
  [[ "$(labels mirolet_last_attempt_timestamp_seconds)" == "$standard" ]] ||
    fail "labels $(labels mirolet_last_attempt_timestamp_seconds)"
  [[ "$(grep -c '^# TYPE mirolet_.* gauge$' "$file")" == 3 && "$(grep -vc '^#' "$file")" == 3 ]] ||
    fail "not three gauges: $(cat "$file")"
  # Replaced by a rename, never rewritten where a scrape could read half.
  inode=$(stat -c %i "$file")
  [[ "$inode" != "$previous_inode" ]] || fail "the file was rewritten in place"
  previous_inode="$inode"
  [[ "$(ls -A "$dir")" == "fan-controller@fancontroller.prom" ]] || fail "left: $(ls -A "$dir")"
done

case=no_device
record exit-code exited 1 "$work/gone"
grep -qx "<3>$work/gone is not there, so nothing was sent: the controller never appeared. What stands in its way: mirolet --check $work/gone" \
  "$work/err" || fail "said $(cat "$work/err")"
[[ "$(labels mirolet_last_attempt_success)" == "controller=\"fancontroller\",device=\"$work/gone\",result=\"no-device\"" ]] ||
  fail "labels $(labels mirolet_last_attempt_success)"
[[ "$(value mirolet_last_success_timestamp_seconds)" == "$last_success" ]] || fail "last success lost"

case=sent_with_device_gone_after
record success exited 0 "$work/gone"
[[ -s "$work/err" ]] && fail "said $(cat "$work/err")"
[[ "$(value mirolet_last_attempt_success)" == 1 ]] || fail "a sent run counted as failed"

case=junk_in_the_earlier_file
sed -i 's/^\(mirolet_last_success_timestamp_seconds{.*}\) .*/\1 $(touch pwned)/' "$file"
record exit-code exited 1 /dev/null
[[ "$(value mirolet_last_success_timestamp_seconds)" == 0 && ! -e pwned && ! -e "$dir/pwned" ]] ||
  fail "carried $(value mirolet_last_success_timestamp_seconds)"

case=label_values_escaped
rm -f "$dir"/*
record success exited 0 '/dev/a"b' fan-controller@x 'serial-by\x2did'
escaped='controller="serial-by\\x2did",device="/dev/a\"b"'
[[ "$(sed -n 's/^mirolet_last_attempt_timestamp_seconds{\(.*\)} [0-9]*$/\1/p' "$dir/fan-controller@x.prom")" == "$escaped" ]] ||
  fail "$(cat "$dir/fan-controller@x.prom")"

case=unit_name_made_safe
rm -f "$dir"/*
record success exited 0 /dev/null 'fan-controller@a/../b c\x2d'
[[ "$(ls -A "$dir")" == 'fan-controller@a_.._b_c_x2d.prom' ]] || fail "wrote $(ls -A "$dir")"

for setting in missing empty; do
  case="no_directory_$setting"
  rm -f "$dir"/*
  if [[ $setting == missing ]]; then metrics_dir="$work/nowhere"; else metrics_dir=""; fi
  record success exited 0 /dev/null || fail "exit status $?"
  [[ -z "$(ls -A "$dir")" && ! -e "$work/nowhere" && ! -s "$work/err" ]] ||
    fail "wrote $(ls -A "$dir" "$work") said $(cat "$work/err")"
  unset metrics_dir
done

((failures == 0)) && echo "record-run: all cases passed"
exit $((failures > 0))
