#!/bin/bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each one.
#   scripts/fuzz.sh          a short run of each (10 s), as the test command does
#   scripts/fuzz.sh --long   a long run of each (FUZZ_LONG_SECONDS, default 1800 s),
#                            then merges what it found into fuzz/corpus/<target>/
# New inputs go to a scratch directory; fuzz/corpus/<target>/ holds the seeds
# and every crash input kept as a regression case (run on each short run).
# A crash leaves its input as fuzz/crash-<target>-<hash>: fix the fault, then
# move the input into fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-10}
long=0
if [ "${1:-}" = --long ]; then
    long=1
    seconds=${FUZZ_LONG_SECONDS:-1800}
fi
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=(fuzz_sinks fuzz_bounded fuzz_front fuzz_hex fuzz_lookup fuzz_format)

cmake -S fuzz -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
    # These read syslog from their own /dev/log.
    wrap=()
    case $t in fuzz_sinks | fuzz_bounded) wrap=(lib/vesk/tests/with-private-devlog) ;; esac
    mkdir -p "$scratch/$t"
    echo "== $t: ${seconds}s"
    status=0
    "${wrap[@]}" "$build/$t" -max_total_time="$seconds" -max_len=512 -print_final_stats=1 \
        -artifact_prefix="fuzz/crash-$t-" "$scratch/$t" "fuzz/corpus/$t" \
        >"$scratch/$t.log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        grep -v -E '^(#|INFO:|  *"|MS:)' "$scratch/$t.log" | tail -40 >&2
        echo "$t failed (status $status)" >&2
        exit 1
    fi
    grep -E '^(Done|stat::peak_rss)' "$scratch/$t.log"
    if [ "$long" = 1 ]; then
        "${wrap[@]}" "$build/$t" -merge=1 "fuzz/corpus/$t" "$scratch/$t" 2>&1 | tail -1
    fi
done
