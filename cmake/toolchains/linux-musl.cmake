# Shared part of the musl toolchain files: Debian's GCC for
# ZUDUREZAZ_GNU_TRIPLE, turned to musl by the GCC driver file that Debian's
# musl-dev installs (musl's headers and start files in place of glibc's, and
# musl's loader). The same file serves g++: the product's C++ includes C
# headers only and links as C, so it needs no C++ standard library.
#
# Debian has none for musl, so such a build builds what runs on the target
# (the programs, the library, the test daemon and the C test programs) and
# leaves the GoogleTest programs to a glibc build of the host pointed at
# these files (ZUDUREZAZ_TESTED_BUILD; see cmake/ZudurezazTesting.cmake).
set(ZUDUREZAZ_SYSROOT /usr/lib/${ZUDUREZAZ_MUSL_TRIPLE} CACHE PATH
    "musl's libraries, start files and GCC driver file (Debian: musl-dev)")
# Debian's name for the driver file; GCC's option below reads it.
set(ZUDUREZAZ_MUSL_DRIVER_FILE ${ZUDUREZAZ_SYSROOT}/musl-gcc.specs)
if(NOT EXISTS ${ZUDUREZAZ_MUSL_DRIVER_FILE})
  message(FATAL_ERROR "No ${ZUDUREZAZ_MUSL_DRIVER_FILE}: install musl-dev for the target"
    " (musl-tools on x86-64; musl-dev:armhf on a host with the armhf architecture)")
endif()

if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
  set(CMAKE_C_COMPILER ${ZUDUREZAZ_GNU_TRIPLE}-gcc)
endif()
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  set(CMAKE_CXX_COMPILER ${ZUDUREZAZ_GNU_TRIPLE}-g++)
endif()
# Set, not appended: CMake reads this file again for each check.
set(ZUDUREZAZ_MUSL_DRIVER_FLAGS "${ZUDUREZAZ_ARCH_FLAGS} -specs ${ZUDUREZAZ_MUSL_DRIVER_FILE}")
set(CMAKE_C_FLAGS_INIT "${ZUDUREZAZ_MUSL_DRIVER_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ZUDUREZAZ_MUSL_DRIVER_FLAGS}")
# The driver file replaces GCC's own link options: keep the ones that shape
# the program as in a glibc build (one hash table, a build id).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--hash-style=gnu -Wl,--build-id")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--hash-style=gnu -Wl,--build-id")
# The compiler checks link a program: a static library needs no C++ runtime.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(ZUDUREZAZ_LIBC musl CACHE STRING "The C library the target programs use")
set(ZUDUREZAZ_CXX_STDLIB OFF CACHE BOOL "A C++ standard library exists for the target")

if(ZUDUREZAZ_QEMU)  # cross: what runs the programs here
  set(CMAKE_FIND_ROOT_PATH ${ZUDUREZAZ_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
  find_program(ZUDUREZAZ_QEMU_PROGRAM ${ZUDUREZAZ_QEMU})
  if(ZUDUREZAZ_QEMU_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUDUREZAZ_QEMU_PROGRAM})
  endif()
endif()
