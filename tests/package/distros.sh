#!/usr/bin/env bash
# Builds the packages for other distributions from the release's source
# tarball, each through its own build system, which runs the tests too:
#   Fedora/openSUSE  rpmbuild -ta on the tarball, which carries
#                    packaging/rpm/mirolet.spec (Debian's rpm, with an empty
#                    database: --nodeps), then rpmlint on the recipe and the
#                    RPM;
#   Arch             dist/PKGBUILD, packaging/arch/PKGBUILD with the
#                    tarball's sum, with makepkg -d, as an unprivileged build
#                    user (makepkg refuses root);
#   Alpine           dist/APKBUILD, its functions sourced in a stub of
#                    abuild's environment (Debian has no abuild), its
#                    subpackages split as abuild splits them.
# Every package's files are compared with the Debian package's by role:
# binary, manual page, completions, licence, the live units in the unit
# directory, the udev rule in the rules directory, the package's defaults,
# the administrator's empty /etc/mirolet, examples, README. Alpine ships no
# systemd units, nor the defaults and /etc/mirolet that only they read, and
# its OpenRC script instead. Each one's installed files are filled in (no
# "@WORD@" left, no empty group, the distribution's own serial group), and
# each one's install and removal scripts reload systemd and udev, enabling
# nothing, or leave that to the distribution's hooks. Each recipe's test
# step runs its tests side by side, and passes a second time with only the
# programs of its declared dependencies (tests/package/declared_tools.py).
# With names, only those distributions' packages are built.
# usage: distros.sh SOURCE_DIR DIST_DIR [rpm] [arch] [alpine]
set -uo pipefail
source_dir="$(cd "$1" && pwd)"
dist="$(cd "$2" && pwd)"
root="$source_dir"
source "$source_dir/scripts/deps.sh"
install_missing "${BUILD_PACKAGES[@]}" "${DISTRO_PACKAGES[@]}"
version="$(project_version)"
shift 2
selected=" ${*:-rpm arch alpine} "
# Every core for the builds, as a packager's machine would use them. The
# test steps choose their own parallel level: the environment sets none.
jobs="$(nproc)"
unset CTEST_PARALLEL_LEVEL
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
# it. zsh's completion is compared by its name: Debian's zsh reads
# vendor-completions, every other site-functions (completions_placed). A licence is a licence whatever its name (copyright, LICENSE); the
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
    /^etc\/(init|conf)\.d\/$/ { next }
    /^etc\/.*\/$/ { print "settings-dir", $0; next }
    /^usr\/share\/lintian\// || /\/changelog(\.gz)?$/ { next }
    /^usr\/lib\/\.build-id\// { next }
    /^usr\/bin\// { print "binary", $0; next }
    /^usr\/share\/man\// { sub(/\.gz$/, ""); print "manual", $0; next }
    /^usr\/share\/bash-completion\/completions\// { print "completion", $0; next }
    /^usr\/share\/zsh\/(site-functions|vendor-completions)\// { n = $0; sub(/.*\//, "", n); print "completion", "zsh:" n; next }
    /^usr\/share\/fish\/vendor_completions\.d\// { print "completion", $0; next }
    /^etc\/(init|conf)\.d\// { print "openrc", $0; next }
    /\/(copyright|LICENSE[^\/]*|COPYING)$/ { print "licence", "-"; next }
    /^usr\/lib\/systemd\/system\/[^\/]+\.(service|timer)$/ { print "unit", $0; next }
    /^usr\/lib\/udev\/rules\.d\/[^\/]+\.rules$/ { print "rule", $0; next }
    /^usr\/lib\/mirolet\/[^\/]+$/ { print "defaults", $0; next }
    /\.(service|timer|rules|path|socket)$/ { print "misplaced", $0; next }
    /\/examples\// { n = $0; sub(/.*\/examples\//, "", n); print "example", n; next }
    /\/README[^\/]*$/ { n = $0; sub(/.*\//, "", n); print "readme", n; next }
    { print "other", $0 }' | LC_ALL=C sort
}

# The Debian package's roles against the staged package's, both less the
# roles named (Alpine's systemd files, which it lacks, and its OpenRC
# files, which the Debian package has as examples only).
same_roles_as_deb() { # staged-root [role left out...]
  local reference staged="$1" left_out
  shift
  reference="$work/deb-root"
  if [[ ! -d "$reference" ]]; then
    mkdir "$reference" && dpkg-deb -x "$deb" "$reference" || return 1
  fi
  left_out=(cat)
  (($#)) && left_out=(grep -vE "^($(IFS='|' && echo "$*")) ")
  diff <(roles "$reference" | "${left_out[@]}") <(roles "$staged" | "${left_out[@]}") || return 1
  # The binary must run, not merely be there.
  [[ -x "$staged/usr/bin/mirolet" ]] && timeout 10 "$staged/usr/bin/mirolet" --version | grep -qx "mirolet $version" || {
    echo "usr/bin/mirolet is not this version's running binary"
    return 1
  }
  echo "  $(roles "$staged" | cut -d' ' -f1 | uniq -c | awk '{printf "%s %s, ", $1, $2}')"
}

# Each completion the Debian package has, where the distribution's shell
# looks for a package's: bash's and fish's where Debian has them, zsh's in
# site-functions (Debian's zsh alone reads vendor-completions).
completions_placed() { # staged-root
  local reference="$work/deb-root" path want status=0 count=0
  if [[ ! -d "$reference" ]]; then
    mkdir "$reference" && dpkg-deb -x "$deb" "$reference" || return 1
  fi
  while read -r path; do
    case "$path" in
    usr/share/zsh/*) want="usr/share/zsh/site-functions/${path##*/}" ;;
    *) want="$path" ;;
    esac
    count=$((count + 1))
    if [[ -f "$1/$want" ]]; then
      echo "  $want"
    else
      echo "no $want"
      status=1
    fi
  done < <(cd "$reference" && find usr/share/bash-completion usr/share/zsh usr/share/fish -type f 2>/dev/null)
  ((count > 0)) || {
    echo "the Debian package has no completion"
    status=1
  }
  return "$status"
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

# --- Every recipe's test step ------------------------------------------------
# ctest prints "Start N" as it starts each test and a result line as each
# ends: one run after another gives no two "Start" lines in a row.
ran_side_by_side() { # log
  awk '/^ *Start +[0-9]+: / { if (++run > most) most = run; next }
       /^ *[0-9]+\/[0-9]+ Test +#/ { run = 0 }
       END { print "  at most " most " tests at once"; exit !(most > 1) }' "$1"
}

# Each skipped test with its reason, as ctest's log has them; the style
# check, whose clang-format no recipe asks for, left out.
skips() { # LastTest.log
  awk '/ Testing: / { name = $3 } /: Skipped$/ { getline reason; print name ": " reason }' "$1" |
    grep -v '^sources_follow_the_clang_format_style:' | LC_ALL=C sort -u
}

# The recipe's test step (COMMAND...) on the tree its build left, with only
# the programs of its declared packages: it must pass, and skip nothing that
# a run of the same tests with the whole machine (ctest's log of it) did not.
passes_with_only_declared() { # kind ctest-dir whole-machine-log declared-list-file command...
  local kind="$1" tree="$2" whole="$3" declared status=0 extra
  mapfile -t declared <"$4"
  shift 4
  [[ -s "$whole" ]] || return 1
  if python3 "$source_dir/tests/package/declared_tools.py" run "$source_dir/README.md" "$kind" \
    "${declared[@]}" -- "$@" >"$work/$kind-declared.log" 2>&1; then
    grep -E '[0-9]+% tests passed' "$work/$kind-declared.log" | sed 's/^/  /'
  else
    tail -n 60 "$work/$kind-declared.log"
    status=1
  fi
  extra="$(LC_ALL=C comm -13 <(skips "$whole") <(skips "$tree/Testing/Temporary/LastTest.log"))"
  if [[ -n "$extra" ]]; then
    echo "skipped with only the declared programs, not with the whole machine:"
    echo "$extra"
    status=1
  fi
  return "$status"
}

# The table's rows for the recipe are its declared packages, each with a
# Debian package installed here.
declared_in_table() { # kind declared-list-file
  local declared
  mapfile -t declared <"$2"
  python3 "$source_dir/tests/package/declared_tools.py" check "$source_dir/README.md" "$1" \
    "${declared[@]}" | cut -d: -f1,2
  return "${PIPESTATUS[0]}"
}

# --- Fedora/openSUSE ---------------------------------------------------------
rpm_top="$work/rpm"
rpm_spec="$work/mirolet.spec"
rpm_defines=(--define "_topdir $rpm_top" --define "_smp_mflags -j$jobs")
rpm_built() {
  mkdir -p "$rpm_top" || return 1
  # No debuginfo subpackage: Debian's rpm lacks debugedit's tools for it.
  # The packager's name comes from the build system, not from the RPM recipe.
  # --noclean: the build tree stays, for the test step's second run.
  timeout "$build_limit" rpmbuild -ta --nodeps --noclean "${rpm_defines[@]}" --define "debug_package %{nil}" \
    --define "packager mirolet developers <mirolet@example.org>" "$tarball" >"$work/rpmbuild.log" 2>&1 || {
    cat "$work/rpmbuild.log"
    return 1
  }
  grep -E '^(100% tests passed|[0-9]+% tests passed)' "$work/rpmbuild.log" | sed 's/^/  %check: /'
  ls "$rpm_top"/RPMS/*/mirolet-"$version"-1.*.rpm >/dev/null &&
    # The recipe rpmbuild found in the tarball, for the checks below.
    tar -xzOf "$tarball" "mirolet-$version/packaging/rpm/mirolet.spec" >"$rpm_spec"
}

# The other way, with the tarball in SOURCES: -bp finds it and unpacks the
# same tree.
rpm_from_sources() {
  local top="$work/rpm-sources"
  mkdir -p "$top/SOURCES" && cp "$tarball" "$top/SOURCES/" &&
    timeout 300 rpmbuild -bp --nodeps --define "_topdir $top" "$source_dir/packaging/rpm/mirolet.spec" >"$work/rpmbuild-bp.log" 2>&1 &&
    [[ -f "$top/BUILD/mirolet-$version/SOURCE_RELEASE" ]] || {
    cat "$work/rpmbuild-bp.log"
    return 1
  }
}

# rpmlint reads the recipe by the suffix RPM's tools give recipes: the
# count proves that it looked at the recipe and at the package.
rpmlint_no_errors() {
  local output
  output="$(timeout 300 rpmlint --config "$source_dir/tests/package/rpmlint.toml" \
    "$source_dir/packaging/rpm/mirolet.spec" "$rpm_top"/RPMS/*/mirolet-"$version"-*.rpm 2>&1)"
  echo "$output"
  grep -E '^ *[0-9]+ packages and [0-9]+ specfiles checked' <<<"$output" | sed 's/^ */  /'
  grep -qE '^ *1 packages and 1 specfiles checked; 0 errors' <<<"$output"
}

# Every macro the recipe defines is used elsewhere in it: a fallback for an
# rpm without the distribution's macros that nothing reads is dead weight.
rpm_macros_used() {
  local name status=0
  for name in $(grep -oE '%global [A-Za-z_][A-Za-z0-9_]*' "$rpm_spec" | cut -d' ' -f2 | sort -u); do
    grep -v "%global $name\\b" "$rpm_spec" | grep -qE "%(\\{[?!]*)?$name([^A-Za-z0-9_]|\$)" || {
      echo "%$name is defined and never used"
      status=1
    }
  done
  return "$status"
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

# The %check section as this rpm expands it, run where rpmbuild runs it.
rpm_check_step() {
  local body
  body="$(rpmspec -P "${rpm_defines[@]}" "$rpm_spec" |
    awk '/^%check$/ { on = 1; next } /^%[a-z]+( |$)/ { on = 0 } on')"
  [[ -n "$body" ]] || return 1
  printf '%s\n' "$body" >"$work/rpm-check.sh"
  echo "  %check: $(grep -v '^#' "$work/rpm-check.sh" | grep . | tr '\n' ' ')"
}

# --- Arch ----------------------------------------------------------------------
arch_dir="$work/arch"
build_user=mirolet-build
# The release's PKGBUILD is the tree's with the tarball's sum in place of
# SKIP, and nothing else changed.
arch_recipe_has_the_sum() {
  local sum
  sum="$(sha256sum <"$tarball" | cut -d' ' -f1)"
  diff <(sed "s/^sha256sums=(SKIP)\$/sha256sums=('$sum')/" "$source_dir/packaging/arch/PKGBUILD") \
    "$dist/PKGBUILD"
}

arch_built() {
  id "$build_user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$build_user" || return 1
  mkdir -p "$arch_dir" && cp "$dist/PKGBUILD" "$tarball" "$arch_dir/" &&
    chown -R "$build_user" "$arch_dir" || return 1
  # -d: Debian's pacman has no database of what is installed; the build's
  # dependencies are this machine's Debian packages. makepkg checks the
  # tarball's sum. Unsigned, uncompressed beyond gzip, for the comparison
  # below.
  (cd "$arch_dir" && timeout "$build_limit" runuser -u "$build_user" -- env -i PATH=/usr/bin:/bin HOME="$arch_dir" \
    PKGEXT=.pkg.tar.gz MAKEFLAGS="-j$jobs" makepkg -d --noconfirm) >"$work/makepkg.log" 2>&1 || {
    cat "$work/makepkg.log"
    return 1
  }
  grep -E 'Validating source files with sha256sums|mirolet-[0-9.]+\.tar\.gz \.\.\. ' "$work/makepkg.log" | sed 's/^/  /'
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
# triplets, the helpers that abuild itself defines, and its default split
# functions for the subpackages named by their suffixes. The stub runs in a
# shell of its own: errexit, which abuild relies on for the APKBUILD's
# functions, is ignored in a subshell tested with ||. The check step runs
# after the build, as abuild runs it, unless STEPS leaves it out.
alpine_stub='
  startdir="$1" version="$2" steps="$3"
  srcdir="$startdir/src"
  pkgbasedir="$startdir/pkg"
  pkgdir="$pkgbasedir/mirolet"
  CBUILD="$(gcc -dumpmachine)"
  export CBUILD CHOST="$CBUILD" CTARGET="$CBUILD"
  export MAKEFLAGS="-j$JOBS"
  default_prepare() { :; }
  msg() { echo ">>> $*"; }
  die() {
    echo "ERROR: $*" >&2
    exit 1
  }
  # Moves paths from the package into the subpackage: a path that is not
  # there fails the split, as in abuild.
  amove() {
    local path
    for path; do
      path="${path#/}"
      mkdir -p "$subpkgdir/$(dirname "$path")"
      mv "$pkgdir/$path" "$subpkgdir/$(dirname "$path")/" || die "amove: no $path"
    done
  }
  default_doc() {
    local dir
    for dir in doc man info html sgml licenses gtk-doc ri help; do
      if [ -d "$pkgdir/usr/share/$dir" ]; then
        mkdir -p "$subpkgdir/usr/share"
        mv "$pkgdir/usr/share/$dir" "$subpkgdir/usr/share/"
      fi
    done
  }
  default_openrc() {
    local dir
    for dir in conf.d init.d; do
      if [ -d "$pkgdir/etc/$dir" ]; then
        mkdir -p "$subpkgdir/etc"
        mv "$pkgdir/etc/$dir" "$subpkgdir/etc/"
      fi
    done
  }
  default_bashcomp() { amove usr/share/bash-completion/completions; }
  default_zshcomp() { amove usr/share/zsh/site-functions; }
  default_fishcomp() { amove usr/share/fish/vendor_completions.d; }
  doc() { default_doc; }
  openrc() { default_openrc; }
  . "$startdir/APKBUILD"
  [[ "$pkgname" == mirolet && "$pkgver" == "$version" && "$license" == MIT ]] ||
    die "APKBUILD names $pkgname $pkgver ($license)"
  [[ "$source" == "$pkgname-$pkgver.tar.gz" ]] || die "APKBUILD source is $source"
  # udevd rereads changed rules by itself: no install script.
  [[ -z "${install:-}" ]] || die "APKBUILD has install scripts: $install"
  # abuild verify: the sums the APKBUILD carries.
  (cd "$startdir" && grep . <<<"$sha512sums" | sha512sum -c) || die "the tarball is not the one sha512sums names"
  mkdir -p "$srcdir" "$pkgdir"
  tar -xzf "$startdir/$source" -C "$srcdir"
  builddir="${builddir:-$srcdir/$pkgname-$pkgver}"
  cd "$builddir"
  if type prepare >/dev/null 2>&1; then prepare; else default_prepare; fi
  for step in $steps; do
    cd "$builddir"
    msg "$step()"
    "$step"
  done
  for subpackage in $subpackages; do
    subpkgname="${subpackage%%:*}"
    case "$subpkgname" in
    *-bash-completion) split=default_bashcomp ;;
    *-zsh-completion) split=default_zshcomp ;;
    *-fish-completion) split=default_fishcomp ;;
    *) split="${subpkgname##*-}" ;;
    esac
    subpkgdir="$pkgbasedir/$subpkgname"
    msg "$subpkgname: $split"
    mkdir -p "$subpkgdir"
    (cd "$startdir" && "$split")
  done
  msg "done"
