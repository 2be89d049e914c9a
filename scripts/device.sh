#!/bin/bash
# The suite on an emulated device: a 32-bit ARM kernel (Debian's armmp) on
# one core of qemu-system-arm, BusyBox, and the armhf builds' programs.
# Debian's packages are downloaded and unpacked into build/device, never
# installed. Two boots:
#  - suite: the tests of an armhf build made to run on its target
#    (ZUDUREZAZ_TESTS_ON_TARGET), each as ctest would run it, from the host's
#    folder, which the device mounts at the same path (9p); the build checks,
#    which run host tools on the target files, run on the host;
#  - init: BusyBox init starts syslogd and the supervisor from the inittab
#    line the project ships (init/inittab), the RTC at 2040; the checks of
#    device/init-checks, and the supervisor's console lines read here.
# Each prints ctest's summary line, which scripts/test.sh adds up.
# Needs qemu-system-arm, the armhf cross compilers, musl-dev:armhf, apt-get.
#
#   scripts/device.sh [-R REGEX] [suite] [init]
#
# runs the boots named (both by default); -R limits the suite to the tests
# that match. Without qemu-system-arm it says so and ends with 0, unless
# ZUDUREZAZ_STRICT=1.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
dir=$top/build/device
jobs=$(nproc)
start=$SECONDS
select='' boots=()
while [ $# -gt 0 ]; do
    case $1 in
        -R) select=$2; shift 2 ;;
        suite | init) boots+=("$1"); shift ;;
        *) echo "usage: scripts/device.sh [-R REGEX] [suite] [init]" >&2; exit 2 ;;
    esac
