#!/bin/bash
# The Debian packages, installed and run as root under a real systemd.
#
# packages.sh DEB_DIR PELK PROC_WATCH
#   DEB_DIR holds zudurezaz, libvesk0 and libvesk-dev (.deb) for this
#   machine. systemd-nspawn boots this machine's own root in a container:
#   /usr, /etc and /var are overlays whose changes vanish with it, the rest
#   a fresh tmpfs, its own network, no registration with this machine's
#   systemd, booted to basic.target (the services of this machine's image
#   stay stopped). The image's /usr/sbin/policy-rc.d (status 101: start
#   nothing on install) is removed inside the container, so the maintainer
#   scripts do what they do on a device. A drop-in under /run (not compared
#   below) puts PELK, the test daemon, first on the unit's PATH. Then:
#     install: the three packages; the unit is enabled and running, with one
#       supervisor (the unit's main process) and one pelk;
#     the SysV script hands its actions to systemd: /etc/init.d/zudurezaz
#       stop stops the unit (nothing left), start starts it, and a
#       systemctl start after it leaves the same pair;
#     reinstall of the same version: the unit restarts, and no scan of /proc
#       (every millisecond) sees two pelk;
#     dpkg -r zudurezaz: no supervisor and no pelk left, the unit inactive;
#     purge of all three: /etc, /usr and /var/lib hold the same paths as
#       before the install (dpkg's own database and ld.so.cache excepted).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"

debs=$1 pelk_bin=$2 watch_bin=$3
for p in zudurezaz libvesk0 libvesk-dev; do
    compgen -G "$debs/${p}_*.deb" >/dev/null || fail "no ${p}_*.deb in $debs"
done
require_namespaces
command -v systemd-nspawn >/dev/null || fail "systemd-nspawn (package systemd-container) is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/packages-run.XXXXXX")
cleanup() {
    container_cleanup $? 30 dpkg_log
    rm -rf "$work"
}
dpkg_log() {
    echo "--- dpkg and the maintainer scripts"
    tail -n 30 "$work/commands.log" 2>/dev/null || true
}
trap cleanup EXIT

mkdir -p "$work/debs" "$work/opt" "$work/out"
for p in zudurezaz libvesk0 libvesk-dev; do cp "$debs/${p}"_*.deb "$work/debs/$p.deb"; done
cp "$pelk_bin" "$work/opt/pelk"
cp "$watch_bin" "$work/opt/proc_watch"
boot_container "zudurezaz-deb-$$" "$work/console.log" basic.target \
    --overlay=/usr::/usr --overlay=/etc::/etc --overlay=/var::/var \
    --bind-ro="$work/debs:/debs" --bind-ro="$work/opt:/opt/zt" --bind="$work/out:/out"
booted() {
    local state
    state=$(in_ct systemctl is-system-running 2>/dev/null) || true
    [ "$state" = running ] || [ "$state" = degraded ]
}
wait_for 600 booted || fail "the container did not finish booting: $(in_ct systemctl is-system-running 2>&1 || true)"

# What a device has: no policy that keeps services from starting.
in_ct rm -f /usr/sbin/policy-rc.d
in_ct mkdir -p /run/systemd/system/zudurezaz.service.d
in_ct sh -c 'cat >/run/systemd/system/zudurezaz.service.d/test.conf' <<'EOF'
[Service]
Environment=PATH=/opt/zt:/usr/sbin:/usr/bin:/sbin:/bin
Environment=TEST_PELK_END=wait TEST_PELK_LINGER_MS=300 TEST_PELK_MAX_MS=120000 TEST_PELK_LOG=/out/pelk.log
EOF
in_ct systemctl daemon-reload
# The links ldconfig keeps, settled before the first snapshot: the purge's
# ldconfig would otherwise tidy a link of the image's and count as ours.
in_ct ldconfig
# man-db's trigger rebuilds its index on each dpkg run: seconds, nothing here.
in_ct debconf-set-selections <<<'man-db man-db/auto-update boolean false'

