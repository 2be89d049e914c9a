#!/bin/sh
# Usage: check-needed.sh READELF FILE...
# Each file may need libc.so.6 and, for a program linked against the shared
# library, libvesk.so.N: nothing else (no libstdc++, no libgcc_s, no libm).
set -u
readelf=$1
shift
status=0
for f in "$@"; do
    needed=$("$readelf" -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
    echo "$(basename "$f"): ${needed:-(none)}"
    for lib in $needed; do
        case $lib in
        libc.so.6 | libvesk.so.[0-9]*) ;;
        *) echo "  not allowed: $lib" >&2; status=1 ;;
        esac
    done
    case " $needed " in
    *" libc.so.6 "*) ;;
    *) echo "  libc.so.6 missing: not a dynamically linked file?" >&2; status=1 ;;
    esac
done
exit $status
