# Sourced by the scripts: installs the Debian packages named as arguments
# that are not installed yet, after refreshing the package lists once.
install_missing() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

BUILD_PACKAGES=(g++ cmake ninja-build libgtest-dev libgmock-dev python3 coreutils)

CROSS_PACKAGES=(g++-aarch64-linux-gnu qemu-user file googletest)
SYSTEM_PACKAGES=(qemu-system-x86 qemu-system-arm cpio xz-utils python3)
PACKAGE_CHECK_PACKAGES=(lintian man-db file dpkg systemd)

# The system tests download arm64 kernels and busybox with apt-get download,
# which needs the arm64 package lists.
enable_arm64_lists() {
  if ! dpkg --print-foreign-architectures | grep -qx arm64 ||
    ! apt-cache show busybox-static:arm64 >/dev/null 2>&1; then
    local sudo=()
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" dpkg --add-architecture arm64
    "${sudo[@]}" apt-get update -q
  fi
}
