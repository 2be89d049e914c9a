#!/bin/bash
# The Debian packages (debian/), as the stage "packages" of scripts/test.sh
# checks them; runs alone as well, as root. From a copy of the tree in
# build/deb/<arch>/:
#  - builds zudurezaz, libvesk0 and libvesk-dev for this machine and, cross,
#    for armhf (dpkg-buildpackage -aarmhf -Pcross,nocheck); the symbols
#    file must match the library exactly (a new export needs its line);
#  - the source package holds the tree's files and nothing else, though
#    the native copy has build folders as a CMake build leaves them;
#  - the package's own tests, where others build it: the native build runs
#    them as uid 65534 with CI=true (a CI job's unprivileged build), then
#    the same tree runs them again as root inside systemd-nspawn (this
#    machine's root with overlays: a container's build); each must pass,
#    skipping what cannot run there, and each prints what it skipped and
#    why. Neither run is strict (ZUDUREZAZ_STRICT is not passed on);
#  - lintian on each .changes: any error or warning fails;
#  - scripts/abi-check.sh: the library's ABI against its baseline;
#  - the armhf files are 32-bit ARM, and that supervisor supervises a pelk
#    under qemu-arm: pelk started, stopped by SIGTERM, nothing left;
#  - the native packages installed, reinstalled, removed and purged under a
#    booted systemd (init/tests/packages.sh), and without systemd beside a
#    stranger named zudurezaz, under both start-stop-daemons
#    (init/tests/sysv-package.sh);
#  - prints each package's installed size and the packaged supervisor's.
# Usage: scripts/packages.sh [TREE]   (TREE: another source tree to package,
# for example a deliberately broken copy; by default this one's files).
# ZUDUREZAZ_NO_ARM=1 leaves out armhf.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source-path=SCRIPTDIR/.. source=init/tests/lib.sh
. init/tests/lib.sh
root=$PWD
tree=$(cd "${1:-$root}" && pwd)
out=$root/build/deb
native=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l "$tree/debian/changelog" -S Version)
arches=("$native")
[ "${ZUDUREZAZ_NO_ARM:-0}" = 1 ] || arches+=(armhf)

# copy_tree DEST: the tree's files (git's view of them when it is a
# checkout, committed or not), so no build folder goes into the source package.
copy_tree() {
    mkdir -p "$1"
    if git -C "$tree" rev-parse --show-toplevel 2>/dev/null | grep -qx "$tree"; then
        git -C "$tree" ls-files -z -co --exclude-standard | (cd "$tree" && tar --null -T - -cf -) | tar -xf - -C "$1"
    else
        tar -C "$tree" --exclude=./build -cf - . | tar -xf - -C "$1"
    fi
}

# libc_root ARCH: libc6 of ARCH unpacked, with its control files, for
# dpkg-shlibdeps (ZUDUREZAZ_LIBC_ROOT in debian/rules). Installing
# libc6:ARCH instead would move this machine's libc6 to that version and
# break the qemu-arm -L runs of the ARM stages (docs/testing.md).
libc_root() {
    local dir=$out/libc6-$1
    if [ ! -s "$dir/root/DEBIAN/symbols" ]; then
        rm -rf "$dir"
        mkdir -p "$dir"
        (cd "$dir" && apt-get -q -o APT::Sandbox::User=root download "libc6:$1") >&2
        dpkg-deb -x "$dir"/libc6_*.deb "$dir/root"
        dpkg-deb -e "$dir"/libc6_*.deb "$dir/root/DEBIAN"
    fi
    echo "$dir/root"
}

# The uid of the unprivileged build, and what it keeps of the environment.
builder=(setpriv --reuid=65534 --regid=65534 --clear-groups env -u ZUDUREZAZ_STRICT HOME=/nonexistent CI=true)

build() {
    local arch=$1 dir=$out/$1
    rm -rf "$dir"
    copy_tree "$dir/zudurezaz-$version"
    local args=(-us -uc) env=(DPKG_GENSYMBOLS_CHECK_LEVEL=4) as=()
    if [ "$arch" = "$native" ]; then
        # What the source package must hold (dpkg-source leaves out
        # .gitignore); then build folders of the kind .gitignore names, as
        # a build in the tree leaves them, which it must not take in.
        (cd "$dir/zudurezaz-$version" && find . ! -type d ! -name .gitignore | sed 's|^\./||' | LC_ALL=C sort) \
            >"$dir/source.want"
        local stray
        for stray in build/deb build-arm/CMakeFiles; do
            mkdir -p "$dir/zudurezaz-$version/$stray"
            echo stray >"$dir/zudurezaz-$version/$stray/CMakeCache.txt"
        done
        check_source "$dir"
        # With its tests, as an ordinary user in a CI job.
        env+=("DEB_BUILD_OPTIONS=parallel=2")
        as=("${builder[@]}")
        chown -R 65534:65534 "$dir"
        setpriv --reuid=65534 --regid=65534 --clear-groups test -w "$dir" ||
            fail "uid 65534 cannot reach $dir (a checkout under a private directory?)"
    else
        env+=("DEB_BUILD_OPTIONS=nocheck parallel=2")
        args+=(-a"$arch" "-Pcross,nocheck")
        env+=("ZUDUREZAZ_LIBC_ROOT=$(libc_root "$arch")")
    fi
    if ! (cd "$dir/zudurezaz-$version" && "${as[@]}" env "${env[@]}" dpkg-buildpackage "${args[@]}") >"$dir/build.log" 2>&1; then
        tail -n 40 "$dir/build.log"
        fail "dpkg-buildpackage for $arch (whole log: $dir/build.log)"
    fi
    echo "$arch: built $(cd "$dir" && echo ./*.deb)"
}