# The paths under /etc, /usr and /var/lib, but dpkg's own records and the
# loader's cache, which an install and a purge rewrite by design.
snapshot() {
    in_ct find /etc /usr /var/lib -xdev \( -path /var/lib/dpkg -o -path /etc/ld.so.cache \) -prune \
        -o -printf '%y %p\n' | LC_ALL=C sort >"$work/$1.paths"
}
dpkg_do() {
    echo "+ dpkg $*" >>"$work/commands.log"
    in_ct env DEBIAN_FRONTEND=noninteractive dpkg "$@" >>"$work/commands.log" 2>&1 || fail "dpkg $*: status $?"
}
nothing_left() { [ -z "$(procs)" ]; }
sup=
pelk=

snapshot before
# Here the unit has 10 s to become active: a loaded machine is slower.
dpkg_do -i /debs/libvesk0.deb /debs/libvesk-dev.deb /debs/zudurezaz.deb
[ "$(in_ct systemctl is-enabled zudurezaz 2>&1)" = enabled ] || fail "install: the unit is not enabled"
read -r sup pelk <<<"$(started_pair install 100)"
echo "install: enabled and started: supervisor $sup, pelk $pelk"

# Run by hand (its parent is not PID 1), the script defers to the unit.
S=/etc/init.d/zudurezaz
in_ct "$S" stop >>"$work/commands.log" 2>&1 || fail "$S stop: status $?"
wait_for 50 unit_is ActiveState inactive || fail "$S stop: the unit is $(prop ActiveState)"
nothing_left || fail "$S stop: still running: $(procs)"
in_ct "$S" start >>"$work/commands.log" 2>&1 || fail "$S start: status $?"
read -r sup pelk <<<"$(started_pair "$S start" 100)"
in_ct systemctl start zudurezaz || fail "systemctl start: status $?"
sleep 1
[ "$(live_pair)" = "$sup $pelk" ] || fail "$S start, then systemctl start: $(procs)"
echo "$S: stop stopped the unit, start then systemctl start left one pair: supervisor $sup, pelk $pelk"

nsenter -t "$leader" -a -- /opt/zt/proc_watch >"$work/reinstall.watch" &
watcher=$!
wait_for 50 test -s "$work/reinstall.watch" || fail "the watch does not start"
dpkg_do -i /debs/zudurezaz.deb
read -r sup2 pelk2 <<<"$(started_pair reinstall 100)"
kill -TERM "$(child_of "$watcher")"
wait "$watcher"
{ [ "$sup2" != "$sup" ] && [ "$pelk2" != "$pelk" ]; } || fail "reinstall: supervisor $sup, pelk $pelk not restarted"
[ "$(awk '$1 == "scans" { print $4 }' "$work/reinstall.watch")" = 1 ] || {
    cat "$work/reinstall.watch"
    fail "reinstall: two pelk at once"
}
echo "reinstall: supervisor $sup -> $sup2, pelk $pelk -> $pelk2, most pelk at once: 1"

dpkg_do -r zudurezaz
nothing_left || fail "remove: still running: $(procs)"
unit_is ActiveState inactive || fail "remove: the unit is $(prop ActiveState)"
grep -q "^$pelk2 end wait " "$work/out/pelk.log" || fail "remove: pelk $pelk2 did not end by itself"
echo "remove: no supervisor, no pelk, the unit inactive"

dpkg_do -P zudurezaz libvesk-dev libvesk0
snapshot after
if ! diff -u "$work/before.paths" "$work/after.paths" >"$work/paths.diff"; then
    grep '^[-+][^-+]' "$work/paths.diff"
    fail "purge: /etc, /usr and /var/lib differ from before the install"
fi
echo "purge: /etc, /usr and /var/lib as before the install ($(wc -l <"$work/after.paths") paths)"
