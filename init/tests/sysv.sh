#!/bin/bash
# The SysV init script, once with Debian's start-stop-daemon (and dash) and
# once with BusyBox's (and its ash and sleep), each in a pid and mount
# namespace of its own. /etc, /usr/sbin (and the start-stop-daemon's
# directory) and /dev are private overlays: the script is
# /etc/init.d/zudurezaz, the supervisor and pelk sit in /usr/sbin, and there
# is no /dev/log. pelk (the test daemon) takes 300 ms to end after a SIGTERM.
#   start, start again (the same pair), status 0, stop (nothing left when it
#   returns, pelk ended by itself), status 3, restart (no scan of /proc, every
#   millisecond, sees two pelk), force-reload, stop with nothing running;
#   an upgrade (the binary replaced while it runs): status, start and stop
#   still find it; PELK_ARGS from /etc/default/zudurezaz reach pelk; a pelk
#   that outlasts STOP_TIMEOUT: stop fails, and restart starts nothing beside
#   it; a stranger named zudurezaz elsewhere (a copy of bash, with a child):
#   stop and restart act on ours at once and never wait for nor signal it;
#   reload, an unknown action and a missing binary give the LSB statuses.
# This machine's /lib/lsb/init-functions, which the script sources, is used
# as it is, without systemd (/run/systemd hidden): nothing is redirected.
# Usage: sysv.sh SUPERVISOR PELK PROC_WATCH INIT_SCRIPT
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

