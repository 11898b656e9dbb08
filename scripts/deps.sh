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

BUILD_PACKAGES=(g++ cmake ninja-build libgtest-dev libgmock-dev python3 coreutils)

CROSS_PACKAGES=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user file googletest)
SYSTEM_PACKAGES=(qemu-system-x86 qemu-system-arm cpio xz-utils python3)
PACKAGE_CHECK_PACKAGES=(lintian man-db file dpkg systemd)
# The systemd boot: a bookworm rootfs built here (mmdebstrap; arm64's
# maintainer scripts under qemu-user-static), its ext4 image, the kernel
# modules it needs (kmod's modprobe and depmod), QEMU for both guests.
SYSTEMD_BOOT_PACKAGES=(mmdebstrap arch-test qemu-user-static e2fsprogs kmod cpio xz-utils
  qemu-system-x86 qemu-system-arm python3)

# The system tests download arm64 and armhf kernels and busybox with
# apt-get download, which needs those architectures' package lists.
enable_foreign_lists() {
  local arch updated=0
  for arch in arm64 armhf; do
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