done
[ ${#boots[@]} -gt 0 ] || boots=(suite init)
wanted() { [[ " ${boots[*]} " == *" $1 "* ]]; }
if ! command -v qemu-system-arm >/dev/null; then
    echo "device.sh: qemu-system-arm is not installed: the device cannot boot"
    [ "${ZUDUREZAZ_STRICT:-0}" = 1 ] && exit 1
    exit 0
fi
mkdir -p "$dir/debs" "$dir/pkg"

# The device's packages. linux-image-armmp names the current kernel package.
kernel=$(apt-cache depends linux-image-armmp:armhf | sed -n 's/^ *Depends: \(linux-image-.*-armmp\)\(:armhf\)\{0,1\}$/\1/p' | head -n 1)
[ -n "$kernel" ] || { echo "device.sh: no kernel package for linux-image-armmp:armhf" >&2; exit 1; }
packages=("$kernel" busybox libc6 libc-bin libstdc++6 libgcc-s1 musl util-linux strace)
for p in "${packages[@]}"; do
    if ! compgen -G "$dir/debs/${p}_*_armhf.deb" >/dev/null; then
        (cd "$dir/debs" && apt-get download "$p:armhf" 2>&1 | { grep -v '^W: Download is performed unsandboxed' || true; })
    fi
    [ -d "$dir/pkg/$p" ] || dpkg-deb -x "$(compgen -G "$dir/debs/${p}_*_armhf.deb" | tail -n 1)" "$dir/pkg/$p"
done

# The armhf builds whose tests run on the device: glibc's, and the static
# musl supervisor with the supervisor's tests built for it (as the static
# stages test it, but with the static build's own test daemon and clock).
on_target=(-DZUDUREZAZ_WERROR=ON -DZUDUREZAZ_TESTS_ON_TARGET=ON)
cmake -S . -B "$dir/glibc" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake "${on_target[@]}" --no-warn-unused-cli >/dev/null
if ! wanted suite; then  # what the init boot installs
    cmake --build "$dir/glibc" -j"$jobs" --target zudurezaz test_pelk >/dev/null
else
    cmake --build "$dir/glibc" -j"$jobs" >/dev/null
    cmake -S . -B "$dir/static-musl" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-musleabihf.cmake \
        -DZUDUREZAZ_STATIC=ON "${on_target[@]}" --no-warn-unused-cli >/dev/null
    cmake --build "$dir/static-musl" -j"$jobs" --target zudurezaz test_pelk zudurezaz_clock_preload libc_syslog >/dev/null
    cmake -S . -B "$dir/static-musl/gtest" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake \
        -DZUDUREZAZ_TESTED_BUILD="$dir/static-musl" "${on_target[@]}" --no-warn-unused-cli >/dev/null
    # The programs that hold the static stages' tests (static_tests below).
    cmake --build "$dir/static-musl/gtest" -j"$jobs" --target zudurezaz_cli_test zudurezaz_syslog_test >/dev/null
fi
echo "== device: packages and builds ready: $((SECONDS - start)) s"

# The image: BusyBox (and its applets' links), the armhf C and C++ runtime,
# glibc's C.UTF-8 locale (from libc-bin), util-linux's unshare (the tests'
# launchers need --fork --kill-child),
# strace, the modules, the device's own files.
root=$dir/root
rm -rf "$root"
mkdir -p "$root"/{proc,sys,dev,tmp,run,var/log,root,etc,lib/modules}
for p in libc6 libstdc++6 libgcc-s1 musl; do
    cp -a "$dir/pkg/$p/." "$root/"
done
rm -rf "${root:?}/usr/share" "$root/usr/lib/arm-linux-gnueabihf/gconv"
mkdir -p "$root/usr/lib/locale"
cp -a "$dir/pkg/libc-bin/usr/lib/locale/C.utf8" "$root/usr/lib/locale/"
cp -a "$dir/pkg/busybox/bin" "$root/"
qemu-arm -L "$root" "$root/bin/busybox" --list-full | while read -r applet; do
    mkdir -p "$root/$(dirname "$applet")"
    [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done
ln -sf /bin/busybox "$root/usr/bin/sh"  # the path the build's tests name
cp --remove-destination "$dir/pkg/util-linux/usr/bin/unshare" "$root/usr/bin/unshare"
cp "$dir/pkg/strace/usr/bin/strace" "$root/usr/bin/strace"
modules=$dir/pkg/$kernel/lib/modules/${kernel#linux-image-}/kernel
for m in drivers/virtio/virtio_mmio fs/netfs/netfs fs/fscache/fscache net/9p/9pnet \
         net/9p/9pnet_virtio fs/9p/9p fs/overlayfs/overlay; do
    cp "$modules/$m.ko" "$root/lib/modules/"
done
cp device/init "$root/init"
cp device/run-tests device/init-checks "$root/usr/bin/"
for program in rtc-to-clock record-end; do
    arm-linux-gnueabihf-gcc -std=c11 -D_GNU_SOURCE -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -O2 -mthumb \
        -Wall -Wextra -Wformat=2 -Wshadow -Wconversion -Werror -o "$root/usr/bin/$program" "device/$program.c"
done
# The supervisor and the test daemon as the device installs them.
cp "$dir/glibc/util/zudurezaz/zudurezaz" "$root/usr/sbin/zudurezaz"
cp "$dir/glibc/util/zudurezaz/tests/testpath/pelk" "$root/usr/bin/pelk"

# BusyBox init's table for the init boot: syslogd first (its socket ready
# before the supervisor's first line), then the line that the project ships,
# its console on the serial port and its end recorded, then the checks.
shipped=$(grep -v '^#' init/inittab | grep -v '^$')
IFS=: read -r _ runlevels action process <<<"$shipped"
[ "$action" = respawn ] || { echo "device.sh: the shipped inittab line is not respawn: $shipped" >&2; exit 1; }
cat >"$root/etc/inittab" <<EOF
::sysinit:/bin/sh -c 'syslogd -O /var/log/messages; for i in \$(seq 100); do grep -q " /dev/log\$" /proc/net/unix && break; usleep 50000; done'
ttyAMA0:$runlevels:$action:/usr/bin/record-end /run/zudurezaz.ends $process
::once:/bin/sh -c '/usr/bin/init-checks $dir/init.summary; poweroff -f'
EOF
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) >"$dir/initramfs.cpio"

# boot NAME JOB [KERNEL WORDS...] -- [QEMU OPTIONS...]: one boot, its console
# on standard output and in $dir/NAME.console, within the stage's limit.
boot() {
    local name=$1 job=$2 words=() qemu_options=()
    shift 2
    # A word with "=" and no dot goes into the environment of the device's
    # first process, and so of every test.
    [ -z "${ZUDUREZAZ_STRICT:-}" ] || words+=("ZUDUREZAZ_STRICT=$ZUDUREZAZ_STRICT")
    while [ $# -gt 0 ] && [ "$1" != -- ]; do words+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    qemu_options=("$@")
    local boot_start=$SECONDS status=0
    timeout -s KILL 540 qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp 1 -m 512 \
        -nographic -no-reboot -nic none \
        -kernel "$dir/pkg/$kernel/boot/vmlinuz-${kernel#linux-image-}" -initrd "$dir/initramfs.cpio" \
        -fsdev local,id=share,path="$top",security_model=none -device virtio-9p-device,fsdev=share,mount_tag=host \
        -append "console=ttyAMA0 quiet cryptomgr.notests device.job=$job device.share=$top ${words[*]}" \
        "${qemu_options[@]}" </dev/null | sed -u 's/\r$//' | tee "$dir/$name.console" || status=$?
    echo "== device: boot '$name': $((SECONDS - boot_start)) s" | tee -a "$dir/$name.console"
    return $status
}

failures=0
if wanted suite; then
    # The suite, on one device per host core, each of one core, each taking
    # the next test in turn, the longest first. Tests that need host tools
    # run on the host, from the same build.
    static_tests='^zudurezaz\.(Table/(ExitStatus|Vector|Identity)|SupervisorRun|syslog)'  # as scripts/test.sh
    python3 device/guest-tests.py "$dir/glibc" "$root" "$dir/glibc.tests" "$dir/glibc.host" ${select:+-R "$select"}
    python3 device/guest-tests.py "$dir/static-musl/gtest" "$root" "$dir/static-musl.tests" "$dir/static-musl.host" \
        -R "${select:-$static_tests}" --prefix static-musl/
    last_times=()
    for k in $(seq "$jobs"); do last_times+=(--times "$dir/suite.$k.results/times"); done
    python3 device/order-tests.py "$dir/suite.tests" "$dir/glibc.tests" "$dir/static-musl.tests" "${last_times[@]}"
    rm -rf "$dir/suite.claims"
    for k in $(seq "$jobs"); do
        rm -rf "$dir/suite.$k.results"
        # No rsyslogd in the image: its rows skip, saying so, even when strict.
        boot "suite.$k" suite ZUDUREZAZ_ABSENT_DAEMONS=rsyslogd device.tests="${dir#"$top"/}/suite.tests" device.claims="${dir#"$top"/}/suite.claims" \
            device.results="${dir#"$top"/}/suite.$k.results" >/dev/null &
    done
    wait_status=0
    for k in $(seq "$jobs"); do wait -n || wait_status=$?; done
    [ "$wait_status" = 0 ] || failures=$((failures + 1))
    totals=(0 0 0 0)
    for k in $(seq "$jobs"); do
        cat "$dir/suite.$k.console"
        if [ ! -s "$dir/suite.$k.results/summary" ]; then
            echo "device.sh: the test run of device $k did not finish"
            failures=$((failures + 1))
            continue
        fi
        read -r -a counts <"$dir/suite.$k.results/summary"
        for i in 0 1 2 3; do totals[i]=$((totals[i] + counts[i])); done
    done
    listed=$(grep -c '^t ' "$dir/suite.tests" || true)
    echo "device: ${totals[0]} of $listed tests run on the devices: $((totals[1] + totals[3])) passed, of which ${totals[3]} skipped; ${totals[2]} failed"
    [ "${totals[2]}" = 0 ] && [ "${totals[0]}" = "$listed" ] || failures=$((failures + 1))
    if [ -s "$dir/glibc.host" ]; then
        ctest --test-dir "$dir/glibc" --output-on-failure -j"$jobs" -R "$(cat "$dir/glibc.host")" || failures=$((failures + 1))
    fi
fi

if wanted init; then
    # The supervisor as BusyBox init runs it, the clock at 2040 from the RTC.
    rm -f "$dir/init.summary"
    boot init init -- -rtc base=2040-06-01T00:00:00 || failures=$((failures + 1))
    if [ ! -s "$dir/init.summary" ]; then
        echo "device.sh: the init checks did not finish"
        failures=$((failures + 1))
    else
        read -r _ _ failed _ <"$dir/init.summary"
        [ "$failed" = 0 ] || failures=$((failures + 1))
    fi
    # The console lines of the supervisor's entry carry the device's clock.
    clock=$(sed -n 's/^device: clock set from the RTC: \(.*\)$/\1/p' "$dir/init.console")
    day=${clock%%T*}
    console_checks=(
        "pelk terminated due to sig 11"
        "starting pelk fork"
        "Caught signal 10"
        "Caught signal 15"
    )
    console_failed=0
    for message in "${console_checks[@]}"; do
        if grep -E "^$day"'T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} .*zudurezaz::[a-z_]+\(\)  '"$message\$" "$dir/init.console" >/dev/null; then
            echo "console check: '$message' stamped $day ... Passed"
        else
            echo "console check: '$message' stamped ${day:-(no clock)} ... Failed"
            console_failed=$((console_failed + 1))
        fi
    done
    echo "$(( (${#console_checks[@]} - console_failed) * 100 / ${#console_checks[@]} ))% tests passed, $console_failed tests failed out of ${#console_checks[@]}"
    [ "$console_failed" = 0 ] || failures=$((failures + 1))
fi

echo "== device: $((SECONDS - start)) s"
[ "$failures" = 0 ]
