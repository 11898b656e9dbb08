#!/usr/bin/env bash
# Checks the release packages in DIST: contents, control fields, lintian,
# the manual page, `cmake --install` into a prefix, and the amd64 package
# unpacked into a scratch root and run against a pseudo-terminal.
# usage: check.sh SOURCE_DIR DIST_DIR
set -uo pipefail
# Output is read whole before grep -q looks at it: grep leaving early would
# fail the writer with SIGPIPE, and pipefail the check.
source_dir="$1"
dist="$2"
root="$source_dir"
source "$source_dir/scripts/deps.sh"
version="$(project_version)"
source "$source_dir/tests/package/verdicts.sh"

contents_ok() { # deb
  local listing
  listing="$(dpkg-deb -c "$1" | awk '{print $1, $6}')"
  for entry in "-rwxr-xr-x ./usr/bin/mirolet" \
    "-rw-r--r-- ./usr/share/man/man1/mirolet.1.gz" \
    "-rw-r--r-- ./usr/share/doc/mirolet/README.md" \
    "-rw-r--r-- ./usr/share/doc/mirolet/copyright" \
    "-rw-r--r-- ./usr/share/doc/mirolet/changelog.gz" \
    "-rw-r--r-- ./usr/share/bash-completion/completions/mirolet" \
    "-rw-r--r-- ./usr/share/zsh/vendor-completions/_mirolet" \
    "-rw-r--r-- ./usr/share/fish/vendor_completions.d/mirolet.fish" \
    "-rw-r--r-- ./usr/lib/systemd/system/fan-controller@.service" \
    "-rw-r--r-- ./usr/lib/systemd/system/fan-controller@.timer" \
    "-rw-r--r-- ./usr/lib/udev/rules.d/70-mirolet.rules" \
    "-rw-r--r-- ./usr/lib/mirolet/fan-controller.conf" \
    "-rwxr-xr-x ./usr/lib/mirolet/record-run" \
    "-rw-r--r-- ./usr/share/doc/mirolet/examples/prometheus/mirolet-alerts.yml" \
    "drwxr-xr-x ./etc/mirolet/"; do
    grep -qxF -- "$entry" <<<"$listing" || {
      echo "missing: $entry"
      echo "$listing"
      return 1
    }
  done
  # Nothing that runs may depend on the documentation, which many images
  # drop at install time; and no file of the package's lies in /etc, where
  # an administrator's copy would become a conffile dpkg asks about.
  if grep -E '^-.* \./etc/' <<<"$listing" ||
    grep -E '\./usr/share/doc/.*(\.service|\.timer|\.rules)$' <<<"$listing"; then
    return 1
  fi
  ! dpkg-deb -I "$1" conffiles >/dev/null 2>&1
}

# Every file the package installs is filled in: no placeholder left
# "@LIKE_THIS@", no empty serial group where the units, the rule or the
# manual name it.
filled_in() { # deb
  local unpacked status=0 file
  unpacked="$(mktemp -d)"
  dpkg-deb -x "$1" "$unpacked"
  while IFS= read -r -d '' file; do
    local text
    if [[ "$file" == *.gz ]]; then
      text="$(zcat "$file")"
    elif file -b --mime-encoding "$file" | grep -q binary; then
      continue
    else
      text="$(cat "$file")"
    fi
    if grep -nE '@[A-Z][A-Z0-9_]*@' <<<"$text" ||
      grep -nE '^SupplementaryGroups= *$|GROUP=""|group [;.,]|^\.BR +,|^\.BR *$' <<<"$text"; then
      echo "in ${file#"$unpacked"}"
      status=1
    fi
  done < <(find "$unpacked" -type f -print0)
  rm -rf "$unpacked"
  return "$status"
}

