# shellcheck shell=bash
# Shared by the init tests (sourced): failing, skipping, private
# directories, waiting, the processes of a pid namespace, and a systemd
# booted in a container.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# skip REASON: exits 77 (skip) with REASON; in a strict run
# (ZUDUREZAZ_STRICT=1, the project's own), where nothing may skip, 1.
skip() {
    echo "skip: $*"
    [ "${ZUDUREZAZ_STRICT:-}" = 1 ] && exit 1
    exit 77
}

# Root and pid and mount namespaces, or skip.
require_namespaces() {
    if [ "$(id -u)" = 0 ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
        return 0
    fi
    skip "needs root and pid and mount namespaces"
}

# private_dir DIR SCRATCH: in this mount namespace, DIR becomes an overlay
# whose changes go to SCRATCH, so a test writes where the programs look
# (/etc, /usr/sbin, /dev) and the machine never sees it.
private_dir() {
    mkdir -p "$2/upper" "$2/work"
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$1"
}

# wait_for TENTHS COMMAND...: runs COMMAND every 0.1 s until it succeeds;
# returns 1 when TENTHS tries have failed.
wait_for() {
    local tries=$1
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.1
    done
}

# expect_status WANT COMMAND...: runs COMMAND, fails unless it exits WANT.
expect_status() {
    local want=$1 got=0
    shift
    "$@" >>"${work:?}/commands.log" 2>&1 || got=$?
    [ "$got" = "$want" ] || fail "$*: status $got, expected $want"
}

# Whether process PID runs (a zombie does not).
alive() {
    local line
    read -r line 2>/dev/null <"/proc/$1/stat" || return 1
    line=${line##*) }
    [ "${line%% *}" != Z ]
}

# The pid of a child of $1 (the first found), from /proc/*/stat.
child_of() {
    local stat line rest
    for stat in /proc/[0-9]*/stat; do
        read -r line 2>/dev/null <"$stat" || continue
        rest=${line##*) }
        # shellcheck disable=SC2086
        set -- "$1" $rest
        if [ "$3" = "$1" ]; then
            stat=${stat#/proc/}
            echo "${stat%/stat}"
            return 0
        fi
    done
    return 1
}

# pair_of LIST: prints "SUPERVISOR PELK" when LIST (lines "pid name ppid",
# from proc_watch --once) holds exactly one of each and the pelk is the
# supervisor's child; fails otherwise.
pair_of() {
    awk '$2 == "zudurezaz" { s++; sup = $1 } $2 == "pelk" { p++; pelk = $1; parent = $3 }
         END { if (s != 1 || p != 1 || parent != sup) exit 1; print sup, pelk }' <<<"$1"
}

# The kernel lets go of a cgroup a moment after its last process ended.
remove_cgroup() {
    find "$1" -depth -type d -exec rmdir {} + 2>/dev/null
    [ ! -e "$1" ]
}

# make_cgroups: makes a cgroup named $machine for a container, under the one
# this shell is in, in the cgroup2 hierarchy and in systemd's named one (a
# host without systemd has both), and lists them in the array cgroups.
# nspawn (--keep-unit) hands the cgroup it runs in to the container, whose
# systemd must be able to create, watch and kill the unit's cgroup in it.
make_cgroups() {
    local mount type options path
    while read -r _ mount type options _; do
        case $type in
        cgroup2) path=$(sed -n 's/^0::\(.*\)$/\1/p' /proc/self/cgroup) ;;
        cgroup) case ,$options, in *,name=systemd,*) ;; *) continue ;; esac
            path=$(sed -n 's/^[0-9]*:name=systemd:\(.*\)$/\1/p' /proc/self/cgroup) ;;
        *) continue ;;
        esac
        local dir=$mount${path%/}/${machine:?}
        mkdir "$dir"
        cgroups+=("$dir")
    done </proc/self/mounts
}

# The container of boot_container: its name, nspawn's pid, its PID 1 (the
# container's systemd), its cgroups and its console's log.
machine=
nspawn_pid=
leader=
cgroups=()
console=

# boot_container MACHINE LOG TARGET NSPAWN_OPTION...: systemd-nspawn boots
# this machine's root to TARGET in the cgroups of make_cgroups, console into
# LOG, with the test's NSPAWN_OPTIONs; a fresh tmpfs for what they do not
# mount, its own network, no registration with this machine's systemd.
# Returns once the container's systemd runs, its pid in leader. MACHINE is
# unique: other tests boot containers at the same time.
boot_container() {
    machine=$1 console=$2
    local target=$3
    shift 3
    make_cgroups
    (
        for dir in "${cgroups[@]}"; do echo "$BASHPID" >"$dir/cgroup.procs"; done
        exec systemd-nspawn -q -D / --volatile=yes --register=no --keep-unit --private-network \
            --machine="$machine" --console=read-only "$@" \
            -b -- --unit="$target" systemd.firstboot=off
    ) >"$console" 2>&1 &
    nspawn_pid=$!
    wait_for 100 container_init >/dev/null || fail "systemd-nspawn started no container"
    leader=$(container_init)
}

# The container's PID 1, once nspawn's own helper processes are gone.
container_init() {
    local pid comm
    pid=$(child_of "$nspawn_pid") && read -r comm <"/proc/$pid/comm" && [ "$comm" = systemd ] && echo "$pid"
}

# in_ct COMMAND...: COMMAND in all the container's namespaces.
in_ct() { nsenter -t "$leader" -a -- "$@"; }

# container_cleanup STATUS LINES [COMMAND...]: for the EXIT trap. Ends the
# container; when STATUS is not 0, shows the last LINES of its console, then
# runs COMMAND (what the test itself shows on failure); removes what nspawn
# and make_cgroups leave behind.
container_cleanup() {
    local status=$1 lines=$2 dir
    shift 2
    if [ -n "$nspawn_pid" ]; then
        # The container's PID 1 first: its pid namespace ends with it.
        [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
        kill -KILL "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    if [ "$status" != 0 ] && [ -n "$console" ] && [ -e "$console" ]; then
        echo "--- the container's console"
        tail -n "$lines" "$console"
        "$@"
    fi
    # nspawn leaves this behind where /run is not a tmpfs.
    [ -z "$machine" ] || rm -rf "/run/systemd/nspawn/propagate/$machine"
    for dir in "${cgroups[@]}"; do
        wait_for 50 remove_cgroup "$dir" || echo "cgroup left behind: $dir" >&2
    done
}

# The unit zudurezaz in the container, and its processes as the test's
# /opt/zt/proc_watch sees them (the tests without a container define their
# own live_pair and started_pair). Until systemd has started, systemctl
# cannot connect: not an error.
prop() { in_ct systemctl show -p "$1" --value zudurezaz 2>/dev/null; }
unit_is() { [ "$(prop "$1")" = "$2" ]; }
procs() { in_ct /opt/zt/proc_watch --once; }
live_pair() { pair_of "$(procs)"; }
# started_pair CASE [TENTHS]: prints "SUPERVISOR PELK" once the unit is
# active (within TENTHS, 50 unless given) with one supervisor, its main
# process, and one pelk; fails otherwise.
started_pair() {
    wait_for "${2:-50}" unit_is ActiveState active || fail "$1: the unit is $(prop ActiveState)"
    wait_for 30 live_pair >/dev/null || fail "$1: not one supervisor and one pelk: $(procs)"
    local pair
    pair=$(live_pair)
    [ "$(prop MainPID)" = "${pair% *}" ] || fail "$1: MainPID $(prop MainPID) is not the supervisor ${pair% *}"
    echo "$pair"
}
