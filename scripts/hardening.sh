#!/bin/bash
# The hardening passes of the test command (scripts/test.sh runs this after
# the main suite, whose CTest run already holds the storm, the soak (2,000
# cycles), the command-line fuzzing and the valgrind pass, label
# "hardening"):
#   1. the whole suite again, every target built with ASan and UBSan
#      (-DZUDUREZAZ_SANITIZE=ON, build/asan); the storm and soak are left
#      to the main build there (label "heavy");
#   2. the thread test built with ThreadSanitizer, which cannot share a
#      build with ASan (-DZUDUREZAZ_TSAN=ON, build/tsan, that test alone,
#      and its case of four threads turning the bounded path on at once);
#   3. a short run of each libFuzzer target (scripts/fuzz.sh).
# scripts/hardening.sh --full also runs the full soak (10,000 cycles), a
# 5,000-trial storm (and one with the log stalled), 20,000 random command
# lines and the long fuzz runs (scripts/fuzz.sh --long).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

start=$SECONDS
asan=${HARDENING_ASAN_DIR:-build/asan}
cmake -S . -B "$asan" -DZUDUREZAZ_WERROR=ON -DZUDUREZAZ_SANITIZE=ON
cmake --build "$asan" -j"$jobs"
# The tests hand these on to the supervisor and pelk they start. Left out:
# the install check, which looks for the build's path in the installed
# files, and a sanitized binary carries source paths in its diagnostics.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$asan" --output-on-failure -j"$jobs" -LE heavy -E '^vesk_install_consumers$'
echo "== sanitizers: $((SECONDS - start)) s"
start=$SECONDS

# Any report ends the run with a failure (TSan's exit status 66). Reports go
# to files: the test has standard error on a pipe of its own while it runs.
tsan=${HARDENING_TSAN_DIR:-build/tsan}
cmake -S . -B "$tsan" -DZUDUREZAZ_WERROR=ON -DZUDUREZAZ_TSAN=ON -DZUDUREZAZ_SUPERVISOR_TESTS=OFF
cmake --build "$tsan" -j"$jobs" --target vesk_concurrency_test
rm -f "$tsan"/tsan-report.*
TSAN_OPTIONS=halt_on_error=1:log_path=$PWD/$tsan/tsan-report \
    ctest --test-dir "$tsan" --output-on-failure -R '^vesk_(concurrency|first_setup_threads)$' || {
    cat "$tsan"/tsan-report.* >&2 || true
    exit 1
}
echo "== thread sanitizer: $((SECONDS - start)) s"

start=$SECONDS
if [ "${1:-}" = --full ]; then
    main=${HARDENING_MAIN_DIR:-build/test}
    dir=$main/util/zudurezaz/tests/hardening
    devlog=lib/vesk/tests/with-private-devlog
    "$devlog" "$dir/zudurezaz_soak" 10000
    "$devlog" "$dir/zudurezaz_storm" 5000 2
    "$devlog" "$dir/zudurezaz_storm" 5000 2 stalled
    "$devlog" "$dir/zudurezaz_cli_fuzz" 20000
    scripts/fuzz.sh --long
else
    scripts/fuzz.sh
fi
echo "== ${1:+long runs and }fuzz: $((SECONDS - start)) s"