# systemd and udev reread the units and the rule after an install, an
# upgrade and a removal, and the scripts enable and start nothing.
maintainer_scripts_ok() { # deb
  local control status=0 script
  control="$(mktemp -d)"
  dpkg-deb -e "$1" "$control"
  for script in postinst postrm; do
    [[ -x "$control/$script" ]] && sh -n "$control/$script" &&
      grep -q 'systemctl --system daemon-reload' "$control/$script" &&
      grep -q 'udevadm control --reload-rules' "$control/$script" &&
      ! grep -vE '^\s*#' "$control/$script" | grep -qE 'enable|start|restart|deb-systemd-invoke' ||
      {
        echo "$script:"
        cat "$control/$script" 2>&1
        status=1
      }
  done
  rm -rf "$control"
  return "$status"
}

# The examples for OpenRC and for mdev with cron, each the file in the tree.
other_init_examples_ok() { # deb
  local listing unpacked status=0 file
  listing="$(dpkg-deb -c "$1" | awk '{print $1, $6}')"
  unpacked="$(mktemp -d)"
  dpkg-deb -x "$1" "$unpacked"
  for file in openrc/fan-controller.initd openrc/fan-controller.confd \
    openrc/fan-controller.periodic cron/mdev.conf cron/fan-controller.crontab; do
    if ! grep -qxF -- "-rw-r--r-- ./usr/share/doc/mirolet/examples/$file" <<<"$listing" ||
      ! cmp -s "$root/examples/$file" "$unpacked/usr/share/doc/mirolet/examples/$file"; then
      echo "missing or not the tree's: examples/$file"
      status=1
    fi
  done
  rm -rf "$unpacked"
  return "$status"
}

control_ok() { # deb arch
  [[ "$(dpkg-deb -f "$1" Package)" == mirolet ]] &&
    [[ "$(dpkg-deb -f "$1" Architecture)" == "$2" ]] &&
    [[ "$(dpkg-deb -f "$1" Version)" == "$version" ]] ||
    {
      dpkg-deb -I "$1"
      return 1
    }
}

binary_arch_ok() { # deb expected-file-words linkage
  local root
  root="$(mktemp -d)"
  dpkg-deb -x "$1" "$root"
  local kind
  kind="$(file "$root/usr/bin/mirolet")"
  echo "$kind" >&2
  grep -q "$2.*$3.*stripped" <<<"$kind"
  local status=$?
  rm -rf "$root"
  return $status
}

lintian_clean() { # deb
  # lintian warns when run as root; the tags are what matters.
  lintian --pedantic -I --fail-on error,warning,info,pedantic "$1" 2>&1 |
    grep -v "running with root privileges"
  return "${PIPESTATUS[0]}"
}

packaged_file() { # deb path: the content of one file in the package
  dpkg-deb --fsys-tarfile "$1" | tar -xO "./$2"
}

manual_renders() { # deb
  local page warnings
  page="$(mktemp)"
  packaged_file "$1" usr/share/man/man1/mirolet.1.gz >"$page"
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [[ -z "$warnings" ]] || {
    echo "$warnings"
    rm -f "$page"
    return 1
  }
  # The version comes from project(), never from a copy kept by hand.
  local text
  text="$(MANWIDTH=80 man -l "$page" 2>/dev/null)"
  grep -q "^EXIT STATUS" <<<"$text" && tail -1 <<<"$text" | grep -q "mirolet $version"
  local status=$?
  rm -f "$page"
  return $status
}

# The manual page's EXAMPLES and the README give the same systemd recipe.
recipes_agree() { # deb
  local page
  page="$(mktemp)"
  packaged_file "$1" usr/share/man/man1/mirolet.1.gz >"$page"
  python3 "$source_dir/tests/package/recipes_agree.py" "$source_dir/README.md" "$page"
  local status=$?
  rm -f "$page"
  return $status
}

