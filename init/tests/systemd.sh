#!/bin/bash
# The systemd unit.
#
# systemd.sh verify SUPERVISOR UNIT MANPAGE
#   systemd-analyze verify on a copy whose ExecStart= names SUPERVISOR, with
#   the man page that Documentation= names on MANPATH (so its check runs
#   too); any output on standard error fails, as a nonzero status does.
#
# systemd.sh run SUPERVISOR PELK PROC_WATCH UNIT
#   The unit under a real systemd, booted by systemd-nspawn in a container
#   of its own: the host's /usr read-only, everything else a fresh tmpfs,
#   its own network, no registration with this machine's systemd. The unit
#   is the shipped one with ExecStart= naming the copy of the supervisor in
#   /opt/zt; a drop-in sets PATH (pelk is the test daemon, 300 ms to end
#   after SIGTERM), the test daemon's settings and /out/pelk.env, which the
#   test rewrites between starts. Booted to a target that wants the unit
#   alone, then what pelk gets in each case (KillMode=mixed) and how systemd
#   reads each end (no SuccessExitStatus=):
#     restart: no scan of /proc (every millisecond) sees two pelk, and the
#       old pelk got one SIGTERM and ended by itself;
#     SIGTERM, SIGINT, SIGHUP to the supervisor alone: the same for pelk;
#       result success;
#     SIGUSR1: the same for pelk; status 1, result exit-code;
#     SIGKILL to the supervisor: pelk killed at once, no end of its own, and
#       none left while the unit waits to restart;
#     a pelk that outlasts the supervisor's 10 s (it ignores SIGTERM): killed
#       by systemd as the supervisor ends, never beside the next one;
#     stop: inactive, result success, pelk got one SIGTERM and ended by itself;
#     ExecStart= with 8 arguments for pelk: status 1, result exit-code;
#     poweroff: pelk got one SIGTERM and ended by itself.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/systemd-unit.XXXXXX")
cleanup() {
    container_cleanup $? 40 pelk_facts
    rm -rf "$work"
}
pelk_facts() {
    echo "--- pelk's facts"
    grep -E ' (start|sigterm|orphan-sigterm|end) ' "$work/out/pelk.log" 2>/dev/null || true
}
trap cleanup EXIT

# unit_copy UNIT EXEC OUT: UNIT with ExecStart= naming EXEC instead.
unit_copy() {
    sed "s|^ExecStart=/usr/sbin/zudurezaz |ExecStart=$2 |" "$1" >"$3"
    grep -q "^ExecStart=$2 -f\$" "$3" || fail "no ExecStart=/usr/sbin/zudurezaz -f in $1"
}

verify() {
    local supervisor=$1 unit=$2 manpage=$3
    command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed"
    command -v man >/dev/null || fail "man is not installed (Documentation= is checked with it)"
    mkdir -p "$work/verify" "$work/man/man8"
    unit_copy "$unit" "$supervisor" "$work/verify/zudurezaz.service"
    cp "$manpage" "$work/man/man8/zudurezaz.8"
    local status=0
    MANPATH=$work/man systemd-analyze verify "$work/verify/zudurezaz.service" 2>"$work/verify.err" || status=$?
    if [ "$status" != 0 ] || [ -s "$work/verify.err" ]; then
        cat "$work/verify.err"
        fail "systemd-analyze verify: status $status"
    fi
    echo "systemd-analyze verify: no complaint"
}

