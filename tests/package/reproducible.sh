#!/usr/bin/env bash
# Builds the last commit's release for this machine (`scripts/release
# --native`: source tarball, binary, package, SHA256SUMS) twice, in two clones
# that differ in path, clock, umask, locale and time zone, and compares the
# two dist/ directories byte for byte. Then unpacks the first release's source
# tarball where there is no git history and releases again from it: its
# binary and package must be the clones' own, and the tarball must hold the
# commit's files and SOURCE_RELEASE, nothing else. On a difference,
# diffoscope shows where. The cross builds go through the same compiler flags
# and packaging, so one architecture stands for all.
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
  git clone --quiet --no-local "$source_dir" "$1"
  release_in "$@"
}

release_in() { # dir umask faketime-offset env-assignments...
  local dir="$1" mask="$2" offset="$3"
  shift 3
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
for file in SHA256SUMS mirolet-*.tar.gz mirolet-* mirolet_*.deb; do
  compgen -G "$first/dist/$file" >/dev/null || {
    echo "  FAIL the release made no $file"
    failed=$((failed + 1))
  }
done
listing_first="$(cd "$first/dist" && ls)"
# What a release from the tarball must make again: all but the tarball, the
# recipes that carry its sums, and the sums that list them.
mapfile -t first_binaries < <(cd "$first/dist" && ls | grep -v -e '\.tar\.gz$' -e '^SHA256SUMS$' -e '^PKGBUILD$' -e '^APKBUILD$')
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
compare() { # description file-a file-b
  if cmp -s "$2" "$3"; then
    echo "  PASS $1 ($(sha256sum <"$2" | cut -c1-16)...)"
    passed=$((passed + 1))
  else
    echo "  FAIL $1: differs:"
    diffoscope --no-progress --text - "$2" "$3" | head -n 150 | sed 's/^/    /' || true
    failed=$((failed + 1))
  fi
}

# The source release, unpacked outside any git clone: git must find no
# history above it, or the release would not be tested without one.
version="$(project_version)"
tarball="$first/dist/mirolet-$version.tar.gz"
unpacked="$work/from-tarball/mirolet-$version"
mkdir -p "$work/from-tarball"
tar -xzf "$tarball" -C "$work/from-tarball"
expected="$( (git -C "$first" ls-tree -r --name-only HEAD && echo SOURCE_RELEASE) | LC_ALL=C sort)"
packed="$(tar -tzf "$tarball" | grep -v '/$' | sed "s|^mirolet-$version/||" | LC_ALL=C sort)"
if [[ "$packed" == "$expected" ]]; then
  echo "  PASS the source tarball holds the commit's $(wc -l <<<"$expected") files and SOURCE_RELEASE"
  passed=$((passed + 1))
else
  echo "  FAIL the source tarball's files are not the commit's and SOURCE_RELEASE:"
  diff <(echo "$expected") <(echo "$packed") | sed 's/^/    /'
  failed=$((failed + 1))
fi
if git -C "$unpacked" rev-parse --git-dir >/dev/null 2>&1; then
  echo "  FAIL $unpacked lies inside a git clone"
  failed=$((failed + 1))
elif release_in "$unpacked" 027 +30d LC_ALL=C.UTF-8 TZ=ZST-3; then
  for file in "${first_binaries[@]}"; do
    compare "$file from the unpacked tarball is the clone's" \
      "$first/dist/$file" "$unpacked/dist/$file"
  done
else
  failed=$((failed + 1))
fi

echo "reproducible: $passed passed, $failed failed"
((failed == 0))
