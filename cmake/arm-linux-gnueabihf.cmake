# Cross-compiles for 32-bit ARM (armhf: ARMv7, hard float) with Debian's
# g++-arm-linux-gnueabihf; tests run under qemu-arm user-mode emulation.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(MIROLET_TRIPLET arm-linux-gnueabihf)
set(MIROLET_QEMU_USER qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
