# shellcheck shell=bash
# Shared by the init tests (sourced): failing, skipping, private
# directories, waiting, and the processes of a pid namespace.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Root and pid and mount namespaces, or exit 77 (skip); in CI, where they
# must be there, exit 1 instead.
require_namespaces() {
    if [ "$(id -u)" = 0 ] && unshare --pid --fork --mount --mount-proc true 2>/dev/null; then
        return 0
    fi
    echo "skip: needs root and pid and mount namespaces"
    [ -n "${CI:-}" ] && exit 1
    exit 77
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
