# 32-bit ARM hard-float Linux, Thumb-2, with Debian's cross compilers
# (g++-arm-linux-gnueabihf). Tests run under qemu-user:
#   cmake -S . -B build/arm \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# CC, CXX, CFLAGS, CXXFLAGS and LDFLAGS from the environment still apply;
# ZUDUREZAZ_SYSROOT points at another target tree than Debian's.
set(ZUDUREZAZ_TARGET_TRIPLE arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_FLAGS_INIT "-mthumb")
set(CMAKE_CXX_FLAGS_INIT "-mthumb")
set(ZUDUREZAZ_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
