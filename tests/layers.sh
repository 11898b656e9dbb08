#!/usr/bin/env bash
# Every include points to the same floor or one below: mirolet.cpp, then
# tool/, serial/, host/ and util/. Names each include that points up.
# usage: layers.sh SOURCE_ROOT
set -euo pipefail
cd "$1"
floors=(tool serial host util)
status=0
for i in "${!floors[@]}"; do
  above=("${floors[@]:0:i}")
  ((${#above[@]})) || continue
  pattern="#include \"($(IFS='|'; echo "${above[*]}"))/"
  if grep -nE "$pattern" "${floors[i]}"/*.[ch]pp; then
    echo "layers: the includes above point up from ${floors[i]}/" >&2
    status=1
  fi
done
exit "$status"
