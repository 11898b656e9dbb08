# Cross-compiles for 32-bit ARM with Debian's armel toolchain
# (g++-arm-linux-gnueabi: ARMv5TE, soft float). The release is static, so the
# float ABI of the board's own system does not matter, and the one binary
# runs on every 32-bit ARM system from the ARM1176 of the first Raspberry
# Pis up: armel, armhf (ARMv7, ARMv8 in 32-bit mode) and Raspberry Pi OS's
# ARMv6 build. Tests run under qemu-arm on an ARM1176, the oldest core that
# promise covers, so an instruction newer than ARMv6 fails them.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MIROLET_TRIPLET arm-linux-gnueabi)
set(MIROLET_DEB_ARCH armel)
set(MIROLET_QEMU_USER qemu-arm)
if(NOT DEFINED MIROLET_QEMU_CPU)
  set(MIROLET_QEMU_CPU arm1176)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
