# Cross-compiles for 64-bit ARM with Debian's g++-aarch64-linux-gnu. Tests
# run under qemu-aarch64 user-mode emulation, which finds the target's
# shared libraries under the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(MIROLET_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${MIROLET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MIROLET_QEMU qemu-aarch64)
if(MIROLET_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIROLET_QEMU} -L ${MIROLET_SYSROOT})
endif()
