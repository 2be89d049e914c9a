# 64-bit ARM Linux with Debian's cross compilers (g++-aarch64-linux-gnu).
# Tests run under qemu-user:
#   cmake -S . -B build/arm64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# CC, CXX, CFLAGS, CXXFLAGS and LDFLAGS from the environment still apply;
# ZUDUREZAZ_SYSROOT points at another target tree than Debian's.
set(ZUDUREZAZ_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZUDUREZAZ_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
