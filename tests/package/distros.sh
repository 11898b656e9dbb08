#!/usr/bin/env bash
# Builds the packages for other distributions from the release's source
# tarball, each through its own build system, which runs the tests too:
#   Fedora/openSUSE  packaging/rpm/mirolet.recipe with rpmbuild (Debian's rpm,
#                    with an empty database: --nodeps), then rpmlint;
#   Arch             packaging/arch/PKGBUILD with makepkg -d, as an
#                    unprivileged build user (makepkg refuses root);
#   Alpine           packaging/alpine/APKBUILD, its functions sourced in a
#                    stub of abuild's environment (Debian has no abuild).
# Every package's files are compared with the Debian package's by role:
# binary, manual page, completion, licence, units and rules, examples, README.
# usage: distros.sh SOURCE_DIR DIST_DIR
set -uo pipefail
source_dir="$(cd "$1" && pwd)"
dist="$(cd "$2" && pwd)"
root="$source_dir"
source "$source_dir/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" "${DISTRO_PACKAGES[@]}"
version="$(project_version)"
# Every core for the builds and their tests, as a packager's machine would
# use them; ctest takes its parallel level from the environment.
jobs="$(nproc)"
export CTEST_PARALLEL_LEVEL="$jobs"
tarball="$dist/mirolet-$version.tar.gz"
deb="$dist/mirolet_${version}_$(dpkg --print-architecture).deb"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# World-readable, for the build user.
chmod 755 "$work"
source "$source_dir/tests/package/verdicts.sh"