# check_source DIR: the source package of DIR/zudurezaz-VERSION, as the
# build will make it, holds what DIR/source.want lists and nothing else.
check_source() {
    local dir=$1
    rm -rf "$dir/source"
    mkdir "$dir/source"
    (cd "$dir/source" && dpkg-source -b "$dir/zudurezaz-$version") >"$dir/source.log" 2>&1 ||
        { cat "$dir/source.log"; fail "dpkg-source -b"; }
    tar -tJf "$dir/source/zudurezaz_$version.tar.xz" | sed -n 's|^[^/]*/||; /[^/]$/p' | LC_ALL=C sort >"$dir/source.got"
    if ! diff -u "$dir/source.want" "$dir/source.got" >"$dir/source.diff"; then
        grep '^[-+][^-+]' "$dir/source.diff" | head -n 20
        fail "the source package does not hold exactly the tree's files"
    fi
    rm -rf "$dir/source"
    echo "the source package holds the tree's $(wc -l <"$dir/source.want") files, no build folder"
}

# The package's build tree (debian/rules' build directory) for ARCH.
build_tree() { echo "$out/$1/zudurezaz-$version/obj-$(dpkg-architecture -a"$1" -qDEB_HOST_GNU_TYPE)"; }

# show_skipped CONSOLE LOG WHAT: the tests that CTest's CONSOLE output
# lists as skipped, each with why, from its output in LOG (LastTest.log,
# which records a skip as a pass): the line after GoogleTest's "Skipped",
# or else the first line of the test's output.
show_skipped() {
    local list
    list=$(sed 's/\x1b\[[0-9;]*m//g; s/\r$//' "$1" | awk '
        FNR == NR {
            if (/^The following tests did not run:/) on = 1
            else if (on && /\(Skipped\)$/) { n = $0; sub(/^[^-]*- /, "", n); sub(/ +(#.*)?\(Skipped\)$/, "", n); skip[n] = 1; order[++count] = n }
            else on = 0
            next
        }
        /^[0-9]+\/[0-9]+ Testing: / { name = $3; out = 0; first = ""; gtest = ""; next }
        (name in skip) && /^Output:/ { out = 1; getline; next }
        out && /^<end of output>/ { why[name] = gtest != "" ? gtest : first; out = 0; next }
        out && after_skip { gtest = $0 }
        out { after_skip = /: Skipped$/; if (first == "") first = $0 }
        END { for (i = 1; i <= count; i++) print "  " order[i] ": " why[order[i]] }' - "$2")
    echo "$3: $(grep -c . <<<"$list" || true) skipped${list:+:}"
    [ -z "$list" ] || echo "$list"
}

# The native build's tests again, as root inside systemd-nspawn: this
# machine's root, /usr, /etc and /var overlays, the rest a fresh tmpfs, the
# build tree bound at its own path; the command PID 2 under nspawn's stub
# init, as a container's build runs.
nspawn_tests() {
    local tree=$out/$native/zudurezaz-$version obj
    obj=$(build_tree "$native")
    cp "$obj/Testing/Temporary/LastTest.log" "$out/$native/tests-unprivileged.log"
    show_skipped "$out/$native/build.log" "$out/$native/tests-unprivileged.log" \
        "the package's tests as uid 65534 with CI=true"
    local machine=zudurezaz-pkgtest-$$ status=0
    systemd-nspawn -q -D / --volatile=yes --register=no --keep-unit --private-network --as-pid2 --console=pipe \
        --machine="$machine" --overlay=/usr::/usr --overlay=/etc::/etc --overlay=/var::/var \
        --bind="$tree" --chdir="$tree" --setenv=DEB_BUILD_OPTIONS=parallel=2 --setenv=CI=true \
        -- debian/rules override_dh_auto_test </dev/null >"$out/$native/tests-nspawn.txt" 2>&1 || status=$?
    # nspawn leaves this behind where /run is not a tmpfs.
    rm -rf "/run/systemd/nspawn/propagate/$machine"
    if [ "$status" != 0 ]; then
        tail -n 60 "$out/$native/tests-nspawn.txt"
        fail "the package's tests as root inside systemd-nspawn (whole log: $out/$native/tests-nspawn.txt)"
    fi
    cp "$obj/Testing/Temporary/LastTest.log" "$out/$native/tests-nspawn.log"
    show_skipped "$out/$native/tests-nspawn.txt" "$out/$native/tests-nspawn.log" \
        "the package's tests as root inside systemd-nspawn"
}

# Any error or warning fails. Shown: every tag down to informational, and
# the overridden ones ("O:", each with its reason as "N:" lines), which
# lintian's own --fail-on would then count as failures.
check_lintian() {
    local changes=$out/$1/zudurezaz_${version}_$1.changes
    echo "--- lintian $changes"
    # Unprivileged, as lintian would have it, when the files can be read so.
    local as=()
    id nobody >/dev/null 2>&1 && runuser -u nobody -- test -r "$changes" && as=(runuser -u nobody --)
    "${as[@]}" lintian --fail-on none -I --show-overrides "$changes" | tee "$out/$1/lintian.txt" ||
        fail "lintian did not run on $changes"
    ! grep -q '^[EW]: ' "$out/$1/lintian.txt" || fail "lintian: errors or warnings for $1"
}

# Every ELF file in the armhf packages is 32-bit ARM; the packaged
# supervisor under qemu-arm starts pelk (the test daemon, a host program:
# the emulated execvp hands it to the kernel) and stops it on SIGTERM.
check_arm() {
    local dir=$out/armhf/unpacked deb f
    rm -rf "$dir"
    for deb in "$out"/armhf/*.deb; do dpkg-deb -x "$deb" "$dir"; done
    local elves=0
    while IFS= read -r -d '' f; do
        case $(head -c 7 "$f" | tr -d '\0') in *ELF* | '!<arch>') ;; *) continue ;; esac
        # An archive (libvesk.a) shows a header for each member.
        readelf -h "$f" 2>/dev/null | awk '$1 == "Class:" { c++; if ($2 != "ELF32") bad = 1 }
            $1 == "Machine:" { m++; if ($2 != "ARM") bad = 1 } END { exit !(c > 0 && c == m && !bad) }' ||
            fail "not 32-bit ARM: $f"
        elves=$((elves + 1))
    done < <(find "$dir" -type f -print0)
    [ "$elves" -ge 5 ] || fail "armhf: only $elves ELF files and archives"
    echo "armhf: $elves ELF files and archives, all 32-bit ARM"

    local log=$out/armhf/pelk.log sup
    rm -f "$log"
    PATH=$out/tools:$PATH TEST_PELK_END=wait TEST_PELK_LOG=$log \
        qemu-arm -L /usr/arm-linux-gnueabihf "$dir/usr/sbin/zudurezaz" -f >"$out/armhf/console.log" 2>&1 &
    sup=$!
    started() { grep -q ' ready ' "$log" 2>/dev/null; }
    wait_for 100 started || { cat "$out/armhf/console.log"; fail "armhf: the supervisor started no pelk"; }
    local pelk
    pelk=$(awk '$2 == "ready" { print $1; exit }' "$log")
    grep -q "^$pelk ppid $sup\$" "$log" || fail "armhf: pelk $pelk is not the supervisor's ($sup) child"
    kill -TERM "$sup"
    local status=0
    wait "$sup" || status=$?
    [ "$status" = 143 ] || fail "armhf: the supervisor ended with $status, not by SIGTERM"
    grep -q "^$pelk end wait " "$log" || fail "armhf: pelk $pelk did not end on SIGTERM"
    ! alive "$pelk" || fail "armhf: pelk $pelk still runs"
    echo "armhf: the packaged supervisor under qemu-arm started pelk $pelk and stopped it on SIGTERM"
}

sizes() {
    local arch deb size
    for arch in "${arches[@]}"; do
        for deb in "$out/$arch"/*.deb; do
            case $deb in *-dbgsym_*) continue ;; esac
            echo "$arch: $(dpkg-deb -f "$deb" Package) installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"
        done
        size=size
        [ "$arch" = "$native" ] || size=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-size
        local sup=$out/$arch/zudurezaz-$version/debian/zudurezaz/usr/sbin/zudurezaz
        echo "$arch: packaged supervisor (stripped, PIE) text plus data: $("$size" "$sup" | awk 'NR == 2 { print $1 + $2 }') bytes"
    done
}

# The test daemon and the /proc sampler of the init tests, for this machine.
mkdir -p "$out/tools"
g++ -O2 -o "$out/tools/pelk" util/zudurezaz/tests/test_pelk.cpp
cc -O2 -o "$out/tools/proc_watch" init/tests/proc_watch.c

for arch in "${arches[@]}"; do build "$arch"; done
nspawn_tests
for arch in "${arches[@]}"; do check_lintian "$arch"; done
# The library's ABI and public macros against their baseline
# (docs/release.md).
scripts/abi-check.sh
[ "${ZUDUREZAZ_NO_ARM:-0}" = 1 ] || check_arm
init/tests/packages.sh "$out/$native" "$out/tools/pelk" "$out/tools/proc_watch"
init/tests/sysv-package.sh "$out/$native" "$out/tools/pelk" "$out/tools/proc_watch"
sizes
