# 32-bit ARM hard-float Linux, Thumb-2, against Debian's musl (musl-dev:armhf)
# with Debian's ARM cross compilers (g++-arm-linux-gnueabihf). Tests run
# under qemu-arm:
#   cmake -S . -B build/musl-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-musleabihf.cmake
# See linux-musl.cmake for what such a build tests and how.
set(ZUDUREZAZ_MUSL_TRIPLE arm-linux-musleabihf)
set(ZUDUREZAZ_GNU_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZUDUREZAZ_ARCH_FLAGS -mthumb)
set(ZUDUREZAZ_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
