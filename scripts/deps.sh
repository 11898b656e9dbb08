# Sourced by the scripts: installs the Debian packages named as arguments
# that are not installed yet, after refreshing the package lists once.
as_root() {
  if ((EUID == 0)); then
    "$@"
  else
    sudo "$@"
  fi
}

install_missing() {
  local missing=()
  for package in "$@"; do
    [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" == "install ok installed" ]] ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    as_root apt-get -o DPkg::Lock::Timeout=900 update -q
    # Through env, so that sudo's env_reset cannot drop it.
    as_root env DEBIAN_FRONTEND=noninteractive \
      apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# The one version, from CMakeLists.txt's project().
project_version() {
  sed -n 's/^project(mirolet VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt"
}

# jq and python3 read back the JSON; setfacl (acl) gives the --check tests
# their ACLs; zsh and fish run their completions.
BUILD_PACKAGES=(g++ cmake ninja-build libgtest-dev libgmock-dev python3 coreutils jq acl zsh fish)
# The fuzzing step: libFuzzer comes with clang's runtime libraries; clang-19,
# as clang-14 cannot compile std::expected with GCC 12's library; llvm-19's
# symbolizer names file and line in a report.
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev llvm-19)
# What scripts/release needs besides a compiler, also for --native.
RELEASE_PACKAGES=(dpkg file git)

# The C-library checks of the native suite: the symbols the tool needs,
# looked up in musl's libc.a.
LIBC_CHECK_PACKAGES=(musl-dev binutils)
CROSS_PACKAGES=(g++-aarch64-linux-gnu g++-arm-linux-gnueabi qemu-user file googletest)
# device-tree-compiler: fdtput, to fit the Raspberry Pi device trees to
# QEMU's boards.
SYSTEM_PACKAGES=(qemu-system-x86 qemu-system-arm cpio xz-utils python3 device-tree-compiler)
# prometheus: promtool, which checks the metrics a run writes and tests the
# example alerts; ansible-lint, the Ansible role (a test of the suite).
PACKAGE_CHECK_PACKAGES=(lintian man-db file dpkg systemd binutils qemu-user prometheus ansible-lint)
# The other distributions' packages, built here: Debian's rpm (rpmbuild,
# rpm2cpio) and rpmlint, Arch's makepkg, bsdtar to read what it made; and
# the Debian packages that stand in for what each distribution's build root
# holds unasked, for the recipes' test steps (README, "Test dependencies").
DISTRO_PACKAGES=(rpm rpmlint cpio makepkg pacman-package-manager libarchive-tools fakeroot
  busybox make patch pkgconf xz-utils file binutils mawk debianutils)
REPRODUCIBLE_PACKAGES=(faketime diffoscope-minimal)
# The serial programs people keep on a line, run against the tool by
# tests/peers/, each in a tmux session of its own.
PEER_PACKAGES=(picocom tio minicom screen python3-serial tmux)
# The OpenRC example run by Debian's openrc in a chroot that mmdebstrap
# builds (unshare: its mounts go with a private mount namespace); shellcheck
# lints the example scripts besides.
OPENRC_PACKAGES=(mmdebstrap util-linux shellcheck python3)
# The systemd boot: a bookworm rootfs built here (mmdebstrap; arm64's
# maintainer scripts under qemu-user-static), its ext4 image, the kernel
# modules it needs (kmod's modprobe and depmod), QEMU for both guests.
# promtool (prometheus) lints the metrics files the guests report.
SYSTEMD_BOOT_PACKAGES=(mmdebstrap arch-test qemu-user-static e2fsprogs kmod cpio xz-utils
  qemu-system-x86 qemu-system-arm python3 prometheus)

# The system tests download arm64, armhf and armel (the Pi Zero's) kernels
# and busybox with apt-get download, which needs those architectures'
# package lists.
enable_foreign_lists() {
  local arch updated=0
  for arch in arm64 armhf armel; do
    if ! grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)" ||
      ! apt-cache show "busybox-static:$arch" >/dev/null 2>&1; then
      as_root dpkg --add-architecture "$arch"
      updated=1
    fi
  done
  if ((updated)); then
    as_root apt-get update -q
  fi
}
