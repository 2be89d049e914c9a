#!/bin/bash
# The installed package's SysV script beside a stranger, without systemd:
# once with Debian's start-stop-daemon, once with BusyBox's, each in a pid
# and mount namespace of its own where /usr, /etc, /var and /opt are private
# overlays and /run/systemd is hidden. /opt/other/zudurezaz is a stranger of
# the same name (a copy of bash) with a child, recording any signal it gets.
#   the three packages installed with dpkg; start, restart, stop and start
#   act on ours at once; dpkg -P zudurezaz (its prerm stops ours) succeeds and
#   leaves none of ours; the stranger and its child still run, unsignalled.
# /usr/sbin/runlevel says runlevel 2 (systemd's, there by default, needs a
# running systemd), as sysvinit's would on a device.
#
# sysv-package.sh DEB_DIR PELK PROC_WATCH
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

inside() {
    local variant=$1 debs=$3 pelk_bin=$4 watch=$5
    work=$2
    trap 'status=$?; [ "$status" = 0 ] || { echo "--- commands"; tail -n 40 "$work/commands.log"; }' EXIT
    local dir
    for dir in /usr /etc /var /opt; do
        mkdir -p "$dir"
        private_dir "$dir" "$work/overlay$dir"
    done
    [ ! -d /run/systemd ] || mount -t tmpfs tmpfs /run/systemd
    # What a device has: no policy that keeps services from starting.
    rm -f /usr/sbin/policy-rc.d
    rm -f /usr/sbin/runlevel
    printf '#!/bin/sh\necho N 2\n' >/usr/sbin/runlevel
    chmod 755 /usr/sbin/runlevel
    cp "$pelk_bin" /usr/sbin/pelk
    if [ "$variant" = busybox ]; then
        ln -sf "$(command -v busybox)" "$(readlink -f "$(command -v start-stop-daemon)")"
        start-stop-daemon --help 2>&1 | grep BusyBox >/dev/null || fail "start-stop-daemon is not BusyBox's"
    fi

    export TEST_PELK_END=wait TEST_PELK_LINGER_MS=300 TEST_PELK_MAX_MS=120000 TEST_PELK_LOG="$work/pelk.log"
    mkdir -p /opt/other
    cp "$(command -v bash)" /opt/other/zudurezaz
    # shellcheck disable=SC2016
    /opt/other/zudurezaz -c 'for s in HUP INT QUIT TERM USR1 USR2; do trap "echo $s >>$0" "$s"; done
        sleep 600 & while kill -0 $! 2>/dev/null; do wait; done' "$work/stranger.signals" &
    local stranger=$! stranger_child
    wait_for 50 child_of "$stranger" >/dev/null || fail "the stranger started no child"
    stranger_child=$(child_of "$stranger")
    ours() { "$watch" --once | awk -v s="$stranger" '$1 != s'; }
    live_pair() { pair_of "$(ours)"; }
    started_pair() {
        wait_for 30 live_pair >/dev/null || fail "$1: not one supervisor and one pelk: $(ours)"
        live_pair
    }
    dpkg_do() {
        echo "+ dpkg $*" >>"$work/commands.log"
        DEBIAN_FRONTEND=noninteractive dpkg "$@" >>"$work/commands.log" 2>&1 || fail "dpkg $*: status $?"
    }
    local S=/etc/init.d/zudurezaz first pelk begun

    # man-db's trigger rebuilds its index on each dpkg run: seconds, nothing here.
    debconf-set-selections <<<'man-db man-db/auto-update boolean false'
    dpkg_do -i "$debs"/libvesk0_*.deb "$debs"/libvesk-dev_*.deb "$debs"/zudurezaz_*.deb
    begun=$SECONDS
    expect_status 0 "$S" start
    read -r _ first <<<"$(started_pair "install and start")"
    expect_status 0 "$S" restart
    read -r _ pelk <<<"$(started_pair restart)"
    [ "$pelk" != "$first" ] || fail "restart: the same pelk runs"
    expect_status 0 "$S" stop
    [ -z "$(ours)" ] || fail "stop returned while these ran: $(ours)"
    expect_status 0 "$S" start
    read -r _ pelk <<<"$(started_pair "start again")"
    # Each at once: a wait for the stranger's child would take STOP_TIMEOUT (30 s).
    local took=$((SECONDS - begun))
    [ "$took" -lt 10 ] || fail "start, restart, stop and start took $took s"
    dpkg_do -P zudurezaz
    [ -z "$(ours)" ] || fail "purge: still running: $(ours)"
    grep -q "^$pelk end wait " "$work/pelk.log" || fail "purge: pelk $pelk did not end by itself"
    { alive "$stranger" && alive "$stranger_child"; } || fail "the stranger or its child ended"
    [ ! -s "$work/stranger.signals" ] || fail "the stranger was signalled: $(cat "$work/stranger.signals")"
    kill -KILL "$stranger_child" "$stranger"
    wait "$stranger" 2>/dev/null || true
    echo "$variant start-stop-daemon: start, restart, stop and start in $took s, then the purge, beside a stranger named zudurezaz, untouched"
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
    exit 0
fi

debs=$1 pelk=$2 watch=$3
for p in zudurezaz libvesk0 libvesk-dev; do
    compgen -G "$debs/${p}_*.deb" >/dev/null || fail "no ${p}_*.deb in $debs"
done
require_namespaces
command -v busybox >/dev/null || fail "busybox is not installed"
for variant in debian busybox; do
    work=$(mktemp -d "${TMPDIR:-/tmp}/sysv-package.XXXXXX")
    status=0
    unshare --pid --fork --mount --mount-proc -- "$0" --inside "$variant" "$work" "$debs" "$pelk" "$watch" || status=$?
    rm -rf "$work"
    [ "$status" = 0 ] || fail "with the $variant start-stop-daemon"
done