# A source install under a prefix, staged, so that nothing reaches the
# machine's own unit and rule directories: the binary, the manual, and the
# live units and rule where pkg-config's or the prefix's directories say,
# naming PREFIX/bin and PREFIX/lib/mirolet and the configured serial group.
installs_into_prefix() {
  local prefix=/opt/mirolet-test stage build units rules
  stage="$(mktemp -d)"
  build="$(mktemp -d)"
  units=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo "$prefix/lib/systemd/system")
  rules=$(pkg-config --variable=udevdir udev 2>/dev/null || echo "$prefix/lib/udev")/rules.d
  cmake -S "$source_dir" -B "$build" -G Ninja -DMIROLET_TESTS=OFF -DMIROLET_SERIAL_GROUP=uucp >/dev/null &&
    cmake --build "$build" >/dev/null &&
    DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null &&
    [[ -x "$stage$prefix/bin/mirolet" ]] &&
    [[ -f "$stage$prefix/share/man/man1/mirolet.1.gz" ]] &&
    grep -q "^ExecStart=.* $prefix/bin/mirolet %I\$" "$stage$units/fan-controller@.service" &&
    grep -qx "EnvironmentFile=$prefix/lib/mirolet/fan-controller.conf" "$stage$units/fan-controller@.service" &&
    [[ -f "$stage$prefix/lib/mirolet/fan-controller.conf" && -f "$stage$units/fan-controller@.timer" ]] &&
    grep -qx "SupplementaryGroups=uucp" "$stage$units/fan-controller@.service" &&
    grep -q 'GROUP="uucp"' "$stage$rules/70-mirolet.rules" &&
    ! grep -rq dialout "$stage$units" "$stage$rules" &&
    zcat "$stage$prefix/share/man/man1/mirolet.1.gz" | grep -q 'group uucp' &&
    grep -q "^NAME" <<<"$(MANWIDTH=80 man -l "$stage$prefix/share/man/man1/mirolet.1.gz" 2>/dev/null)" || {
    find "$stage" -type f
    false
  }
  local status=$?
  rm -rf "$stage" "$build"
  return $status
}

# A packager's plain build: no GoogleTest (hidden from find_package), no
# options. It must configure saying the tests are off, build, and stage
# the install under DESTDIR; asking for the tests must then fail.
builds_without_googletest() {
  local build stage output status=0
  build="$(mktemp -d)"
  stage="$(mktemp -d)"
  output="$(cmake -S "$source_dir" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1)" &&
    grep -q "Tests are off: GoogleTest was not found" <<<"$output" &&
    [[ ! -e "$build/tests" ]] &&
    cmake --build "$build" -j2 >/dev/null &&
    DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null &&
    [[ -x "$stage/usr/bin/mirolet" && -f "$stage/usr/share/man/man1/mirolet.1.gz" ]] &&
    "$stage/usr/bin/mirolet" --version | grep -qx "mirolet $version" || status=1
  echo "$output" | grep -i test
  rm -rf "$build"
  build="$(mktemp -d)"
  if cmake -S "$source_dir" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    -DMIROLET_TESTS=ON >/dev/null 2>&1; then
    echo "MIROLET_TESTS=ON configured without GoogleTest"
    status=1
  fi
  rm -rf "$build" "$stage"
  return $status
}

# Installs deb into a new scratch root with a dpkg database of its own,
# runs the command with the root's path as its last argument, and removes
# the root again.
in_scratch_root() { # deb command...
  local deb="$1" root
  shift
  root="$(mktemp -d)"
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # Its maintainer scripts run outside the root, which has no shell;
  # with DPKG_ROOT set they tell the running systemd nothing.
  dpkg --root="$root" --log=/dev/null --force-script-chrootless -i "$deb" >/dev/null &&
    grep -qx "Status: install ok installed" <<<"$(dpkg --root="$root" -s mirolet)" &&
    "$@" "$root"
  local status=$?
  rm -rf "$root"
  return $status
}

run_installed_binary() { # root
  python3 "$source_dir/tests/package/run_installed.py" "$1/usr/bin/mirolet"
}

