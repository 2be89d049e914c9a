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
#   after SIGTERM) and the test daemon's settings. Booted to a target that
#   wants the unit alone, then:
#     restart: no scan of /proc (every millisecond) sees two pelk, and the
#       old pelk got one SIGTERM (KillMode=mixed: from the supervisor only);
#     SIGUSR1: a success with status 1, and pelk ended by itself;
#     SIGKILL to the supervisor: no pelk is left while the unit is down;
#     poweroff: pelk got one SIGTERM and ended by itself.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/systemd-unit.XXXXXX")
nspawn_pid=
leader=
machine=zudurezaz-test-$$
cgroups=()
cleanup() {
    local status=$?
    if [ -n "$nspawn_pid" ]; then
        # The container's PID 1 first: its pid namespace ends with it.
        [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    if [ "$status" != 0 ] && [ -e "$work/console.log" ]; then
        echo "--- the container's console"
        tail -n 40 "$work/console.log"
        echo "--- pelk's facts"
        grep -E ' (start|sigterm|orphan-sigterm|end) ' "$work/out/pelk.log" 2>/dev/null || true
    fi
    # nspawn leaves this behind where /run is not a tmpfs.
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    local dir
    for dir in "${cgroups[@]}"; do
        wait_for 50 remove_cgroup "$dir" || echo "cgroup left behind: $dir" >&2
    done
    rm -rf "$work"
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
        echo "skip: systemd-nspawn (package systemd-container) is not installed"
        [ -n "${CI:-}" ] && exit 1
        exit 77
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
EOF
    printf '[Unit]\nDescription=The unit under test\nWants=zudurezaz.service\n' >"$work/zt.target"
    local sd=/etc/systemd/system
    make_cgroups
    (
        for dir in "${cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
        exec systemd-nspawn -q -D / --volatile=yes --register=no --keep-unit --private-network \
            --machine="$machine" --console=read-only \
            --bind-ro="$work/opt:/opt/zt" --bind="$work/out:/out" \
            --bind-ro="$work/zudurezaz.service:$sd/zudurezaz.service" \
            --bind-ro="$work/dropin:$sd/zudurezaz.service.d" \
            --bind-ro="$work/zt.target:$sd/zt.target" \
            -b -- --unit=zt.target systemd.firstboot=off
    ) >"$work/console.log" 2>&1 &
    nspawn_pid=$!
    # The container's PID 1, once nspawn's own helper processes are gone.
    container_init() {
        local pid comm
        pid=$(child_of "$nspawn_pid") && read -r comm <"/proc/$pid/comm" && [ "$comm" = systemd ] && echo "$pid"
    }
    wait_for 100 container_init >/dev/null || fail "systemd-nspawn started no container"
    leader=$(container_init)
    in_ct() { nsenter -t "$leader" -a -- "$@"; }
    # Until systemd has started, systemctl cannot connect: not an error.
    prop() { in_ct systemctl show -p "$1" --value zudurezaz 2>/dev/null; }
    unit_is() { [ "$(prop "$1")" = "$2" ]; }
    live_pair() { pair_of "$(in_ct /opt/zt/proc_watch --once)"; }
    started_pair() {
        wait_for 50 unit_is ActiveState active || fail "$1: the unit is $(prop ActiveState)"
        wait_for 30 live_pair >/dev/null || fail "$1: not one supervisor and one pelk: $(in_ct /opt/zt/proc_watch --once)"
        local pair
        pair=$(live_pair)
        [ "$(prop MainPID)" = "${pair% *}" ] || fail "$1: MainPID $(prop MainPID) is not the supervisor ${pair% *}"
        echo "$pair"
    }
    no_pelk() { ! grep -q ' pelk ' <<<"$(in_ct /opt/zt/proc_watch --once)"; }
    sigterms() { grep -c "^$1 sigterm " "$work/out/pelk.log" || true; }
    ended_by_itself() { grep -q "^$1 end wait " "$work/out/pelk.log"; }
    local sup pelk sup2 pelk2

    read -r sup pelk <<<"$(started_pair boot)"
    [ "$(in_ct readlink "/proc/$sup/fd/1")" = /dev/null ] || fail "the supervisor's console is not /dev/null"
    echo "systemd started supervisor $sup, pelk $pelk"

    # nsenter itself, not a function in a subshell: its child is the watch.
    nsenter -t "$leader" -a -- /opt/zt/proc_watch >"$work/restart.watch" &
    local watcher=$!
    wait_for 50 test -s "$work/restart.watch" || fail "the watch does not start"
    in_ct systemctl restart zudurezaz
    read -r sup2 pelk2 <<<"$(started_pair restart)"
    kill -TERM "$(child_of "$watcher")"
    wait "$watcher"
    echo "--- systemctl restart (ms since the watch began)"
    cat "$work/restart.watch"
    [ "$(awk '$1 == "scans" { print $4 }' "$work/restart.watch")" = 1 ] || fail "restart: two pelk at once"
    [ "$(sigterms "$pelk")" = 1 ] || fail "restart: pelk $pelk got $(sigterms "$pelk") SIGTERMs, not 1"
    ended_by_itself "$pelk" || fail "restart: pelk $pelk did not end by itself"
    echo "restart: supervisor $sup -> $sup2, pelk $pelk -> $pelk2, most pelk at once: 1"

    in_ct systemctl kill -s USR1 --kill-whom=main zudurezaz
    wait_for 50 unit_is SubState auto-restart || fail "SIGUSR1: the unit is $(prop SubState)"
    unit_is ExecMainStatus 1 || fail "SIGUSR1: status $(prop ExecMainStatus)"
    unit_is Result success || fail "SIGUSR1: result $(prop Result)"
    no_pelk || fail "SIGUSR1: pelk still runs"
    ended_by_itself "$pelk2" || fail "SIGUSR1: pelk $pelk2 did not end by itself"
    echo "SIGUSR1: status 1, result success, pelk ended"
    # stop ends the wait for the automatic restart (RestartSec=), start
    # starts at once.
    in_ct systemctl stop zudurezaz
    in_ct systemctl start zudurezaz
    read -r sup pelk <<<"$(started_pair "start after SIGUSR1")"

    in_ct systemctl kill -s KILL --kill-whom=main zudurezaz
    wait_for 50 unit_is SubState auto-restart || fail "SIGKILL: the unit is $(prop SubState)"
    no_pelk || fail "SIGKILL: pelk $pelk still runs while the unit waits to restart"
    echo "SIGKILL to the supervisor: pelk gone, result $(prop Result)"
    in_ct systemctl stop zudurezaz
    in_ct systemctl start zudurezaz
    read -r sup pelk <<<"$(started_pair "start after SIGKILL")"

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
    [ "$(sigterms "$pelk")" = 1 ] || fail "poweroff: pelk $pelk got $(sigterms "$pelk") SIGTERMs, not 1"
    ended_by_itself "$pelk" || fail "poweroff: pelk $pelk did not end by itself"
    echo "poweroff: pelk $pelk got one SIGTERM and ended"
}

case ${1:-} in
verify | run) "$@" ;;
*) fail "usage: $0 verify SUPERVISOR UNIT MANPAGE | run SUPERVISOR PELK PROC_WATCH UNIT" ;;
esac
