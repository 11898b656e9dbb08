# Shared by the cross toolchain files: Debian's cross compiler for
# MIROLET_TRIPLET, its sysroot, and MIROLET_QEMU_USER to run the tests, which
# finds the target's shared libraries under that sysroot, on the processor
# MIROLET_QEMU_CPU names (the emulator's default, its newest, if none). The
# including file sets those, CMAKE_SYSTEM_PROCESSOR and MIROLET_DEB_ARCH, the
# Debian architecture its packages are built for.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${MIROLET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${MIROLET_TRIPLET}-g++)

set(MIROLET_SYSROOT /usr/${MIROLET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${MIROLET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MIROLET_QEMU ${MIROLET_QEMU_USER})
if(MIROLET_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIROLET_QEMU} -L ${MIROLET_SYSROOT})
  if(MIROLET_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${MIROLET_QEMU_CPU})
  endif()
endif()
