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
# binary, manual page, completion, licence, the live units in the unit
# directory, the udev rule in the rules directory, the package's defaults,
# the administrator's empty /etc/mirolet, examples, README. Alpine ships no
# systemd units, nor the defaults and /etc/mirolet that only they read. Each
# one's installed files are filled in (no "@WORD@" left, no empty group, the
# distribution's own serial group), and each one's install and removal
# scripts reload systemd and udev, enabling nothing, or leave that to the
# distribution's hooks.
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
# Each build with its tests takes under half a minute on 15 cores; the
# limit leaves room for a two-core machine. A tool that hangs fails its check.
build_limit=1800
deb="$dist/mirolet_${version}_$(dpkg --print-architecture).deb"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# World-readable, for the build user.
chmod 755 "$work"
source "$source_dir/tests/package/verdicts.sh"

# One line per installed file: its role and its name as the role compares
# it. A licence is a licence whatever its name (copyright, LICENSE); the
# manual page is compared compressed or not; Debian's changelog and lintian
# overrides have no counterpart elsewhere. The units, the rule and the
# defaults are compared with their directories: a unit, rule or socket
# anywhere else is "misplaced". Directories under /etc are listed too
# ("settings-dir"), so that the administrator's empty /etc/mirolet counts.
# Anything else is "other", so a file one package has and another lacks
# shows.
roles() { # staged-root
  (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' -o -type d -path './etc/*' -printf '%P/\n') |
    LC_ALL=C sort | awk '
    /^etc\/.*\/$/ { print "settings-dir", $0; next }
    /^usr\/share\/lintian\// || /\/changelog(\.gz)?$/ { next }
    /^usr\/lib\/\.build-id\// { next }
    /^usr\/bin\// { print "binary", $0; next }
    /^usr\/share\/man\// { sub(/\.gz$/, ""); print "manual", $0; next }
    /^usr\/share\/bash-completion\/completions\// { print "completion", $0; next }
    /^usr\/share\/fish\/vendor_completions\.d\// { print "completion", $0; next }
    /^usr\/share\/zsh\/(vendor-completions|site-functions)\// {
      n = $0; sub(/.*\//, "", n); print "completion", "zsh/" n; next }
    /\/(copyright|LICENSE[^\/]*|COPYING)$/ { print "licence", "-"; next }
    /^usr\/lib\/systemd\/system\/[^\/]+\.(service|timer)$/ { print "unit", $0; next }
    /^usr\/lib\/udev\/rules\.d\/[^\/]+\.rules$/ { print "rule", $0; next }
    /^usr\/lib\/mirolet\/[^\/]+$/ { print "defaults", $0; next }
    /\.(service|timer|rules|path|socket)$/ { print "misplaced", $0; next }
    /\/examples\// { n = $0; sub(/.*\/examples\//, "", n); print "example", n; next }
    /\/README[^\/]*$/ { n = $0; sub(/.*\//, "", n); print "readme", n; next }
    { print "other", $0 }' | LC_ALL=C sort
}

# The Debian package's roles, less those named (Alpine's lack of systemd),
# against the staged package's.
same_roles_as_deb() { # staged-root [role left out...]
  local reference staged="$1" left_out
  shift
  reference="$work/deb-root"
  if [[ ! -d "$reference" ]]; then
    mkdir "$reference" && dpkg-deb -x "$deb" "$reference" || return 1
  fi
  left_out=(cat)
  (($#)) && left_out=(grep -vE "^($(IFS='|' && echo "$*")) ")
  diff <(roles "$reference" | "${left_out[@]}") <(roles "$staged") || return 1
  # The binary must run, not merely be there.
  [[ -x "$staged/usr/bin/mirolet" ]] && timeout 10 "$staged/usr/bin/mirolet" --version | grep -qx "mirolet $version" || {
    echo "usr/bin/mirolet is not this version's running binary"
    return 1
  }
  echo "  $(roles "$staged" | cut -d' ' -f1 | uniq -c | awk '{printf "%s %s, ", $1, $2}')"
}

# Where each stage must hold what systemd and udev read, on its own terms
# rather than by the .deb's: the service and the timer in the unit
# directory, the service naming the package's binary and defaults; the rule
# in the rules directory; the defaults under /usr/lib/mirolet; /etc/mirolet
# an empty directory and no file anywhere under /etc. With no unit
# directory (Alpine), none of the units, the defaults or /etc/mirolet.
live_files_placed() { # staged-root unit-dir|- rules-dir
  local staged="$1" units="$2" rules="$3" status=0 found
  [[ -f "$staged/$rules/70-mirolet.rules" ]] || {
    echo "no $rules/70-mirolet.rules"
    status=1
  }
  if [[ "$units" != - ]]; then
    local service="$staged/$units/fan-controller@.service"
    [[ -f "$service" && -f "$staged/$units/fan-controller@.timer" ]] || {
      echo "no fan-controller@.service and .timer in $units"
      status=1
    }
    grep -q '^ExecStart=.* /usr/bin/mirolet %I$' "$service" 2>/dev/null &&
      grep -qx 'EnvironmentFile=/usr/lib/mirolet/fan-controller.conf' "$service" || {
      echo "the service names no /usr/bin/mirolet or /usr/lib/mirolet/fan-controller.conf"
      status=1
    }
    [[ -f "$staged/usr/lib/mirolet/fan-controller.conf" ]] || {
      echo "no defaults usr/lib/mirolet/fan-controller.conf"
      status=1
    }
    [[ -d "$staged/etc/mirolet" ]] && [[ -z "$(ls -A "$staged/etc/mirolet")" ]] || {
      echo "etc/mirolet is not an empty directory"
      status=1
    }
  else
    found="$(cd "$staged" && find . -name '*.service' -o -name '*.timer' -o -path ./usr/lib/mirolet -o -path ./etc/mirolet)"
    [[ -z "$found" ]] || {
      echo "systemd's files where there is no systemd:"
      echo "$found"
      status=1
    }
  fi
  found="$(cd "$staged" && find ./etc ! -type d 2>/dev/null)"
  [[ -z "$found" ]] || {
    echo "files under /etc:"
    echo "$found"
    status=1
  }
  return "$status"
}

# Every installed text file is filled in: no placeholder "@LIKE_THIS@" left,
# no empty serial group where the units, the rule or the manual name it,
# and the group they name is the distribution's.
filled_in() { # staged-root group
  local staged="$1" group="$2" status=0 file text
  while IFS= read -r -d '' file; do
    if [[ "$file" == *.gz ]]; then
      text="$(zcat "$file")" || return 1
    elif grep -qI . "$file"; then
      text="$(cat "$file")"
    else
      continue
    fi
    if grep -nE '@[A-Z][A-Z0-9_]*@' <<<"$text" ||
      grep -nE '^SupplementaryGroups= *$|GROUP=""|group [;.,]|^\.BR +,|^\.BR *$' <<<"$text"; then
      echo "in ${file#"$staged/"}"
      status=1
    fi
  done < <(find "$staged" -type f -print0)
  local services rules manuals
  mapfile -t services < <(find "$staged" -name 'fan-controller@.service')
  mapfile -t rules < <(find "$staged" -name '70-mirolet.rules')
  mapfile -t manuals < <(find "$staged/usr/share/man" -name 'mirolet.1*')
  if ((${#services[@]})) && ! grep -qx "SupplementaryGroups=$group" "${services[@]}"; then
    echo "the service's group is not $group:"
    grep -h '^SupplementaryGroups' "${services[@]}"
    status=1
  fi
  if ! ((${#rules[@]})) || ! grep -q "GROUP=\"$group\"" "${rules[@]}"; then
    echo "the rule's group is not $group"
    status=1
  fi
  if ! ((${#manuals[@]})) || ! zcat -f "${manuals[@]}" | grep -q "^\.BR $group ,\$"; then
    echo "the manual does not name the group $group"
    status=1
  fi
  return "$status"
}

# --- Fedora/openSUSE ---------------------------------------------------------
rpm_top="$work/rpm"
rpm_built() {
  mkdir -p "$rpm_top/SOURCES" && cp "$tarball" "$rpm_top/SOURCES/" || return 1
  # No debuginfo subpackage: Debian's rpm lacks debugedit's tools for it.
  # The packager's name comes from the build system, not from the RPM recipe.
  timeout "$build_limit" rpmbuild -bb --nodeps --define "_topdir $rpm_top" --define "debug_package %{nil}" \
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
  output="$(timeout 300 rpmlint --config "$source_dir/tests/package/rpmlint.toml" "$lint_copy" "$rpm_top"/RPMS/*/mirolet-"$version"-*.rpm 2>&1)"
  echo "$output"
  grep -qE '^ *1 packages and 1 specfiles checked; 0 errors' <<<"$output"
}

