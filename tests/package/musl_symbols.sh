#!/usr/bin/env bash
# Checks that every C-library symbol the given objects need is defined by
# musl's libc.a (Debian's musl-dev), so the tool builds against musl as well
# as glibc. Debian has no C++ toolchain for musl, so the objects are the
# glibc build's, compiled without _FORTIFY_SOURCE (whose __*_chk wrappers
# are glibc's own); a symbol counts as the C library's when glibc defines it.
# Exit 0: all present; 1: some missing (listed); 77: musl-dev not installed.
# usage: musl_symbols.sh CXX OBJECT...
set -euo pipefail
cxx="$1"
shift
# CMake hands a list of objects over as one argument joined by ';'.
objects=()
for arg in "$@"; do
  IFS=';' read -ra split <<<"$arg"
  objects+=("${split[@]}")
done

multiarch="$("$cxx" -print-multiarch)"
musl_triplet="${multiarch%-gnu*}-musl"
musl_libc="/usr/lib/$musl_triplet/libc.a"
musl_include="/usr/include/$musl_triplet"
if [[ ! -f "$musl_libc" ]]; then
  echo "skipped: no $musl_libc (apt-get install musl-dev)"
  exit 77
fi

# Defined symbols, one name a line, without glibc's @version suffixes.
defined() { # nm-arguments...
  nm --defined-only --format=posix "$@" 2>/dev/null |
    awk 'NF >= 2 && $2 ~ /^[A-Za-z]$/ && $2 !~ /^[bdrtU]$/ { sub(/@.*/, "", $1); print $1 }' |
    sort -u
}

glibc="$(
  {
    defined -D "$("$cxx" -print-file-name=libc.so.6)"
    defined -D "$("$cxx" -print-file-name=libm.so.6)"
    defined "$("$cxx" -print-file-name=libc_nonshared.a)"
  } | sort -u
)"
musl="$(defined "$musl_libc")"
needed="$(nm -u --format=posix "${objects[@]}" | awk 'NF >= 2 { sub(/@.*/, "", $1); print $1 }' | sort -u |
  comm -12 - <(echo "$glibc"))"
if [[ -z "$needed" ]]; then
  # Every object calls the C library: nothing found means nm read nothing.
  echo "FAIL: no C-library symbol found in: ${objects[*]}"
  exit 1
fi

declare -A in_musl
while read -r symbol; do
  in_musl["$symbol"]=1
done <<<"$musl"
missing=()
while read -r symbol; do
  [[ -n "${in_musl[$symbol]:-}" ]] && continue
  # glibc's headers rename some calls that musl's leave alone: fcntl becomes
  # fcntl64 with 64-bit file offsets, sscanf becomes __isoc99_sscanf. A musl
  # build calls the plain name.
  plain="$symbol"
  [[ "$plain" == __isoc99_* ]] && plain="${plain#__isoc99_}"
  [[ "$plain" == *64 ]] && plain="${plain%64}"
  [[ "$plain" != "$symbol" && -n "${in_musl[$plain]:-}" ]] && continue
  # glibc's makedev, major and minor are inline functions, called as
  # gnu_dev_* where the compiler does not inline them (-O0); musl's are
  # macros.
  if [[ "$symbol" == gnu_dev_* ]] &&
    grep -qE "^#define ${symbol#gnu_dev_}\(" "$musl_include/sys/sysmacros.h" 2>/dev/null; then
    continue
  fi
  missing+=("$symbol")
done <<<"$needed"

count="$(wc -l <<<"$needed")"
if ((${#missing[@]})); then
  echo "FAIL: ${#missing[@]} of $count C-library symbols are missing from musl ($musl_libc):"
  printf '  missing from musl: %s\n' "${missing[@]}"
  exit 1
fi
echo "all $count C-library symbols the objects need are in musl ($musl_libc)"