'
alpine_dir="$work/alpine"
alpine_builddir="$alpine_dir/src/mirolet-$version"
# The release's APKBUILD is the tree's with the tarball's sum, and nothing
# else changed.
alpine_recipe_has_the_sum() {
  diff <(awk -v line="$(sha512sum <"$tarball" | cut -d' ' -f1)  mirolet-$version.tar.gz" \
    '{ print } /^sha512sums="$/ { print line }' "$source_dir/packaging/alpine/APKBUILD") "$dist/APKBUILD"
}

alpine_staged() { # steps
  mkdir -p "$alpine_dir" && cp "$dist/APKBUILD" "$tarball" "$alpine_dir/" || return 1
  JOBS="$jobs" timeout "$build_limit" bash -e -c "$alpine_stub" stub "$alpine_dir" "$version" "$1" \
    >"$work/abuild.log" 2>&1 &&
    tail -n 1 "$work/abuild.log" | grep -qx ">>> done" || {
    cat "$work/abuild.log"
    return 1
  }
  grep -E '[0-9]+% tests passed' "$work/abuild.log" | sed 's/^/  check(): /'
  grep -E '^>>> mirolet-' "$work/abuild.log" | sed 's/^>>> /  split /'
  # All the subpackages' files together, for the comparison by role.
  mkdir -p "$alpine_root" && for package in "$alpine_dir"/pkg/*; do
    cp -a "$package/." "$alpine_root/" || return 1
  done
}

# Each file in the subpackage Alpine gives it: the binary and the rule in
# the main package, the documentation, licence and examples in -doc, each
# shell's completion in its -completion, the OpenRC script and settings in
# -openrc (executable; settings not), as in the tree.
alpine_split_ok() {
  local package name role path want status=0
  for package in "$alpine_dir"/pkg/*; do
    name="$(basename "$package")"
    while read -r role path; do
      case "$role $path" in
      "binary "* | "rule "*) want=mirolet ;;
      "manual "* | "readme "* | "example "* | "licence "*) want=mirolet-doc ;;
      "completion usr/share/bash-completion/"*) want=mirolet-bash-completion ;;
      "completion zsh:"*) want=mirolet-zsh-completion ;;
      "completion usr/share/fish/"*) want=mirolet-fish-completion ;;
      "openrc "*) want=mirolet-openrc ;;
      *) want="no package" ;;
      esac
      if [[ "$name" != "$want" ]]; then
        echo "$role $path is in $name, not in $want"
        status=1
      fi
    done < <(roles "$package")
  done
  local openrc="$alpine_dir/pkg/mirolet-openrc/etc"
  for path in "init.d/fan-controller 755 fan-controller.initd" "conf.d/fan-controller 644 fan-controller.confd"; do
    set -- $path
    [[ -f "$openrc/$1" && "$(stat -c %a "$openrc/$1")" == "$2" ]] &&
      cmp "$openrc/$1" "$source_dir/examples/openrc/$3" || {
      echo "no /etc/$1, mode $2, the tree's examples/openrc/$3, in mirolet-openrc"
      status=1
    }
  done
  return "$status"
}

# What each recipe declares, one package a line, without versions. The
# recipes assign the arrays they are read for.
rpm_declared() { rpmspec -q --buildrequires "$rpm_spec" | awk '{ print $1 }' | sort -u; }
arch_declared() {
  # shellcheck disable=SC2154
  (source "$dist/PKGBUILD" && printf '%s\n' "${depends[@]}" "${makedepends[@]}" "${checkdepends[@]}") | sort -u
}
alpine_declared() {
  # shellcheck disable=SC2086,SC2034 # srcdir: builddir names it
  (srcdir="" && source "$dist/APKBUILD" && printf '%s\n' ${depends:-} ${makedepends:-} ${checkdepends:-}) | sort -u
}

rpm_root="$work/rpm-root"
arch_root="$work/arch-root"
alpine_root="$work/alpine-root"
if [[ "$selected" == *" rpm "* ]]; then
  echo "== rpm"
  rpm_declared_list="$work/rpm-declared"
  if check "rpmbuild -ta builds the RPM from the source tarball, its tests passing" rpm_built; then
    check "rpmbuild -bp finds the tarball in SOURCES and unpacks it (the -bb way)" rpm_from_sources
    check "rpmlint finds no errors in the recipe and the RPM, and checks one of each" rpmlint_no_errors
    check "every macro the RPM recipe defines is used" rpm_macros_used
    check "the RPM's files are the .deb's, role by role" rpm_roles
    check "the RPM holds the units in %{_unitdir}, the rule in %{_udevrulesdir}, the defaults, an empty /etc/mirolet" \
      live_files_placed "$rpm_root" usr/lib/systemd/system usr/lib/udev/rules.d
    check "the RPM's completions are where Fedora's shells look" completions_placed "$rpm_root"
    check "the RPM's files are filled in: no placeholder, no empty group, group dialout" \
      filled_in "$rpm_root" dialout
    check "the RPM's scriptlets reread units and rules, enabling nothing; no configuration files" \
      rpm_scriptlets_ok
    check "the RPM's %check runs tests side by side" ran_side_by_side "$work/rpmbuild.log"
    rpm_tree="$rpm_top/BUILD/mirolet-$version/redhat-linux-build"
    cp "$rpm_tree/Testing/Temporary/LastTest.log" "$work/rpm-whole-machine.log"
    rpm_declared >"$rpm_declared_list"
    if check "the RPM recipe's BuildRequires are the README's rows for rpm" declared_in_table rpm "$rpm_declared_list" &&
      check "the RPM's %check expands" rpm_check_step; then
      check "the RPM's %check passes with only the programs its BuildRequires give" \
        passes_with_only_declared rpm "$rpm_tree" "$work/rpm-whole-machine.log" "$rpm_declared_list" \
        sh -c 'cd "$1" && exec sh -e "$2"' sh "$rpm_top/BUILD/mirolet-$version" "$work/rpm-check.sh"
    fi
  fi
fi
if [[ "$selected" == *" arch "* ]]; then
  echo "== arch"
  arch_declared_list="$work/arch-declared"
  check "dist/PKGBUILD is the tree's with the tarball's sha256sum" arch_recipe_has_the_sum
  if check "makepkg builds the Arch package from the source tarball, its sum and tests passing" arch_built; then
    check "the Arch package's files are the .deb's, role by role" arch_roles
    check "the Arch package holds the units, the rule, the defaults, an empty /etc/mirolet" \
      live_files_placed "$arch_root" usr/lib/systemd/system usr/lib/udev/rules.d
    check "the Arch package's completions are where Arch's shells look" completions_placed "$arch_root"
    check "the Arch package's files are filled in: no placeholder, no empty group, group uucp" \
      filled_in "$arch_root" uucp
    check "the Arch package has no install script (pacman's hooks reload) and no backup=" \
      arch_no_scripts
    check "the PKGBUILD's check() runs tests side by side" ran_side_by_side "$work/makepkg.log"
    cp "$arch_dir/src/build/Testing/Temporary/LastTest.log" "$work/arch-whole-machine.log"
    arch_declared >"$arch_declared_list"
    if check "the PKGBUILD's depends, makedepends and checkdepends are the README's rows for arch" \
      declared_in_table arch "$arch_declared_list"; then
      # As root, unlike makepkg's run: the cases that need root run too.
      check "the PKGBUILD's check() passes with only the programs of what it declares (and base-devel)" \
        passes_with_only_declared arch "$arch_dir/src/build" "$work/arch-whole-machine.log" "$arch_declared_list" \
        bash -e -c 'source "$1/PKGBUILD" && srcdir="$1/src" && cd "$srcdir" && check' bash "$arch_dir"
    fi
  fi
fi
if [[ "$selected" == *" alpine "* ]]; then
  echo "== alpine"
  alpine_declared_list="$work/alpine-declared"
  check "dist/APKBUILD is the tree's with the tarball's sha512sum" alpine_recipe_has_the_sum
  # The tests take most of a build's time on two cores. Where another
  # recipe's have run with the whole machine, the APKBUILD's check() runs
  # once, with only what it declares, and is held against theirs.
  alpine_whole="$(ls "$work"/{rpm,arch}-whole-machine.log 2>/dev/null | head -n 1)"
  alpine_steps="build package"
  [[ -n "$alpine_whole" ]] || alpine_steps="build check package"
  if check "the APKBUILD's $alpine_steps and splits run in a stub of abuild" alpine_staged "$alpine_steps"; then
    if [[ -z "$alpine_whole" ]]; then
      alpine_whole="$work/alpine-whole-machine.log"
      cp "$alpine_builddir/build/Testing/Temporary/LastTest.log" "$alpine_whole"
    fi
    check "the APKBUILD's files are the .deb's, role by role, less the systemd units and their settings" \
      same_roles_as_deb "$alpine_root" unit defaults settings-dir openrc
    check "each APKBUILD file is in Alpine's subpackage for it; the OpenRC script and settings in -openrc" \
      alpine_split_ok
    check "the APKBUILD stages the rule in eudev's rules directory, and no systemd units, defaults or /etc/mirolet" \
      live_files_placed "$alpine_dir/pkg/mirolet" - usr/lib/udev/rules.d
    check "the APKBUILD's completions are where Alpine's shells look" completions_placed "$alpine_root"
    check "the APKBUILD's staged files are filled in: no placeholder, no empty group, group dialout" \
      filled_in "$alpine_root" dialout
    alpine_declared >"$alpine_declared_list"
    if check "the APKBUILD's depends, makedepends and checkdepends are the README's rows for alpine" \
      declared_in_table alpine "$alpine_declared_list"; then
      # busybox's sh runs it, as abuild's ash does.
      check "the APKBUILD's check() passes with only busybox, build-base and what it declares" \
        passes_with_only_declared alpine "$alpine_builddir/build" "$alpine_whole" "$alpine_declared_list" \
        env JOBS="$jobs" sh -e -c '. "$1/APKBUILD" && builddir="$2" && cd "$builddir" && check' sh \
        "$alpine_dir" "$alpine_builddir"
      check "the APKBUILD's check() runs tests side by side" ran_side_by_side "$work/alpine-declared.log"
    fi
  fi
fi
verdicts distros
