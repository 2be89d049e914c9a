#!/bin/bash
# BusyBox init as PID 1 of a pid and mount namespace of its own, running the
# shipped inittab line as its /etc/inittab. /etc, /usr/sbin and /dev are
# private overlays: the supervisor and pelk sit in /usr/sbin (init's PATH),
# and there is no /dev/log, so nothing reaches this machine's system log.
# pelk (the test daemon) takes 300 ms to end after a SIGTERM.
#  1. SIGTERM to the supervisor: it stops pelk, init starts a new pair, and
#     no scan of /proc (every millisecond) ever sees two pelk.
#  2. SIGKILL to the supervisor: pelk gets the parent-death SIGTERM and ends
#     by itself; then exactly one pelk and one supervisor are left.
#  3. init's shutdown (SIGUSR2, poweroff): pelk gets SIGTERM and ends by
#     itself, and both are gone before init sends SIGKILL to what is left.
# Each step prints the scan's transcript: pids before and after, the most
# pelk seen at once.
# Usage: busybox-init.sh SUPERVISOR PELK PROC_WATCH INITTAB
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

if [ "${1:-}" = --pid1 ]; then
    # PID 1 of the new namespaces: the private directories, then init.
    work=$2
    private_dir /etc "$work/etc"
    private_dir /usr/sbin "$work/usr-sbin"
    private_dir /dev "$work/dev"
    rm -f /dev/log /etc/inittab
    cp "$3" /usr/sbin/zudurezaz
    cp "$4" /usr/sbin/pelk
    cp "$5" /etc/inittab
    exec busybox init
fi

require_namespaces
command -v busybox >/dev/null || fail "busybox is not installed"
supervisor=$1 pelk=$2 watch=$3 inittab=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/busybox-init.XXXXXX")
unshare_pid=
cleanup() {
    local status=$? init_pid
    if [ -n "$unshare_pid" ] && init_pid=$(child_of "$unshare_pid"); then
        kill -KILL "$init_pid" 2>/dev/null || true
        wait "$unshare_pid" 2>/dev/null || true
    fi
    if [ "$status" != 0 ]; then
        echo "--- init's console"
        cat "$work/init.log"
        echo "--- pelk's facts"
        grep -E ' (start|sigterm|orphan-sigterm|end) ' "$work/pelk.log" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

export TEST_PELK_END=wait TEST_PELK_LINGER_MS=300 TEST_PELK_MAX_MS=120000 TEST_PELK_LOG="$work/pelk.log"
unshare --pid --fork --mount --mount-proc -- "$0" --pid1 "$work" "$supervisor" "$pelk" "$inittab" \
    >"$work/init.log" 2>&1 &
unshare_pid=$!
wait_for 50 child_of "$unshare_pid" >/dev/null || fail "no init in the namespace"
init=$(child_of "$unshare_pid")

in_ns() { nsenter -t "$init" -p -m -- "$@"; }
live_pair() { pair_of "$(in_ns "$watch" --once)"; }
# watch_during NAME ACTION...: scans the namespace for 3 s from just before
# ACTION; prints the transcript and keeps it in $work/NAME.watch.
watch_during() {
    local name=$1 file=$work/$1.watch
    shift
    in_ns "$watch" 3000 >"$file" &
    local watcher=$!
    wait_for 50 test -s "$file" || fail "$name: the watch does not start"
    "$@"
    wait "$watcher"
    echo "--- $name (ms since the watch began)"
    cat "$file"
}
most_pelk() { awk '$1 == "scans" { print $4 }' "$work/$1.watch"; }
# ended_after PID KIND: pelk PID got a SIGTERM of KIND (sigterm: while its
# parent lived; orphan-sigterm: after) and then exited by itself.
ended_after() { grep -q "^$1 $2 " "$work/pelk.log" && grep -q "^$1 end wait " "$work/pelk.log"; }

wait_for 50 live_pair >/dev/null || fail "init did not start one supervisor and one pelk: $(in_ns "$watch" --once)"
read -r sup1 pelk1 <<<"$(live_pair)"
[ "$(in_ns readlink "/proc/$sup1/fd/1")" = /dev/null ] || fail "the supervisor's console is not /dev/null"
echo "init started supervisor $sup1, pelk $pelk1"

# 1. SIGTERM: the supervisor stops pelk, waits for it, ends; init respawns.
watch_during sigterm in_ns kill -TERM "$sup1"
[ "$(most_pelk sigterm)" = 1 ] || fail "SIGTERM and respawn: $(most_pelk sigterm) pelk at once"
wait_for 30 live_pair >/dev/null || fail "after SIGTERM: $(in_ns "$watch" --once)"
read -r sup2 pelk2 <<<"$(live_pair)"
if [ "$sup2" = "$sup1" ] || [ "$pelk2" = "$pelk1" ]; then fail "after SIGTERM: the same pair runs"; fi
ended_after "$pelk1" sigterm || fail "after SIGTERM: pelk $pelk1 was not stopped by SIGTERM"
echo "after SIGTERM: supervisor $sup1 -> $sup2, pelk $pelk1 -> $pelk2, most pelk at once: 1"

# 2. SIGKILL: the orphaned pelk gets the parent-death SIGTERM.
watch_during sigkill in_ns kill -KILL "$sup2"
wait_for 30 live_pair >/dev/null || fail "after SIGKILL: $(in_ns "$watch" --once)"
read -r sup3 pelk3 <<<"$(live_pair)"
if [ "$sup3" = "$sup2" ] || [ "$pelk3" = "$pelk2" ]; then fail "after SIGKILL: the same pair runs"; fi
ended_after "$pelk2" orphan-sigterm || fail "after SIGKILL: pelk $pelk2 got no parent-death SIGTERM"
echo "after SIGKILL: supervisor $sup2 -> $sup3, pelk $pelk2 -> $pelk3, most pelk at once: $(most_pelk sigkill)"

# 3. Shutdown. Host pids: the namespace goes away with init.
host_pid() {
    local status line
    for status in /proc/[0-9]*/status; do
        [ "${status%/status}/ns/pid" -ef "/proc/$init/ns/pid" ] || continue
        while read -r line; do
            case $line in NSpid:*"	$1") echo "${status//[^0-9]/}" && return 0 ;; esac
        done <"$status"
    done
    return 1
}
host_sup=$(host_pid "$sup3") || fail "no host pid for supervisor $sup3"
host_pelk=$(host_pid "$pelk3") || fail "no host pid for pelk $pelk3"
kill -USR2 "$init"
gone_before_kill=
while alive "$unshare_pid"; do
    if ! alive "$host_sup" && ! alive "$host_pelk"; then
        grep -q 'Sent SIGKILL' "$work/init.log" && gone_before_kill=no || gone_before_kill=yes
        break
    fi
    sleep 0.01
done
wait "$unshare_pid" || true
unshare_pid=
grep -q 'Sent SIGTERM' "$work/init.log" || fail "init's shutdown did not run: $(cat "$work/init.log")"
[ "$gone_before_kill" = yes ] || fail "shutdown: the supervisor or pelk was still there at init's SIGKILL"
ended_after "$pelk3" sigterm || fail "shutdown: pelk $pelk3 did not end by itself after SIGTERM"
echo "shutdown: supervisor $sup3 and pelk $pelk3 ended before init's SIGKILL"
