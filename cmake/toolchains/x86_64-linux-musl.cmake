# x86-64 Linux against Debian's musl (musl-tools), with the host's GCC: the
# programs run here as they are, through musl's loader.
#   cmake -S . -B build/musl -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-musl.cmake
# See linux-musl.cmake for what such a build tests and how.
set(ZUDUREZAZ_MUSL_TRIPLE x86_64-linux-musl)
set(ZUDUREZAZ_GNU_TRIPLE x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
