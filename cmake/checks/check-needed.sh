#!/bin/sh
# Usage: check-needed.sh READELF LIBC FILE...
# Each file may need LIBC (the C library's soname: libc.so.6 for glibc,
# libc.so for musl) and, for a program linked against the shared library,
# libvesk.so.N: nothing else (no libstdc++, no libgcc_s, no libm). A file
# that needs nothing must be static: no program interpreter either.
set -u
readelf=$1 libc=$2
shift 2
status=0
for f in "$@"; do
    needed=$("$readelf" -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
    echo "$(basename "$f"): ${needed:-(none)}"
    for lib in $needed; do
        case $lib in
        "$libc" | libvesk.so.[0-9]*) ;;
        *) echo "  not allowed: $lib" >&2; status=1 ;;
        esac
    done
    case " $needed " in
    *" $libc "*) ;;
    "  ")
        if "$readelf" -l "$f" | grep -q INTERP; then
            echo "  needs nothing, yet has a program interpreter" >&2
            status=1
        fi
        ;;
    *) echo "  $libc missing: built against another libc?" >&2; status=1 ;;
    esac
done
exit $status
