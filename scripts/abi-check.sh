#!/bin/bash
# Usage: scripts/abi-check.sh [--renew] [BUILD_DIR]
# Guards libvesk.so.0's ABI. Builds the shared library with debug info
# (-g) for x86-64 and, cross, for 32-bit ARM (armhf) under BUILD_DIR
# (default build/abi in the source tree), writes each one's ABI as XML (abidw, every type of
# the public headers, reachable from an export or not), and compares it
# with the committed baseline (lib/vesk/abi/vesk-<arch>.abi) through
# abidiff. Then the values of the public headers' macros, which no ABI
# comparison sees, against lib/vesk/abi/public-macros.txt. Any change
# reported fails: an addition as much as a removal, so that the baseline
# moves only in a commit that says why. And the functions that take the
# enums' and macros' values have those values' release as their minimum
# version in debian/libvesk0.symbols (lib/vesk/abi/minimum-versions.txt).
# --renew writes the baseline and the list of macros from this tree
# instead (docs/release.md: when, and what else moves with it).
set -euo pipefail

renew=0
if [ "${1:-}" = --renew ]; then
    renew=1
    shift
fi
build=${1:-}
case $build in "" | /*) ;; *) build=$PWD/$build ;; esac
cd "$(dirname "$0")/.."
build=${build:-build/abi}
abi=lib/vesk/abi
# The same compilers and flags as the baseline's, whatever the caller's
# environment says (the cross toolchain file yields to CC and CXX).
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS

for tool in abidw abidiff cmake arm-linux-gnueabihf-g++; do
    command -v "$tool" >/dev/null || { echo "abi-check: $tool missing (scripts/test.sh installs it)" >&2; exit 1; }
done
[ "$(uname -m)" = x86_64 ] || { echo "abi-check: the x86-64 library is built natively: run on x86-64" >&2; exit 1; }

# The public headers' enums and structs: an XML without them was written
# from a library without debug info (abidw then records symbols only, and
# passes a changed type unseen) or without --load-all-types.
public_types=$(sed -n 's/^\(typedef \)\{0,1\}\(enum\|struct\|union\) \([A-Za-z_][A-Za-z0-9_]*\).*/\2 \3/p' \
    lib/vesk/include/vesk/*.h | sort -u)
has_types() { # XML
    local kind name missing=
    while read -r kind name; do
        case $kind in enum) kind=enum ;; struct) kind=class ;; union) kind=union ;; esac
        grep -q "<$kind-decl name='$name'" "$1" || missing+=" $name"
    done <<<"$public_types"
    if [ -n "$missing" ]; then
        echo "$1: no type$missing: written without debug info (-g) or without --load-all-types?" >&2
        return 1
    fi
}

status=0
for target in x86_64: armhf:cmake/toolchains/arm-linux-gnueabihf.cmake; do
    arch=${target%%:*} toolchain=${target#*:}
    dir=$build/$arch
    mkdir -p "$dir"
    # The shipped flags plus -g: debug info changes no type.
    CFLAGS=-g CXXFLAGS=-g cmake --no-warn-unused-cli -S . -B "$dir" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=MinSizeRel \
        -DZUDUREZAZ_WERROR=ON ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} >"$dir/configure.log" ||
        { cat "$dir/configure.log" >&2; exit 1; }
    cmake --build "$dir" -j2 --target vesk_shared >"$dir/build.log" 2>&1 ||
        { cat "$dir/build.log" >&2; exit 1; }
    lib=$(readlink -f "$dir/lib/vesk/libvesk.so")
    new=$build/vesk-$arch.abi baseline=$abi/vesk-$arch.abi
    abidw --load-all-types --no-corpus-path --no-comp-dir-path \
        --suppressions "$abi/public-types.suppr" --out-file "$new" "$lib"
    has_types "$new" || { status=1; continue; }
    if [ $renew = 1 ]; then
        cp "$new" "$baseline"
        echo "$arch: wrote $baseline"
        continue
    fi
    [ -f "$baseline" ] || { echo "$arch: no baseline $baseline" >&2; status=1; continue; }
    has_types "$baseline" || { status=1; continue; }
    # XML against XML: abidiff 2.2 aborts on an XML baseline against an ELF
    # file with --non-reachable-types, and only that option sees a type no
    # export reaches (the option bits). --harmless: an added enumerator is
    # news too. abidiff prints nothing at all for two equal ABIs, and a
    # change it filters out still leaves its summary: either fails.
    rc=0
    report=$(abidiff --non-reachable-types --harmless "$baseline" "$new") || rc=$?
    if [ $rc = 0 ] && [ -z "$report" ]; then
        echo "$arch: the ABI is the baseline's ($baseline)"
    else
        echo "$arch: abidiff reports a change (status $rc) against $baseline:" >&2
        echo "$report" >&2
        status=1
    fi
done

if [ $renew = 1 ]; then
    cmake/checks/check-macros.sh cc c++ lib/vesk/include "$abi/public-macros.txt" --renew
    # Changed values belong to the release being made.
    version=$(sed -n 's/^project(zudurezaz VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
    cmake/checks/check-minimum-versions.sh . --renew "$version" || status=1
else
    cmake/checks/check-macros.sh cc c++ lib/vesk/include "$abi/public-macros.txt" || status=1
    cmake/checks/check-minimum-versions.sh . || status=1
fi
if [ $status != 0 ]; then
    echo "abi-check: FAILED (a change that is meant: docs/release.md, \"Renewing the baseline\")" >&2
fi
exit $status
