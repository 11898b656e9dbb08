#!/usr/bin/env bash
# Refuses calls that mean one thing on glibc and another on musl although
# both C libraries define the name. g++ always defines _GNU_SOURCE, so glibc's
# headers hand the GNU variant to every C++ caller, and the code would
# silently depend on it:
#   strerror_r  GNU returns a char * (maybe not the buffer); POSIX an int
#   basename    GNU (string.h) never modifies its argument and gives "" for
#               "dir/"; POSIX (libgen.h) may modify it and gives "dir"
#   sigpause    GNU/BSD takes a mask; POSIX (XSI) a signal number
#   qsort_r     GNU's and BSD's comparison arguments come in other orders
#   *_np        GNU's "non-portable" extensions (strerrordesc_np, ...)
# Comments are not looked at. Exit 0 when none is called, 1 listing each.
# usage: gnu_variants.sh FILE...
set -euo pipefail
pattern='(^|[^A-Za-z0-9_])(strerror_r|basename|sigpause|qsort_r|[A-Za-z_][A-Za-z0-9_]*_np)[[:space:]]*\('
found=0
for file in "$@"; do
  # Drops // comments and whole-line /* */ comment lines, keeping line numbers.
  hits="$(sed -e 's://.*$::' -e 's:^[[:space:]]*/\?\*.*$::' "$file" | grep -nE "$pattern" || true)"
  if [[ -n "$hits" ]]; then
    sed "s|^|$file:|" <<<"$hits"
    found=1
  fi
done
if ((found)); then
  echo "FAIL: GNU-only variants above: use the POSIX call (strerror_l, a" \
    "string_view split, sigsuspend, std::sort) instead"
  exit 1
fi
echo "no GNU-only variant called in $# files"
