#!/bin/bash
# Installs what the tests need (Debian packages, when missing), builds with
# warnings as errors and runs the whole suite: natively (and the init files
# under BusyBox init, both start-stop-daemons and systemd), then for 32-bit ARM
# (Thumb-2) on an emulated device (scripts/device.sh), then the library's
# tests for 64-bit ARM under qemu-aarch64, then against musl natively and on
# 32-bit ARM, the static
# builds' checks, the Debian packages, the hardening passes and the
# benchmarks' smoke run; and the strace sweeps of the native builds in a
# stage of their own. Each stage prints its time, and the closing lines list
# them all.
# ZUDUREZAZ_NO_ARM=1 leaves out the ARM builds.
set -euo pipefail
cd "$(dirname "$0")/.."
# The project's own run: a test that cannot run here fails instead of
# skipping (a package build elsewhere, without it, skips).
export ZUDUREZAZ_STRICT=1

# busybox: its syslogd applet is the second real syslog daemon of the tests
# (the package busybox-syslogd adds only init scripts, and conflicts with
# rsyslog), and its init and start-stop-daemon run the init files. dpkg's
# start-stop-daemon, systemd's systemd-analyze, systemd-container's
# systemd-nspawn and man (man-db) for the unit's Documentation= run them too.
# debhelper (with dpkg-dev) and lintian build and check the Debian packages.
packages=(cmake g++ make libgtest-dev libgmock-dev rsyslog busybox util-linux valgrind libbenchmark-dev python3 strace
          binutils pkg-config groff-base mandoc musl-tools
          qemu-user g++-arm-linux-gnueabihf g++-aarch64-linux-gnu googletest
          clang libclang-rt-14-dev llvm libtsan2
          dpkg systemd systemd-container man-db shellcheck debhelper lintian)
# abidw and abidiff: scripts/abi-check.sh.
packages+=(abigail-tools)
# The emulated ARM device of scripts/device.sh.
packages+=(qemu-system-arm)
# Target libraries of another architecture come through Debian's multiarch.
if [ "${ZUDUREZAZ_NO_ARM:-0}" != 1 ]; then
    dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
    # The armhf packages' cross build. Not libc6:armhf: scripts/packages.sh
    # unpacks it for dpkg-shlibdeps instead (docs/testing.md says why).
    packages+=(musl-dev:armhf crossbuild-essential-armhf)
fi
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
# Every ctest summary and stage time of the run, added up in the closing lines.
summaries=$(mktemp)
trap 'rm -f "$summaries"' EXIT
run_start=$SECONDS
# stage NAME COMMAND...: runs the command and prints its time.
stage() {
    local name=$1 start=$SECONDS
    shift
    "$@"
    echo "== $name: $((SECONDS - start)) s" | tee -a "$summaries"
}
# build_and_test DIR CMAKE_ARGS...: configure, build and run the suite.
build_and_test() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DZUDUREZAZ_WERROR=ON "$@"
    cmake --build "$dir" -j"$jobs"
    # The init files' tests (label init) and the strace sweeps (label strace)
    # have stages of their own.
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE '^(init|strace)$' | tee -a "$summaries"
}
# init_tests DIR: the init files under BusyBox init, both start-stop-daemons
# and systemd, and their installation, against a native build (DIR).
init_tests() {
    ctest --test-dir "$1" --output-on-failure -j"$jobs" -L '^init$' | tee -a "$summaries"
}
# strace_sweeps DIR...: the strace sweeps of each native build (label
# strace): the stop request at each system call, against glibc and musl, and
# each system call failed in turn, each also against a supervisor broken on
# purpose.
strace_sweeps() {
    local dir
    for dir in "$@"; do
        ctest --test-dir "$dir" --output-on-failure -L '^strace$' | tee -a "$summaries"
    done
}
# musl_build_and_test DIR CMAKE_ARGS...: the musl build (programs, library,
# test daemon, C tests), then the supervisor's GoogleTest programs, a glibc
# build of the host, run against its programs.
musl_build_and_test() {
    local dir=$1
    build_and_test "$@"
    build_and_test "$dir/gtest" -DZUDUREZAZ_TESTED_BUILD="$PWD/$dir"
}
# static_build_and_test DIR TESTS CMAKE_ARGS...: a statically linked
# supervisor, the checks of what the build produced (libraries needed,
# size), and the command-line and syslog tests of TESTS, a build of the
# same libc, run against it (ZUDUREZAZ_UNDER_TEST).
static_build_and_test() {
    local dir=$1 tests=$2
    shift 2
    cmake -S . -B "$dir" -DZUDUREZAZ_WERROR=ON -DZUDUREZAZ_STATIC=ON "$@"
    local targets=(zudurezaz pelk_demo vesk_shared)
    # Read to the end (no -q): an early exit would fail the pipeline.
    if cmake --build "$dir" --target help | grep zudurezaz_runnable >/dev/null; then
        targets+=(zudurezaz_runnable)
    fi
    cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
    ctest --test-dir "$dir" --output-on-failure -R '^build\.(needed|size)' | tee -a "$summaries"
    local supervisor
    supervisor=$(sed -n 's/^set(ZUDUREZAZ_TESTED_SUPERVISOR "\(.*\)")$/\1/p' "$dir/tested-programs.cmake")
    ZUDUREZAZ_UNDER_TEST=$supervisor ctest --test-dir "$tests" --output-on-failure -j"$jobs" \
        -R '^zudurezaz\.(Table/(ExitStatus|Vector|Identity)|SupervisorRun|syslog)' | tee -a "$summaries"
}

