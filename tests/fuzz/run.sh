#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang-19 (tests/fuzz/CMakeLists.txt)
# and runs each for a bounded time from its seed corpus, two at a time.
# Any crash, leak, sanitizer report, timeout or failed property fails the
# step, naming the harness and the input libFuzzer saved for it.
#   tests/fuzz/run.sh SOURCE_ROOT BUILD_DIR [SECONDS_PER_HARNESS]
# The corpus grown in BUILD_DIR/corpus/NAME starts from the seeds again on
# each run; the saved inputs are in BUILD_DIR/artifacts/NAME/.
set -euo pipefail
root="$1"
build="$2"
seconds="${3:-20}"
parallel=2

cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

mapfile -t harnesses < <(sed -n 's/^  \([a-z_]*_fuzz\)$/\1/p' "$root/tests/fuzz/CMakeLists.txt")
if ((${#harnesses[@]} == 0)); then
  echo "no harness named in tests/fuzz/CMakeLists.txt" >&2
  exit 1
fi

# The symbolizer of the same release, so that a report shows file and line.
if [[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
fi
# The harnesses' own directories (fake trees) go here, not into /tmp, and
# one a crash left behind goes with the build directory.
export TMPDIR="$build/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

run_one() { # harness: fuzzes it, its log in $build/logs/NAME.log
  local name="$1" started=$SECONDS status=0
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts" "$build/logs"
  "$build/$name" "$corpus" "$root/tests/fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 \
    >"$build/logs/$name.log" 2>&1 || status=$?
  # A report that did not end the run is a failure all the same.
  if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|property failed" \
    "$build/logs/$name.log"; then
    ((status)) || status=1
  fi
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: //p' "$build/logs/$name.log")"
  echo "fuzz $name: $((SECONDS - started)) s, ${runs:-?} inputs," \
    "corpus $(find "$root/tests/fuzz/corpus/$name" -type f | wc -l) seeds" \
    "grown to $(find "$corpus" -type f | wc -l), status $status"
  if ((status)); then
    echo "== fuzz $name FAILED; the end of its log ($build/logs/$name.log):"
    grep -E "property failed|detail:|ERROR:|SUMMARY:|runtime error:|^    #[0-9]" \
      "$build/logs/$name.log" | head -40
    local saved
    for saved in "$artifacts"/*; do
      [[ -e "$saved" ]] || continue
      echo "== fuzz $name: input saved as $saved"
      echo "   replay: $build/$name $saved"
    done
    return 1
  fi
}

started=$SECONDS
failed=()
running=()
names=()
for name in "${harnesses[@]}"; do
  if ((${#running[@]} >= parallel)); then
    wait "${running[0]}" || failed+=("${names[0]}")
    running=("${running[@]:1}")
    names=("${names[@]:1}")
  fi
  run_one "$name" &
  running+=($!)
  names+=("$name")
done
for i in "${!running[@]}"; do
  wait "${running[$i]}" || failed+=("${names[$i]}")
done
echo "fuzzing: ${#harnesses[@]} harnesses, $seconds s each, $parallel at a time," \
  "$((SECONDS - started)) s in all"
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
