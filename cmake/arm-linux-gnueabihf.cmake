# Cross-compiles for 32-bit ARM (armhf: ARMv7, hard float) with Debian's
# g++-arm-linux-gnueabihf. Tests run under qemu-arm user-mode emulation,
# which finds the target's shared libraries under the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(MIROLET_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH ${MIROLET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MIROLET_QEMU qemu-arm)
if(MIROLET_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIROLET_QEMU} -L ${MIROLET_SYSROOT})
endif()
