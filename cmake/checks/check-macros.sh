#!/bin/sh
# Usage: check-macros.sh CC CXX INCLUDE_DIR LIST [--renew]
# The macros the public headers leave defined, with their values, as the
# preprocessor gives them to C and to C++: each must give LIST exactly.
# A caller compiles these values in, and no ABI comparison of the library
# sees them. --renew writes LIST from C instead.
set -u
export LC_ALL=C
cc=$1 cxx=$2 include=$3 list=$4 renew=${5:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-macros.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The names the headers define; -dM gives what is left of them at the end
# (a helper the header #undefs is no part of it).
sed -n 's/^[[:space:]]*#[[:space:]]*define[[:space:]]\{1,\}\([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' \
    "$include"/vesk/*.h | sort -u >"$work/names"
[ -s "$work/names" ] || { echo "no #define in $include/vesk/*.h" >&2; exit 1; }
for h in "$include"/vesk/*.h; do echo "#include <vesk/$(basename "$h")>"; done >"$work/all.h"

# defined LANGUAGE COMPILER STD: the headers' macros, one line each, sorted.
defined() {
    "$2" -x "$1" -std="$3" -E -dM -I "$include" "$work/all.h" >"$work/dm" || return 1
    awk 'NR == FNR { want[$1] = 1; next }
         { name = $2; sub(/\(.*/, "", name); sub(/ +$/, "") } want[name]' "$work/names" "$work/dm" | sort
}

if [ "$renew" = --renew ]; then
    defined c "$cc" c99 >"$list" || exit 1
    echo "wrote $list: $(wc -l <"$list") macros"
    exit 0
fi
[ -s "$list" ] || { echo "no list of macros: $list" >&2; exit 1; }
status=0
for lang in c:"$cc":c99 c++:"$cxx":c++17; do
    IFS=: read -r name compiler std <<END
$lang
END
    defined "$name" "$compiler" "$std" >"$work/$name" || { echo "$name: the headers do not preprocess" >&2; status=1; continue; }
    if diff -u --label "$list" --label "$name, now" "$list" "$work/$name" >"$work/diff"; then
        echo "$name: $(wc -l <"$list") macros as listed"
    else
        echo "$name: the public headers' macros (+) differ from $list (-):" >&2
        cat "$work/diff" >&2
        status=1
    fi
done
exit $status