run() {
    local supervisor=$1 pelk=$2 watch=$3 unit=$4
    require_namespaces
    if ! command -v systemd-nspawn >/dev/null; then
        skip "systemd-nspawn (package systemd-container) is not installed"
    fi
    mkdir -p "$work/opt" "$work/out" "$work/dropin"
    cp "$supervisor" "$work/opt/zudurezaz"
    cp "$pelk" "$work/opt/pelk"
    cp "$watch" "$work/opt/proc_watch"
    unit_copy "$unit" /opt/zt/zudurezaz "$work/zudurezaz.service"
    cat >"$work/dropin/test.conf" <<'EOF'
[Service]
Environment=PATH=/opt/zt:/usr/sbin:/usr/bin
Environment=TEST_PELK_END=wait TEST_PELK_LINGER_MS=300 TEST_PELK_MAX_MS=120000 TEST_PELK_LOG=/out/pelk.log
EnvironmentFile=-/out/pelk.env
EOF
    printf '[Unit]\nDescription=The unit under test\nWants=zudurezaz.service\n' >"$work/zt.target"
    local sd=/etc/systemd/system
    boot_container "zudurezaz-test-$$" "$work/console.log" zt.target \
        --bind-ro="$work/opt:/opt/zt" --bind="$work/out:/out" \
        --bind-ro="$work/zudurezaz.service:$sd/zudurezaz.service" \
        --bind-ro="$work/dropin:$sd/zudurezaz.service.d" \
        --bind-ro="$work/zt.target:$sd/zt.target"
    no_pelk() { ! grep -q ' pelk ' <<<"$(procs)"; }
    sigterms() { grep -c "^$1 sigterm " "$work/out/pelk.log" || true; }
    ended_by_itself() { grep -q "^$1 end wait " "$work/out/pelk.log"; }
    local sup pelk sup2 pelk2

    read -r sup pelk <<<"$(started_pair boot)"
    [ "$(in_ct readlink "/proc/$sup/fd/1")" = /dev/null ] || fail "the supervisor's console is not /dev/null"
    echo "systemd started supervisor $sup, pelk $pelk"

    # watch_start NAME / watch_end NAME: /proc scanned about every
    # millisecond meanwhile; fails when two pelk ran at once. nsenter itself,
    # not a function in a subshell: its child is the watch.
    local watcher
    watch_start() {
        nsenter -t "$leader" -a -- /opt/zt/proc_watch >"$work/$1.watch" &
        watcher=$!
        wait_for 50 test -s "$work/$1.watch" || fail "$1: the watch does not start"
    }
    watch_end() {
        kill -TERM "$(child_of "$watcher")"
        wait "$watcher"
        echo "--- $1 (ms since the watch began)"
        cat "$work/$1.watch"
        [ "$(awk '$1 == "scans" { print $4 }' "$work/$1.watch")" = 1 ] || fail "$1: two pelk at once"
    }
    # one_clean_sigterm CASE PELK: pelk got one SIGTERM and ended by itself.
    one_clean_sigterm() {
        [ "$(sigterms "$2")" = 1 ] || fail "$1: pelk $2 got $(sigterms "$2") SIGTERMs, not 1"
        ended_by_itself "$2" || fail "$1: pelk $2 did not end by itself"
    }
    # ended_as CASE SUBSTATE RESULT CODE STATUS: how systemd read the end
    # (ExecMainCode: 1 exited, 2 killed).
    ended_as() {
        wait_for 50 unit_is SubState "$2" || fail "$1: the unit is $(prop SubState), not $2"
        local got
        got="$(prop Result) $(prop ExecMainCode) $(prop ExecMainStatus)"
        [ "$got" = "$3 $4 $5" ] || fail "$1: result, code, status: $got, not $3 $4 $5"
        no_pelk || fail "$1: pelk still runs"
    }
    # stop ends the wait for the automatic restart (RestartSec=), start
    # starts at once; reset-failed clears the start limit (5 starts in 10 s),
    # which this test, unlike a device, outruns.
    start_again() {
        in_ct systemctl stop zudurezaz
        in_ct systemctl reset-failed zudurezaz
        in_ct systemctl start zudurezaz
        started_pair "start after $1"
    }

    watch_start restart
    in_ct systemctl restart zudurezaz
    read -r sup2 pelk2 <<<"$(started_pair restart)"
    watch_end restart
    one_clean_sigterm restart "$pelk"
    echo "restart: supervisor $sup -> $sup2, pelk $pelk -> $pelk2, one SIGTERM, most pelk at once: 1"

    pelk=$pelk2
    local sig
    for sig in TERM INT HUP; do
        in_ct systemctl kill -s "$sig" --kill-whom=main zudurezaz
        ended_as "SIG$sig" auto-restart success 2 "$(kill -l "$sig")"
        one_clean_sigterm "SIG$sig" "$pelk"
        echo "SIG$sig to the supervisor: killed by it, result success, pelk got one SIGTERM and ended"
        read -r sup pelk <<<"$(start_again "SIG$sig")"
    done

    in_ct systemctl kill -s USR1 --kill-whom=main zudurezaz
    ended_as SIGUSR1 auto-restart exit-code 1 1
    one_clean_sigterm SIGUSR1 "$pelk"
    echo "SIGUSR1: status 1, result exit-code, pelk got one SIGTERM and ended"
    read -r sup pelk <<<"$(start_again SIGUSR1)"

    in_ct systemctl kill -s KILL --kill-whom=main zudurezaz
    ended_as SIGKILL auto-restart signal 2 9
    ! ended_by_itself "$pelk" || fail "SIGKILL: pelk $pelk ended by itself: systemd gave it time"
    echo "SIGKILL to the supervisor: result signal, pelk killed without an end of its own"

    # The next pelk ignores SIGTERM for 15 s, longer than the supervisor waits.
    echo TEST_PELK_END=sleep:15000 >"$work/out/pelk.env"
    read -r sup pelk <<<"$(start_again SIGKILL)"
    rm "$work/out/pelk.env"
    watch_start outlasting
    local t0=$SECONDS
    in_ct systemctl restart zudurezaz
    read -r sup2 pelk2 <<<"$(started_pair "restart of a pelk that ignores SIGTERM")"
    watch_end outlasting
    [ "$(sigterms "$pelk")" = 1 ] || fail "outlasting: pelk $pelk got $(sigterms "$pelk") SIGTERMs, not 1"
    ! grep -q "^$pelk end " "$work/out/pelk.log" || fail "outlasting: pelk $pelk was not killed"
    [ $((SECONDS - t0)) -ge 9 ] || fail "outlasting: the stop did not wait the supervisor's 10 s"
    echo "a pelk that ignores SIGTERM: one SIGTERM, killed after $((SECONDS - t0)) s, never beside the next"

    in_ct systemctl stop zudurezaz
    unit_is ActiveState inactive || fail "stop: the unit is $(prop ActiveState)"
    unit_is Result success || fail "stop: result $(prop Result)"
    no_pelk || fail "stop: pelk still runs"
    one_clean_sigterm stop "$pelk2"
    echo "systemctl stop: inactive, result success, pelk got one SIGTERM and ended"

    # A broken ExecStart=: more than 7 arguments for pelk.
    local run_dropin=/run/systemd/system/zudurezaz.service.d
    in_ct mkdir -p "$run_dropin"
    printf '[Service]\nExecStart=\nExecStart=/opt/zt/zudurezaz -f -- 1 2 3 4 5 6 7 8\n' |
        in_ct tee "$run_dropin/broken.conf" >/dev/null
    in_ct systemctl daemon-reload
    in_ct systemctl start zudurezaz
    ended_as "8 arguments for pelk" auto-restart exit-code 1 1
    echo "ExecStart= with 8 arguments for pelk: status 1, result exit-code"
    in_ct rm "$run_dropin/broken.conf"
    in_ct systemctl daemon-reload
    read -r sup pelk <<<"$(start_again "the broken ExecStart=")"

    # systemd's own poweroff signal (systemctl poweroff would ask logind).
    kill -s RTMIN+4 "$leader"
    local tries=300
    while alive "$nspawn_pid" && [ "$tries" -gt 0 ]; do
        sleep 0.1
        tries=$((tries - 1))
    done
    [ "$tries" -gt 0 ] || fail "poweroff: the container did not end"
    wait "$nspawn_pid" || true
    nspawn_pid=
    one_clean_sigterm poweroff "$pelk"
    echo "poweroff: pelk $pelk got one SIGTERM and ended"
}

case ${1:-} in
verify | run) "$@" ;;
*) fail "usage: $0 verify SUPERVISOR UNIT MANPAGE | run SUPERVISOR PELK PROC_WATCH UNIT" ;;
esac
