#!/bin/sh
# Usage: install-and-consume.sh BUILD_DIR SOURCE_DIR CONSUMER_DIR CMAKE READELF CROSS
# Installs BUILD_DIR with DESTDIR under a prefix, checks the installed tree,
# then builds and runs consumers of it through pkg-config and find_package.
# CC and CXX name the compilers.
set -eu
build=$1 source=$2 consumer=$3 cmake=$4 readelf=$5 cross=$6
if [ "$cross" = 1 ]; then
    echo "cross build: consumers are built and run on the host only (the installed files are the same)"
    exit 77
fi
command -v pkg-config >/dev/null || { echo "pkg-config missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/stage
prefix=/opt/vesk
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
root=$stage$prefix

fail() { echo "FAIL: $*" >&2; exit 1; }
expect() { [ -e "$root/$1" ] || fail "not installed: $1"; }

# Layout.
expect sbin/zudurezaz
expect include/vesk/log.h
expect include/vesk/nameval.h
expect share/man/man8/zudurezaz.8
expect share/man/man3/vesk.3
libdir=$(dirname "$(find "$root" -name libvesk.a)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "no libvesk.a"
for f in libvesk.a libvesk.so pkgconfig/vesk.pc cmake/vesk/vesk-config.cmake \
         cmake/vesk/vesk-config-version.cmake cmake/vesk/vesk-targets.cmake; do
    [ -e "$libdir/$f" ] || fail "not installed: $libdir/$f"
done
real=$(readlink -f "$libdir/libvesk.so")
soname=$("$readelf" -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
echo "shared library: $(basename "$real"), soname $soname"
case $soname in libvesk.so.[0-9]*) ;; *) fail "soname: '$soname'" ;; esac
[ -e "$libdir/$soname" ] || fail "no $soname link"
[ "$(basename "$real")" != "$soname" ] || fail "library file not versioned beyond its soname"

# No path of the build machine in any installed file.
for p in "$build" "$source" "$stage"; do
    if grep -rlF "$p" "$stage" >"$work/leaks"; then
        fail "installed files hold the host path $p: $(cat "$work/leaks")"
    fi
done
grep -q "^prefix=$prefix\$" "$libdir/pkgconfig/vesk.pc" || fail "vesk.pc prefix: $(head -n 1 "$libdir/pkgconfig/vesk.pc")"

# Each consumer logs a line, and the C one a hex dump, to stdout.
check_output() { # name, output file, expected line fragments...
    name=$1 out=$2
    shift 2
    for want in "$@"; do
        grep -qF -- "$want" "$out" || { cat "$out" >&2; fail "$name: no line with '$want'"; }
    done
    echo "$name: ok"
}
c_lines="consumer::main()  hello from C, LOG_ERR is 3|consumer::main()  bytes (5 bytes)|consumer::main()  0000:  DE AD BE EF  01 "
cpp_lines="consumer::main()  hello from C++, level warning is 5"
run_c() { # program
    "$1" >"$work/out" || fail "$1 exited with $?"
    IFS='|'
    # shellcheck disable=SC2086
    check_output "$(basename "$1")" "$work/out" $c_lines
    unset IFS
}
run_cpp() {
    "$1" >"$work/out" || fail "$1 exited with $?"
    check_output "$(basename "$1")" "$work/out" "$cpp_lines"
}

# pkg-config, the way a device image's build finds it: the .pc names the
# prefix on the device, the sysroot variable adds the staging directory.
export PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$stage"
flags="-Wall -Wextra -Werror -pedantic"
${CC:-cc} -std=c99 $flags -o "$work/pc_c_shared" "$consumer/consumer.c" $(pkg-config --cflags --libs vesk)
${CXX:-c++} -std=c++17 $flags -o "$work/pc_cpp_static" "$consumer/consumer.cpp" \
    $(pkg-config --cflags vesk) -L"$libdir" -Wl,-Bstatic -lvesk -Wl,-Bdynamic
"$readelf" -d "$work/pc_c_shared" | grep -q 'NEEDED.*libvesk\.so' || fail "pc_c_shared: not linked shared"
if "$readelf" -d "$work/pc_cpp_static" | grep -q 'NEEDED.*libvesk'; then fail "pc_cpp_static: not static"; fi
LD_LIBRARY_PATH=$libdir run_c "$work/pc_c_shared"
run_cpp "$work/pc_cpp_static"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR

# find_package(vesk): vesk::vesk (shared) and vesk::vesk_static.
"$cmake" -S "$consumer" -B "$work/fp" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >"$work/fp.log" 2>&1 ||
    { cat "$work/fp.log" >&2; fail "configuring the find_package consumer"; }
"$cmake" --build "$work/fp" >>"$work/fp.log" 2>&1 || { cat "$work/fp.log" >&2; fail "building it"; }
run_c "$work/fp/c_consumer"
run_cpp "$work/fp/cpp_consumer"