inside() {
    local variant=$1 supervisor=$3 pelk=$4 watch=$5 script=$6
    work=$2
    trap 'status=$?; [ "$status" = 0 ] || { echo "--- commands"; cat "$work/commands.log"; }' EXIT

    # The script's PATH finds the start-stop-daemon; BusyBox's takes its place.
    local ssd
    ssd=$(readlink -f "$(PATH=/sbin:/usr/sbin:/bin:/usr/bin command -v start-stop-daemon)")
    private_dir /etc "$work/etc"
    private_dir /usr/sbin "$work/usr-sbin"
    [ "$(dirname "$ssd")" = /usr/sbin ] || private_dir "$(dirname "$ssd")" "$work/ssd-dir"
    private_dir /dev "$work/dev"
    rm -f /dev/log /etc/default/zudurezaz
    # Without systemd, as on a SysV or BusyBox system.
    [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd
    if [ "$variant" = busybox ]; then
        # As on a BusyBox system: its ash runs the script, its sleep waits.
        local busybox tool
        busybox=$(command -v busybox)
        ln -sf "$busybox" "$ssd"
        for tool in sh sleep; do
            mount --bind "$busybox" "$(readlink -f "$(command -v "$tool")")"
        done
        for tool in start-stop-daemon /bin/sh sleep; do
            "$tool" --help 2>&1 | grep BusyBox >/dev/null || fail "$tool is not BusyBox's"
        done
    else
        start-stop-daemon --version | grep Debian >/dev/null || fail "not Debian's start-stop-daemon"
    fi
    cp "$script" /etc/init.d/zudurezaz
    cp "$supervisor" /usr/sbin/zudurezaz
    cp "$pelk" /usr/sbin/pelk
    local S=/etc/init.d/zudurezaz

    export TEST_PELK_END=wait TEST_PELK_LINGER_MS=300 TEST_PELK_MAX_MS=120000 TEST_PELK_LOG="$work/pelk.log"
    # Ours: every supervisor and pelk but the stranger below.
    local stranger=
    ours() { "$watch" --once | awk -v s="$stranger" '$1 != s'; }
    live_pair() { pair_of "$(ours)"; }
    nothing_left() { [ -z "$(ours)" ]; }
    ended_cleanly() { grep -q "^$1 sigterm " "$work/pelk.log" && grep -q "^$1 end wait " "$work/pelk.log"; }
    started_pair() {
        wait_for 30 live_pair >/dev/null || fail "$1: not one supervisor and one pelk: $("$watch" --once)"
        live_pair
    }
    stopped() {
        nothing_left || fail "$1 returned while these ran: $("$watch" --once)"
        ended_cleanly "$2" || fail "$1: pelk $2 did not end by itself after SIGTERM"
    }
    local sup pelk sup2 pelk2

    expect_status 0 "$S" start
    read -r sup pelk <<<"$(started_pair start)"
    [ "$(tr '\0' '\n' <"/proc/$sup/cmdline" | head -n 1)" = /usr/sbin/zudurezaz ] ||
        fail "the supervisor's argv[0] is not its full path"
    expect_status 0 "$S" start
    [ "$(live_pair)" = "$sup $pelk" ] || fail "start again: $("$watch" --once)"
    expect_status 0 "$S" status
    expect_status 0 "$S" stop
    stopped stop "$pelk"
    expect_status 3 "$S" status

    expect_status 0 "$S" start
    read -r sup pelk <<<"$(started_pair start)"
    "$watch" >"$work/restart.watch" &
    local watcher=$!
    wait_for 50 test -s "$work/restart.watch" || fail "the watch does not start"
    expect_status 0 "$S" restart
    read -r sup2 pelk2 <<<"$(started_pair restart)"
    kill -TERM "$watcher"
    wait "$watcher"
    echo "--- $variant: restart (ms since the watch began)"
    cat "$work/restart.watch"
    [ "$(awk '$1 == "scans" { print $4 }' "$work/restart.watch")" = 1 ] || fail "restart: two pelk at once"
    if [ "$sup2" = "$sup" ] || [ "$pelk2" = "$pelk" ]; then fail "restart: the same pair runs"; fi
    ended_cleanly "$pelk" || fail "restart: pelk $pelk did not end by itself after SIGTERM"
    echo "restart: supervisor $sup -> $sup2, pelk $pelk -> $pelk2, most pelk at once: 1"

    expect_status 0 "$S" force-reload
    read -r sup pelk <<<"$(started_pair force-reload)"
    [ "$pelk" != "$pelk2" ] || fail "force-reload: the same pelk runs"
    expect_status 0 "$S" stop
    stopped stop "$pelk"
    expect_status 0 "$S" stop

    # An upgrade renames the new binary over the old one, as dpkg does.
    expect_status 0 "$S" start
    read -r sup pelk <<<"$(started_pair start)"
    cp "$supervisor" /usr/sbin/zudurezaz.new
    mv -f /usr/sbin/zudurezaz.new /usr/sbin/zudurezaz
    case $(readlink "/proc/$sup/exe") in *" (deleted)") ;; *) fail "the upgrade did not replace the binary" ;; esac
    expect_status 0 "$S" status
    expect_status 0 "$S" start
    [ "$(live_pair)" = "$sup $pelk" ] || fail "start after the upgrade: $("$watch" --once)"
    expect_status 0 "$S" stop
    stopped "stop after the upgrade" "$pelk"
    expect_status 3 "$S" status

    # /etc/default/zudurezaz: PELK_ARGS reach pelk as words, unexpanded.
    # A pelk that takes a minute to end: stop gives up after STOP_TIMEOUT,
    # and restart (its SIGTERM ends the waiting supervisor at once) does not
    # start a second pelk beside it.
    printf '%s\n' 'PELK_ARGS="-c /etc/*.conf"' STOP_TIMEOUT=1 >/etc/default/zudurezaz
    TEST_PELK_LINGER_MS=60000
    expect_status 0 "$S" start
    read -r sup pelk <<<"$(started_pair start)"
    [ "$(sed -n "s/^$pelk argv //p" "$work/pelk.log" | tr '\n' '|')" = "0 pelk|1 -c|2 /etc/*.conf|3 -f|" ] ||
        fail "pelk's arguments: $(sed -n "s/^$pelk argv //p" "$work/pelk.log" | tr '\n' '|')"
    expect_status 1 "$S" stop
    expect_status 1 "$S" restart
    [ "$("$watch" --once)" = "$pelk pelk 1" ] || fail "after a failed restart: $("$watch" --once)"
    kill -KILL "$pelk"
    TEST_PELK_LINGER_MS=300
    rm /etc/default/zudurezaz

    # A stranger of the same name elsewhere, with a child, that records any
    # signal it gets: stop and restart (STOP_TIMEOUT at its 30 s) must not
    # wait for its child, and nothing may signal it.
    mkdir -p "$work/opt/other"
    cp "$(command -v bash)" "$work/opt/other/zudurezaz"
    # shellcheck disable=SC2016
    "$work/opt/other/zudurezaz" -c 'for s in HUP INT QUIT TERM USR1 USR2; do trap "echo $s >>$0" "$s"; done
        sleep 600 & while kill -0 $! 2>/dev/null; do wait; done' "$work/stranger.signals" &
    stranger=$!
    local stranger_child
    wait_for 50 child_of "$stranger" >/dev/null || fail "the stranger started no child"
    stranger_child=$(child_of "$stranger")
    local begun=$SECONDS
    expect_status 0 "$S" start
    read -r sup pelk <<<"$(started_pair "start beside a stranger")"
    expect_status 0 "$S" restart
    read -r sup2 pelk2 <<<"$(started_pair "restart beside a stranger")"
    [ "$pelk2" != "$pelk" ] || fail "restart beside a stranger: the same pelk runs"
    expect_status 0 "$S" stop
    stopped "stop beside a stranger" "$pelk2"
    [ $((SECONDS - begun)) -lt 10 ] || fail "beside a stranger: start, restart and stop took $((SECONDS - begun)) s"
    { alive "$stranger" && alive "$stranger_child"; } || fail "the stranger or its child ended"
    [ ! -s "$work/stranger.signals" ] || fail "the stranger was signalled: $(cat "$work/stranger.signals")"
    kill -KILL "$stranger_child" "$stranger"
    wait "$stranger" 2>/dev/null || true
    stranger=
    echo "beside a stranger named zudurezaz: start, restart and stop in $((SECONDS - begun)) s, the stranger untouched"

    expect_status 3 "$S" reload
    expect_status 2 "$S" bogus
    rm /usr/sbin/zudurezaz
    expect_status 4 "$S" status
    expect_status 5 "$S" start
    expect_status 0 "$S" stop
    echo "$variant start-stop-daemon: ok"
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
    exit 0
fi

require_namespaces
command -v busybox >/dev/null || fail "busybox is not installed"
command -v start-stop-daemon >/dev/null || fail "start-stop-daemon (dpkg) is not installed"
for variant in debian busybox; do
    work=$(mktemp -d "${TMPDIR:-/tmp}/sysv.XXXXXX")
    status=0
    unshare --pid --fork --mount --mount-proc -- "$0" --inside "$variant" "$work" "$@" || status=$?
    rm -rf "$work"
    [ "$status" = 0 ] || fail "with the $variant start-stop-daemon"
done