stage "glibc x86-64" build_and_test build/test
# The library's test programs pinned to one core: the GoogleTest programs
# shuffled with three seeds, then each test alone, then the console table.
vesk_one_core() { scripts/vesk-one-core.py "$1" 2>&1 | tee -a "$summaries"; }
stage "vesk one core" vesk_one_core build/test
stage "init systems" init_tests build/test
stage "musl x86-64" musl_build_and_test build/test-musl -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-musl.cmake
# As firmware builders link it: its size checks, and its lines against musl's syslog().
stage "static musl x86-64" static_build_and_test build/test-static-musl build/test-musl/gtest \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-musl.cmake
stage "strace sweeps" strace_sweeps build/test build/test-musl/gtest
if [ "${ZUDUREZAZ_NO_ARM:-0}" != 1 ]; then
    # Every test of an armhf glibc build on an emulated device (a 32-bit ARM
    # kernel, one core), the static musl supervisor's there too, and the
    # supervisor under BusyBox init with the clock past 2038.
    device_stage() { scripts/device.sh 2>&1 | tee -a "$summaries"; }
    stage "ARM device" device_stage
    # The library's tests and the checks of the build only.
    stage "glibc AArch64" build_and_test build/test-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
        -DZUDUREZAZ_SUPERVISOR_TESTS=OFF
    stage "musl ARM" musl_build_and_test build/test-musl-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-musleabihf.cmake
    stage "static musl ARM" static_build_and_test build/test-static-musl-arm build/test-musl-arm/gtest \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-musleabihf.cmake
fi
stage "static glibc x86-64" static_build_and_test build/test-static build/test

# The Debian packages, native and armhf: built without their tests (the
# stages above ran them), lintian, installed and run under systemd.
stage "packages" scripts/packages.sh

# Sanitizers (the suite again with ASan and UBSan) and short fuzz runs,
# each of which prints its own time too.
hardening() { scripts/hardening.sh 2>&1 | tee -a "$summaries"; }
stage "hardening" hardening

# Benchmarks: a short smoke run; it prints the table and judges no figure.
stage "bench smoke" scripts/bench.sh --smoke

echo "== whole run: $((SECONDS - run_start)) s" | tee -a "$summaries"
grep '^== ' "$summaries"
awk '/tests passed, [0-9]+ tests failed out of [0-9]+/ { failed += $4; total += $9 }
     END { printf "test: %d passed, %d failed\n", total - failed, failed }' "$summaries"