# %post and %postun reread the units and the rule (Debian's rpm has no
# systemd-rpm-macros: the recipe's fallbacks do it), no scriptlet enables,
# starts or presets a unit, and no file is configuration.
rpm_scriptlets_ok() {
  local package scripts phase body status=0
  package="$(ls "$rpm_top"/RPMS/*/mirolet-"$version"-*.rpm)" &&
    scripts="$(rpm -qp --scripts "$package")" || return 1
  for phase in postinstall postuninstall; do
    body="$(awk -v p="$phase" '/^[a-z]+ scriptlet/ { on = ($1 == p); next } on' <<<"$scripts")"
    grep -q 'systemctl --system daemon-reload' <<<"$body" &&
      grep -q 'udevadm control --reload' <<<"$body" || {
      echo "the $phase scriptlet rereads no units or no rules"
      status=1
    }
  done
  if grep -vE '^\s*#' <<<"$scripts" | grep -E 'enable|start|preset'; then
    status=1
  fi
  if rpm -qpc "$package" | grep -v '^(contains no files)$'; then
    echo "configuration files: there is none to name"
    status=1
  fi
  ((status == 0)) || echo "$scripts"
  return "$status"
}

rpm_roles() {
  local staged="$rpm_root"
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
  (cd "$arch_dir" && timeout "$build_limit" runuser -u "$build_user" -- env -i PATH=/usr/bin:/bin HOME="$arch_dir" \
    PKGEXT=.pkg.tar.gz MAKEFLAGS="-j$jobs" CTEST_PARALLEL_LEVEL="$jobs" makepkg -d --noconfirm) >"$work/makepkg.log" 2>&1 || {
    cat "$work/makepkg.log"
    return 1
  }
  grep -E '[0-9]+% tests passed' "$work/makepkg.log" | sed 's/^/  check(): /'
  ls "$arch_dir"/mirolet-"$version"-1-*.pkg.tar.gz >/dev/null
}