installed_package_runs() { # deb
  in_scratch_root "$1" run_installed_binary
}

copyright_is_expat() { # deb
  local copyright
  copyright="$(packaged_file "$1" usr/share/doc/mirolet/copyright)"
  grep -qx "License: Expat" <<<"$copyright"
}

systemd_example_works() { # deb
  in_scratch_root "$1" python3 "$source_dir/tests/package/run_service.py"
}

# The shipped service's sandbox, as systemd itself rates it, without asking
# a running systemd (the machine's PID 1 need not be one).
service_is_hardened() { # deb
  local unit report score
  unit="$(mktemp -d)/fan-controller@fancontroller.service"
  packaged_file "$1" "usr/lib/systemd/system/fan-controller@.service" >"$unit"
  report="$(systemd-analyze security --offline=true "$unit" 2>&1)"
  rm -rf "$(dirname "$unit")"
  score="$(sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p' <<<"$report")"
  echo "exposure: ${score:-none}"
  [[ -n "$score" ]] && awk -v s="$score" 'BEGIN { exit !(s <= 1.0) }' || {
    grep "✗" <<<"$report"
    return 1
  }
}

# What a run leaves for node_exporter is what Prometheus reads: the
# packaged helper's file after a sent and after a failed run passes
# promtool's lint; and the example alerts load and give the alerts their
# test expects.
metrics_and_alerts_ok() { # deb
  local root dir status=0 result
  root="$(mktemp -d)"
  dir="$root/textfile"
  mkdir "$dir"
  dpkg-deb -x "$1" "$root"
  for result in "success exited 0" "exit-code exited 1"; do
    set -- $result
    env -i PATH="$PATH" SERVICE_RESULT="$1" EXIT_CODE="$2" EXIT_STATUS="$3" \
      MIROLET_METRICS_DIR="$dir" "$root/usr/lib/mirolet/record-run" \
      fan-controller@fancontroller fancontroller /dev/null &&
      promtool check metrics <"$dir/fan-controller@fancontroller.prom" || {
      cat "$dir/fan-controller@fancontroller.prom"
      status=1
    }
  done
  promtool check rules "$root/usr/share/doc/mirolet/examples/prometheus/mirolet-alerts.yml" &&
    (cd "$source_dir/tests/package" && promtool test rules alerts_test.yml) &&
    cmp "$root/usr/share/doc/mirolet/examples/prometheus/mirolet-alerts.yml" \
      "$source_dir/examples/prometheus/mirolet-alerts.yml" || status=1
  rm -rf "$root"
  return "$status"
}

# The one 32-bit binary must run on the oldest Raspberry Pis: built for no
# architecture above the ARM1176's (ARMv6KZ, no Thumb-2), and running there.
runs_on_arm1176() { # deb
  local root arch status
  root="$(mktemp -d)"
  dpkg-deb -x "$1" "$root"
  arch="$(readelf -A "$root/usr/bin/mirolet" | sed -n 's/^ *Tag_CPU_arch: //p')"
  echo "Tag_CPU_arch: $arch"
  case "$arch" in
  v4 | v4T | v5T | v5TE | v5TEJ | v6 | v6K | v6KZ)
    qemu-arm -cpu arm1176 "$root/usr/bin/mirolet" --version
    status=$?
    ;;
  *) status=1 ;;
  esac
  rm -rf "$root"
  return $status
}

# Nothing of the builder's in the archive: every entry root's, in sorted
# order, whoever built it and however their file system lists directories.
owned_by_root_in_order() { # deb
  local listing paths
  listing="$(dpkg-deb -c "$1")"
  paths="$(awk '{print $6}' <<<"$listing")"
  ! awk '$2 != "root/root"' <<<"$listing" | grep . &&
    [[ "$paths" == "$(LC_ALL=C sort <<<"$paths")" ]] || {
    echo "$listing"
    return 1
  }
}

