#!/bin/bash
# Installs what the tests need (Debian packages, when missing), builds with
# warnings as errors and runs the whole suite: natively, then for 32-bit ARM
# (Thumb-2) under qemu-arm, then the library's tests for 64-bit ARM under
# qemu-aarch64. ZUDUREZAZ_NO_ARM=1 leaves out the ARM builds.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make libgtest-dev libgmock-dev rsyslog faketime util-linux valgrind libbenchmark-dev python3
          binutils pkg-config groff-base mandoc
          qemu-user g++-arm-linux-gnueabihf g++-aarch64-linux-gnu googletest
          clang libclang-rt-14-dev llvm libtsan2)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
# Every ctest summary of the run, added up in the closing line.
summaries=$(mktemp)
trap 'rm -f "$summaries"' EXIT
# build_and_test DIR CMAKE_ARGS...: configure, build and run the suite.
build_and_test() {
    local dir=$1 start=$SECONDS
    shift
    cmake -S . -B "$dir" -DZUDUREZAZ_WERROR=ON "$@"
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" | tee -a "$summaries"
    echo "== $dir: $((SECONDS - start)) s"
}

build_and_test build/test
if [ "${ZUDUREZAZ_NO_ARM:-0}" != 1 ]; then
    # Every test of the native build, each program under qemu-arm.
    build_and_test build/test-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
    # The library's tests and the checks of the build only.
    build_and_test build/test-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
        -DZUDUREZAZ_SUPERVISOR_TESTS=OFF
fi

# Sanitizers (the suite again with ASan and UBSan) and short fuzz runs.
scripts/hardening.sh 2>&1 | tee -a "$summaries"

# Benchmarks: a short smoke run; it prints the table and judges no figure.
scripts/bench.sh --smoke

awk '/tests passed, [0-9]+ tests failed out of [0-9]+/ { failed += $4; total += $9 }
     END { printf "test: %d passed, %d failed\n", total - failed, failed }' "$summaries"
