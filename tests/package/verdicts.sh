# shellcheck shell=bash
# Sourced by the package checks: one verdict a check, counted.
passed=0
failed=0

# Runs the command with its output held. PASS shows the lines it indented
# to be said (a count, a test summary); FAIL shows the end of its output,
# where a build's or a tool's reason is. The status is the command's, so
# that checks of what a step made run only when it made it.
check() { # description, command...
  local what="$1"
  shift
  local output
  if output="$("$@" 2>&1)"; then
    echo "  PASS $what"
    printf '%s\n' "$output" | grep '^  ' || true
    passed=$((passed + 1))
  else
    echo "  FAIL $what"
    printf '%s\n' "$output" | tail -n 100 | sed 's/^/    /'
    failed=$((failed + 1))
    return 1
  fi
}

# The tally; the status is 0 only if every check passed.
verdicts() { # name of the checks
  echo "$1: $passed passed, $failed failed"
  ((failed == 0))
}
