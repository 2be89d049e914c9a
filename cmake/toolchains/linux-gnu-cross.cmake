# Shared part of the toolchain files: a Debian cross compiler named by
# ZUDUREZAZ_TARGET_TRIPLE, its target tree, and qemu-user to run what it
# builds (CTest, and tests that start target programs, use it).
set(CMAKE_SYSTEM_NAME Linux)

# An explicit CC / CXX (or CMAKE_<LANG>_COMPILER) wins over the default.
if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  set(CMAKE_C_COMPILER ${ZUDUREZAZ_TARGET_TRIPLE}-gcc)
endif()
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER ${ZUDUREZAZ_TARGET_TRIPLE}-g++)
endif()

# Debian's multiarch cross packages install the target's libc here.
set(ZUDUREZAZ_SYSROOT /usr/${ZUDUREZAZ_TARGET_TRIPLE} CACHE PATH
    "Target root: searched for libraries and packages, given to qemu as -L")
set(CMAKE_FIND_ROOT_PATH ${ZUDUREZAZ_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ZUDUREZAZ_QEMU_PROGRAM ${ZUDUREZAZ_QEMU})
if(ZUDUREZAZ_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUDUREZAZ_QEMU_PROGRAM} -L ${ZUDUREZAZ_SYSROOT})
endif()
