#!/bin/bash
# Measures the logging library against libc floors and the supervisor against
# a minimal fork/exec/wait floor and its peers (runit's runsv, s6's
# s6-supervise, daemontools' supervise), and prints one table: each figure,
# what it is measured against, the ratio, the goal, and MISSED where a figure
# misses its goal. Figures never fail the command.
#
#   scripts/bench.sh            the full run (a few minutes)
#   scripts/bench.sh --smoke    few samples and short windows (CI)
#
# Needs valgrind, Google Benchmark, python3 (scripts/test.sh installs them).
# The peers come from Debian's packages, fetched with apt-get download and
# unpacked under the build folder, never installed; without them their rows
# say so. As root, syslog is measured against a private /dev/log.
# The static block (with musl-tools): the supervisor linked statically with
# musl, beside the floor program and the peers built the same way from
# Debian's source packages (bench/static-peers.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=()
case "${1:-}" in
    --smoke) smoke=(--smoke) ;;
    "") ;;
    *) echo "usage: $0 [--smoke]" >&2; exit 2 ;;
esac
build=${BENCH_BUILD_DIR:-build/bench}

cmake -S . -B "$build" -DZUDUREZAZ_BENCH=ON -DBUILD_TESTING=OFF -DZUDUREZAZ_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# The peers' packages and the libraries they link, unpacked once.
peers=$build/peers
fetch_peers() {
    local debs=$peers/debs
    mkdir -p "$debs"
    local libs
    libs=$(apt-cache depends s6 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^lib/ && $2 != "libc6" { print $2 }')
    (cd "$debs" && apt-get download runit s6 daemontools $libs) >/dev/null 2>&1 || return 1
    for d in "$debs"/*.deb; do dpkg -x "$d" "$peers/root"; done
}
if [ ! -d "$peers/root" ] && ! fetch_peers; then
    echo "bench: peer supervisors could not be fetched; their rows say unavailable" >&2
    rm -rf "$peers/root"
fi

run=(python3 bench/run.py --build "$build" "${smoke[@]}")
[ -d "$peers/root" ] && run+=(--peers "$peers/root")
# The library for musl: the console's system calls per line there too.
if command -v musl-gcc >/dev/null; then
    cmake -S . -B "$build/musl" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-musl.cmake \
        -DBUILD_TESTING=OFF -DZUDUREZAZ_WERROR=ON >/dev/null
    cmake --build "$build/musl" -j"$(nproc)" --target vesk_static >/dev/null
    run+=(--musl-vesk "$build/musl/lib/vesk/libvesk.a")
    # The supervisor static with musl, beside the peers built the same way.
    static=$build/static-musl
    cmake -S . -B "$static/zudurezaz" -DZUDUREZAZ_STATIC=ON -DBUILD_TESTING=OFF -DZUDUREZAZ_WERROR=ON \
        -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-musl.cmake >/dev/null
    cmake --build "$static/zudurezaz" -j"$(nproc)" --target zudurezaz >/dev/null
    bench/static-peers.sh "$static" 2>/dev/null
    run+=(--static "$static" --static-zudurezaz "$static/zudurezaz/util/zudurezaz/zudurezaz")
fi
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    lib/vesk/tests/with-private-devlog "${run[@]}" --private-devlog
else
    "${run[@]}"
fi