# One line per installed file: its role and its name as the role compares
# it. A licence is a licence whatever its name (copyright, LICENSE); the
# manual page is compared compressed or not; Debian's changelog and lintian
# overrides have no counterpart elsewhere. Anything else is "other", so a
# file one package has and another lacks shows.
roles() { # staged-root
  (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort | awk '
    /^usr\/share\/lintian\// || /\/changelog(\.gz)?$/ { next }
    /^usr\/lib\/\.build-id\// { next }
    /^usr\/bin\// { print "binary", $0; next }
    /^usr\/share\/man\// { sub(/\.gz$/, ""); print "manual", $0; next }
    /^usr\/share\/bash-completion\/completions\// { print "completion", $0; next }
    /\/(copyright|LICENSE[^\/]*|COPYING)$/ { print "licence", "-"; next }
    /\.(service|timer|rules|path|socket)$/ { n = $0; sub(/.*\//, "", n); print "unit", n; next }
    /\/examples\// { n = $0; sub(/.*\/examples\//, "", n); print "example", n; next }
    /\/README[^\/]*$/ { n = $0; sub(/.*\//, "", n); print "readme", n; next }
    { print "other", $0 }' | LC_ALL=C sort
}

same_roles_as_deb() { # staged-root
  local reference staged
  reference="$work/deb-root"
  if [[ ! -d "$reference" ]]; then
    mkdir "$reference" && dpkg-deb -x "$deb" "$reference" || return 1
  fi
  diff <(roles "$reference") <(roles "$1") || return 1
  # The binary must run, not merely be there.
  [[ -x "$1/usr/bin/mirolet" ]] && "$1/usr/bin/mirolet" --version | grep -qx "mirolet $version" || {
    echo "usr/bin/mirolet is not this version's running binary"
    return 1
  }
  echo "  $(roles "$1" | cut -d' ' -f1 | uniq -c | awk '{printf "%s %s, ", $1, $2}')"
}

# --- Fedora/openSUSE ---------------------------------------------------------
rpm_top="$work/rpm"
rpm_built() {
  mkdir -p "$rpm_top/SOURCES" && cp "$tarball" "$rpm_top/SOURCES/" || return 1
  # No debuginfo subpackage: Debian's rpm lacks debugedit's tools for it.
  # The packager's name comes from the build system, not from the RPM recipe.
  rpmbuild -bb --nodeps --define "_topdir $rpm_top" --define "debug_package %{nil}" \
    --define "packager mirolet developers <mirolet@example.org>" \
    --define "_smp_mflags -j$jobs" "$source_dir/packaging/rpm/mirolet.recipe" >"$work/rpmbuild.log" 2>&1 || {
    cat "$work/rpmbuild.log"
    return 1
  }
  grep -E '^(100% tests passed|[0-9]+% tests passed)' "$work/rpmbuild.log" | sed 's/^/  %check: /'
  ls "$rpm_top"/RPMS/*/mirolet-"$version"-1.*.rpm >/dev/null
}

rpmlint_no_errors() {
  local output lint_copy
  # rpmlint takes a file for a recipe only by the suffix RPM's own tools
  # give recipes; the copy carries it, and the count below proves that the
  # recipe and the package were both looked at.
  lint_copy="$work/rpmlint/mirolet.spec"
  mkdir -p "$work/rpmlint" && cp "$source_dir/packaging/rpm/mirolet.recipe" "$lint_copy" || return 1
  output="$(rpmlint --config "$source_dir/tests/package/rpmlint.toml" "$lint_copy" "$rpm_top"/RPMS/*/mirolet-"$version"-*.rpm 2>&1)"
  echo "$output"
  grep -qE '^ *1 packages and 1 specfiles checked; 0 errors' <<<"$output"
}

rpm_roles() {
  local staged="$work/rpm-root"
  mkdir -p "$staged" &&
    (cd "$staged" && rpm2cpio "$rpm_top"/RPMS/*/mirolet-"$version"-*.rpm | cpio -idm --quiet) &&
    same_roles_as_deb "$staged"
}

# --- Arch ----------------------------------------------------------------------
arch_dir="$work/arch"
build_user=mirolet-build
arch_built() {
  id "$build_user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$build_user" || return 1
  mkdir -p "$arch_dir" && cp "$source_dir/packaging/arch/PKGBUILD" "$tarball" "$arch_dir/" &&
    chown -R "$build_user" "$arch_dir" || return 1
  # -d: Debian's pacman has no database of what is installed; the build's
  # dependencies are this machine's Debian packages. Unsigned, uncompressed
  # beyond gzip, for the comparison below.
  (cd "$arch_dir" && runuser -u "$build_user" -- env -i PATH=/usr/bin:/bin HOME="$arch_dir" \
    PKGEXT=.pkg.tar.gz MAKEFLAGS="-j$jobs" CTEST_PARALLEL_LEVEL="$jobs" makepkg -d --noconfirm) >"$work/makepkg.log" 2>&1 || {
    cat "$work/makepkg.log"
    return 1
  }
  grep -E '[0-9]+% tests passed' "$work/makepkg.log" | sed 's/^/  check(): /'
  ls "$arch_dir"/mirolet-"$version"-1-*.pkg.tar.gz >/dev/null
}

arch_roles() {
  local staged="$work/arch-root" package
  package="$(ls "$arch_dir"/mirolet-"$version"-1-*.pkg.tar.gz)"
  mkdir -p "$staged" && bsdtar -xf "$package" -C "$staged" --exclude '.PKGINFO' \
    --exclude '.BUILDINFO' --exclude '.MTREE' &&
    bsdtar -xOf "$package" .PKGINFO | grep -qx "pkgver = $version-1" &&
    same_roles_as_deb "$staged"
}

# --- Alpine --------------------------------------------------------------------
# What abuild gives an APKBUILD's functions: its directories, the build
# triplets, and the helpers that abuild itself defines. The stub runs in a
# shell of its own: errexit, which abuild relies on for the APKBUILD's
# functions, is ignored in a subshell tested with ||.
alpine_stub='
  startdir="$1" tarball="$2" version="$3"
  srcdir="$startdir/src"
  pkgdir="$startdir/pkg/mirolet"
  CBUILD="$(gcc -dumpmachine)"
  export CBUILD CHOST="$CBUILD" CTARGET="$CBUILD" JOBS="$CTEST_PARALLEL_LEVEL"
  export MAKEFLAGS="-j$JOBS"
  default_prepare() { :; }
  msg() { echo ">>> $*"; }
  die() {
    echo "ERROR: $*" >&2
    exit 1
  }
  . "$startdir/APKBUILD"
  [[ "$pkgname" == mirolet && "$pkgver" == "$version" && "$license" == MIT ]] ||
    die "APKBUILD names $pkgname $pkgver ($license)"
  [[ "$source" == "$pkgname-$pkgver.tar.gz" ]] || die "APKBUILD source is $source"
  mkdir -p "$srcdir" "$pkgdir"
  tar -xzf "$tarball" -C "$srcdir"
  builddir="${builddir:-$srcdir/$pkgname-$pkgver}"
  cd "$builddir"
  if type prepare >/dev/null 2>&1; then prepare; else default_prepare; fi
  for step in build check package; do
    cd "$builddir"
    msg "$step()"
    "$step"
  done
  msg "done"
'
alpine_dir="$work/alpine"
alpine_staged() {
  mkdir -p "$alpine_dir" && cp "$source_dir/packaging/alpine/APKBUILD" "$alpine_dir/" || return 1
  bash -e -c "$alpine_stub" stub "$alpine_dir" "$tarball" "$version" >"$work/abuild.log" 2>&1 &&
    tail -n 1 "$work/abuild.log" | grep -qx ">>> done" || {
    cat "$work/abuild.log"
    return 1
  }
  grep -E '[0-9]+% tests passed' "$work/abuild.log" | sed 's/^/  check(): /'
}

echo "== rpm"
if check "rpmbuild -bb builds the RPM from the source tarball, its tests passing" rpm_built; then
  check "rpmlint finds no errors in the RPM recipe and the RPM" rpmlint_no_errors
  check "the RPM's files are the .deb's, role by role" rpm_roles
fi
echo "== arch"
if check "makepkg builds the Arch package from the source tarball, its tests passing" arch_built; then
  check "the Arch package's files are the .deb's, role by role" arch_roles
fi
echo "== alpine"
if check "the APKBUILD's build, check and package run in a stub of abuild" alpine_staged; then
  check "the APKBUILD's staged files are the .deb's, role by role" same_roles_as_deb "$alpine_dir/pkg/mirolet"
fi
verdicts distros
