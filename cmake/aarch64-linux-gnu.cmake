# Cross-compiles for 64-bit ARM with Debian's g++-aarch64-linux-gnu; tests
# run under qemu-aarch64 user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(MIROLET_TRIPLET aarch64-linux-gnu)
set(MIROLET_DEB_ARCH arm64)
set(MIROLET_QEMU_USER qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