arch_roles() {
  local staged="$arch_root" package
  package="$(ls "$arch_dir"/mirolet-"$version"-1-*.pkg.tar.gz)"
  mkdir -p "$staged" && bsdtar -xf "$package" -C "$staged" --exclude '.PKGINFO' \
    --exclude '.BUILDINFO' --exclude '.MTREE' &&
    bsdtar -xOf "$package" .PKGINFO | grep -qx "pkgver = $version-1" &&
    same_roles_as_deb "$staged"
}

# No install script: Arch's systemd package has pacman hooks that reread
# the units and the rules after a transaction touching their directories.
# No backup=: there is no file in /etc.
arch_no_scripts() {
  local package listing
  package="$(ls "$arch_dir"/mirolet-"$version"-1-*.pkg.tar.gz)" &&
    listing="$(bsdtar -tf "$package")" || return 1
  if grep -x '\.INSTALL' <<<"$listing" || bsdtar -xOf "$package" .PKGINFO | grep '^backup = '; then
    return 1
  fi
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
  # udevd rereads changed rules by itself: no install script.
  [[ -z "${install:-}" ]] || die "APKBUILD has install scripts: $install"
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
  timeout "$build_limit" bash -e -c "$alpine_stub" stub "$alpine_dir" "$tarball" "$version" >"$work/abuild.log" 2>&1 &&
    tail -n 1 "$work/abuild.log" | grep -qx ">>> done" || {
    cat "$work/abuild.log"
    return 1
  }
  grep -E '[0-9]+% tests passed' "$work/abuild.log" | sed 's/^/  check(): /'
}

rpm_root="$work/rpm-root"
arch_root="$work/arch-root"
alpine_root="$alpine_dir/pkg/mirolet"
echo "== rpm"
if check "rpmbuild -bb builds the RPM from the source tarball, its tests passing" rpm_built; then
  check "rpmlint finds no errors in the RPM recipe and the RPM" rpmlint_no_errors
  check "the RPM's files are the .deb's, role by role" rpm_roles
  check "the RPM holds the units in %{_unitdir}, the rule in %{_udevrulesdir}, the defaults, an empty /etc/mirolet" \
    live_files_placed "$rpm_root" usr/lib/systemd/system usr/lib/udev/rules.d
  check "the RPM's files are filled in: no placeholder, no empty group, group dialout" \
    filled_in "$rpm_root" dialout
  check "the RPM's scriptlets reread units and rules, enabling nothing; no configuration files" \
    rpm_scriptlets_ok
fi
echo "== arch"
if check "makepkg builds the Arch package from the source tarball, its tests passing" arch_built; then
  check "the Arch package's files are the .deb's, role by role" arch_roles
  check "the Arch package holds the units, the rule, the defaults, an empty /etc/mirolet" \
    live_files_placed "$arch_root" usr/lib/systemd/system usr/lib/udev/rules.d
  check "the Arch package's files are filled in: no placeholder, no empty group, group uucp" \
    filled_in "$arch_root" uucp
  check "the Arch package has no install script (pacman's hooks reload) and no backup=" \
    arch_no_scripts
fi
echo "== alpine"
if check "the APKBUILD's build, check and package run in a stub of abuild" alpine_staged; then
  check "the APKBUILD's staged files are the .deb's, role by role, less the systemd units and their settings" \
    same_roles_as_deb "$alpine_root" unit defaults settings-dir
  check "the APKBUILD stages the rule in eudev's rules directory, and no systemd units, defaults or /etc/mirolet" \
    live_files_placed "$alpine_root" - usr/lib/udev/rules.d
  check "the APKBUILD's staged files are filled in: no placeholder, no empty group, group dialout" \
    filled_in "$alpine_root" dialout
fi
verdicts distros