# SHA256SUMS names every file of the release, and each one's sum is right.
checksums_ok() {
  local listed present
  listed="$(awk '{print $2}' "$dist/SHA256SUMS" | sort)"
  present="$(cd "$dist" && ls | grep -vx SHA256SUMS | sort)"
  [[ "$listed" == "$present" ]] || {
    diff <(echo "$listed") <(echo "$present")
    return 1
  }
  (cd "$dist" && sha256sum --quiet -c SHA256SUMS)
}

# Exactly this version's packages: one left from an earlier build must not
# pass for them.
amd64="$dist/mirolet_${version}_amd64.deb"
arm64="$dist/mirolet_${version}_arm64.deb"
armhf="$dist/mirolet_${version}_armhf.deb"
armel="$dist/mirolet_${version}_armel.deb"
check "amd64 contents" contents_ok "$amd64"
check "arm64 contents" contents_ok "$arm64"
check "armhf contents" contents_ok "$armhf"
check "armel contents" contents_ok "$armel"
check "amd64 examples for OpenRC and for mdev with cron" other_init_examples_ok "$amd64"
check "amd64 installed files filled in: no placeholder, no empty group" filled_in "$amd64"
check "armhf installed files filled in: no placeholder, no empty group" filled_in "$armhf"
check "amd64 maintainer scripts reload systemd and udev, enabling nothing" maintainer_scripts_ok "$amd64"
check "amd64 control fields" control_ok "$amd64" amd64
check "arm64 control fields" control_ok "$arm64" arm64
check "armhf control fields" control_ok "$armhf" armhf
check "armel control fields" control_ok "$armel" armel
check "amd64 binary is x86-64" binary_arch_ok "$amd64" x86-64 "static-pie linked"
check "arm64 binary is aarch64" binary_arch_ok "$arm64" aarch64 "static-pie linked"
# Debian's armel C library has no static-pie start file: plain static.
check "armhf binary is 32-bit ARM" binary_arch_ok "$armhf" "32-bit.*ARM, EABI5" "statically linked"
check "armel binary is 32-bit ARM" binary_arch_ok "$armel" "32-bit.*ARM, EABI5" "statically linked"
check "armhf binary is ARMv6 at most and runs on an ARM1176" runs_on_arm1176 "$armhf"
check "armel binary is ARMv6 at most and runs on an ARM1176" runs_on_arm1176 "$armel"
check "amd64 lintian clean" lintian_clean "$amd64"
check "arm64 lintian clean" lintian_clean "$arm64"
check "armhf lintian clean" lintian_clean "$armhf"
check "armel lintian clean" lintian_clean "$armel"
check "SHA256SUMS lists every release file with its sum" checksums_ok
check "amd64 entries owned by root, in sorted order" owned_by_root_in_order "$amd64"
check "armel entries owned by root, in sorted order" owned_by_root_in_order "$armel"
check "manual page renders without warnings, with this version" manual_renders "$amd64"
check "manual page EXAMPLES give the README's systemd recipe step for step" recipes_agree "$amd64"
check "cmake --install puts bin/, share/man/man1/, the live units and rule; the service names PREFIX/bin and PREFIX/lib/mirolet, units, rule and manual the configured serial group" \
  installs_into_prefix
check "without GoogleTest a plain build says the tests are off, builds and stages under DESTDIR; MIROLET_TESTS=ON fails" \
  builds_without_googletest
check "amd64 package installed into a scratch root runs" installed_package_runs "$amd64"
check "amd64 copyright is Expat (MIT)" copyright_is_expat "$amd64"
check "installed units verify and their command runs as a dynamic user in dialout" \
  systemd_example_works "$amd64"
check "a run's metrics pass promtool; the example alerts load and pass their tests" \
  metrics_and_alerts_ok "$amd64"
check "installed service rates at most 1.0 in systemd-analyze security" \
  service_is_hardened "$amd64"
verdicts packages
