#!/usr/bin/env bash
# Builds the last commit's release for this machine (`scripts/release
# --native`: binary, package, SHA256SUMS) twice, in two clones that differ in
# path, clock, umask, locale and time zone, and compares the two dist/
# directories byte for byte. On a difference, diffoscope shows where. The
# cross builds go through the same compiler flags and packaging, so one
# architecture stands for all.
# usage: reproducible.sh SOURCE_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
root="$source_dir"
source "$source_dir/scripts/deps.sh"
# All before the builds: apt must not run under the shifted clock, when the
# package lists would look expired.
install_missing "${BUILD_PACKAGES[@]}" "${RELEASE_PACKAGES[@]}" "${REPRODUCIBLE_PACKAGES[@]}"

if [[ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no)" ]]; then
  echo "reproducible: uncommitted changes are not part of the check: it builds the last commit"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
first="$work/a"
second="$work/a-much-longer/path/to/another-clone"

build() { # clone-dir umask faketime-offset env-assignments...
  local dir="$1" mask="$2" offset="$3"
  shift 3
  git clone --quiet --no-local "$source_dir" "$dir"
  echo "== release in $dir (umask $mask, clock $offset, $*)"
  # SOURCE_DATE_EPOCH must come from the commit, not from the caller. A
  # release takes under a minute even on a loaded machine: ten mean a hang.
  (umask "$mask" &&
    env -u SOURCE_DATE_EPOCH -u LC_ALL -u LANG -u TZ "$@" \
      timeout 600 faketime -f "$offset" "$dir/scripts/release" --native >"$dir.log" 2>&1) || {
    cat "$dir.log"
    echo "reproducible: FAIL: the release in $dir failed or ran over 600 s"
    return 1
  }
}

build "$first" 022 +0 LC_ALL=C.UTF-8 TZ=YST+12
build "$second" 077 +400d LC_ALL=C LANG=C TZ=XST-14

passed=0
failed=0
for file in SHA256SUMS mirolet-* mirolet_*.deb; do
  compgen -G "$first/dist/$file" >/dev/null || {
    echo "  FAIL the release made no $file"
    failed=$((failed + 1))
  }
done
listing_first="$(cd "$first/dist" && ls)"
listing_second="$(cd "$second/dist" && ls)"
if [[ "$listing_first" != "$listing_second" ]]; then
  echo "  FAIL the two releases have different files:"
  diff <(echo "$listing_first") <(echo "$listing_second") | sed 's/^/    /'
  failed=$((failed + 1))
fi
for file in $listing_first; do
  if cmp -s "$first/dist/$file" "$second/dist/$file"; then
    echo "  PASS $file identical ($(sha256sum <"$first/dist/$file" | cut -c1-16)...)"
    passed=$((passed + 1))
  else
    echo "  FAIL $file differs:"
    # diffoscope exits 1 when it finds differences, which is known here.
    diffoscope --no-progress --text - "$first/dist/$file" "$second/dist/$file" |
      head -n 150 | sed 's/^/    /' || true
    failed=$((failed + 1))
  fi
done
echo "reproducible: $passed passed, $failed failed"
((failed == 0))
