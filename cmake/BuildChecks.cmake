# Checks of what the build produces: the libraries each binary needs, the
# supervisor's size, the man pages. Host tools read the target files, so
# these run unchanged in cross builds.

# The binutils that go with the compiler (arm-linux-gnueabihf-size, ...).
string(REGEX REPLACE "strip$" "size" zudurezaz_size_default "${CMAKE_STRIP}")
find_program(ZUDUREZAZ_SIZE NAMES ${zudurezaz_size_default} size DOC "size for the target")

# libc alone: what a device image provides for sure. A static supervisor
# needs nothing at all.
set(zudurezaz_libc_soname_glibc libc.so.6)
set(zudurezaz_libc_soname_musl libc.so)
if(NOT ZUDUREZAZ_SANITIZE)
  add_test(NAME build.needed-libraries
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-needed.sh ${CMAKE_READELF}
            ${zudurezaz_libc_soname_${ZUDUREZAZ_LIBC}}
            $<TARGET_FILE:zudurezaz> $<TARGET_FILE:pelk_demo> $<TARGET_FILE:vesk_shared>)
endif()

# The shared library's exports: each in a version node of lib/vesk/vesk.map,
# and exactly what the library's objects make visible (ASan adds visible
# symbols of its own to them).
if(NOT ZUDUREZAZ_SANITIZE AND NOT ZUDUREZAZ_TSAN)
  add_test(NAME build.exports
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-exports.sh ${CMAKE_READELF}
            $<TARGET_FILE:vesk_shared> $<TARGET_FILE:vesk_static>)
endif()

# The values of the public headers' macros, which a caller compiles in:
# as listed (scripts/abi-check.sh --renew writes the list).
add_test(NAME build.header-macros
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-macros.sh ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
          ${PROJECT_SOURCE_DIR}/lib/vesk/include ${PROJECT_SOURCE_DIR}/lib/vesk/abi/public-macros.txt)

# A 32-bit target: every time function imported is a 64-bit time one
# (the root CMakeLists.txt asks for a 64-bit time_t there).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_test(NAME build.time64
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-time64.sh ${CMAKE_READELF}
            $<TARGET_FILE:zudurezaz> $<TARGET_FILE:pelk_demo> $<TARGET_FILE:vesk_shared>
            $<TARGET_FILE:vesk_static>)
endif()

# The library's ABI does not depend on the width of time_t or off_t (the
# switch above): no public header names a type that carries one.
add_test(NAME build.headers-time-free
  COMMAND sh -c "! grep -n -w -E 'time_t|off_t|timespec|timeval|tm|stat|clock_t|suseconds_t' \"$@\""
          sh ${PROJECT_SOURCE_DIR}/lib/vesk/include/vesk/log.h ${PROJECT_SOURCE_DIR}/lib/vesk/include/vesk/nameval.h)

# The budget holds for the release build as it ships: GCC (the device
# images' compiler), -Os, fixed address, stripped. Other builds print no
# figures here (bench/ reports them). The same budget for glibc and musl
# (musl's start code and 64-bit time_t cost about what glibc's 64-bit time
# imports do on 32-bit ARM). Statically linked with musl, as firmware
# builders link it, the whole program: the C library's calls it makes and
# its own code, with the bounded path alone and its own printf.
set(zudurezaz_arm32 FALSE)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(zudurezaz_arm32 TRUE)  # Thumb-2: the toolchain files add -mthumb
endif()
# bench/run.py reads the static x86-64 figure by this name.
set(zudurezaz_static_musl_x86_64_budget 26000)
if(ZUDUREZAZ_STATIC)
  set(zudurezaz_x86_64 FALSE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(zudurezaz_x86_64 TRUE)
  endif()
  if(zudurezaz_x86_64 AND ZUDUREZAZ_LIBC STREQUAL "musl")
    set(zudurezaz_budget ${zudurezaz_static_musl_x86_64_budget})
  elseif(zudurezaz_arm32 AND ZUDUREZAZ_LIBC STREQUAL "musl")
    set(zudurezaz_budget 21504)  # 21 KiB
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(zudurezaz_budget 10944)
elseif(zudurezaz_arm32)
  set(zudurezaz_budget 8576)
endif()
if(zudurezaz_budget AND CMAKE_BUILD_TYPE STREQUAL "MinSizeRel" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND NOT ZUDUREZAZ_PIE AND NOT ZUDUREZAZ_SANITIZE)
  add_test(NAME build.size-budget
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-size.sh ${CMAKE_STRIP} ${ZUDUREZAZ_SIZE}
            $<TARGET_FILE:zudurezaz> ${zudurezaz_budget})
endif()

# The supervisor checks each message's format as it compiles: a conversion
# that the static build's own printf does not know fails the build. The
# same source with one message changed so must not compile.
file(READ ${PROJECT_SOURCE_DIR}/util/zudurezaz/zudurezaz.cpp zudurezaz_text)
set(zudurezaz_message "vesk_err(\"too many args to pelk\");")
string(FIND "${zudurezaz_text}" "${zudurezaz_message}" zudurezaz_at)
if(zudurezaz_at EQUAL -1)
  message(FATAL_ERROR "build.format-literals: zudurezaz.cpp no longer has the message it changes")
endif()
string(REPLACE "${zudurezaz_message}" "vesk_err(\"too many args to pelk: %ld\", 1L);" zudurezaz_text "${zudurezaz_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/format-literals/zudurezaz.cpp "${zudurezaz_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/util/zudurezaz/zudurezaz.cpp)
add_test(NAME build.format-literals
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -I${PROJECT_SOURCE_DIR}/lib/vesk/include
          -I${PROJECT_SOURCE_DIR}/lib/vesk ${CMAKE_CURRENT_BINARY_DIR}/format-literals/zudurezaz.cpp)
set_tests_properties(build.format-literals PROPERTIES
  PASS_REGULAR_EXPRESSION "a conversion other than %%, %s, %d or %m")

# The functions that take the public enums' and macros' values promise
# them from the release that brought them (debian/libvesk0.symbols).
add_test(NAME build.symbol-versions
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-minimum-versions.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(build.symbol-versions PROPERTIES SKIP_RETURN_CODE 77)

# One version everywhere it is written (docs/release.md's steps).
add_test(NAME build.versions
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-versions.sh ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR} $<TARGET_FILE:vesk_shared> ${CMAKE_COMMAND})

add_test(NAME build.man-pages
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-man.sh
          ${PROJECT_SOURCE_DIR}/man/zudurezaz.8 ${PROJECT_SOURCE_DIR}/man/vesk.3)
set_tests_properties(build.man-pages PROPERTIES SKIP_RETURN_CODE 77)

# The release tarball (scripts/release.sh) of HEAD, built with the host's
# compilers: once, in the native build.
if(NOT CMAKE_CROSSCOMPILING AND ZUDUREZAZ_LIBC STREQUAL "glibc" AND NOT ZUDUREZAZ_SANITIZE
   AND NOT ZUDUREZAZ_TSAN)
  add_test(NAME build.release-tarball
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/checks/check-release.sh ${PROJECT_SOURCE_DIR}
            ${PROJECT_BINARY_DIR}/release-check ${CMAKE_COMMAND})
  set_tests_properties(build.release-tarball PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
