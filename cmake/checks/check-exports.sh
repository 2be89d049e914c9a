#!/bin/sh
# Usage: check-exports.sh READELF SHARED_LIBRARY STATIC_ARCHIVE
# The shared library exports exactly what the archive's objects make
# visible (global, default visibility), each under a version node of the
# version script: a public function left out of the script would be
# missing from the shared library only. (A name in the script that the
# code lacks already fails the link: --no-undefined-version.)
set -u
readelf=$1 shared=$2 archive=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-exports.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Defined dynamic symbols, as name@@NODE; the nodes' own entries (value 0,
# absolute) are not exports.
"$readelf" --dyn-syms -W "$shared" |
    awk '$5 == "GLOBAL" && $7 != "UND" && $7 != "ABS" { print $8 }' | sort >"$work/shared"
"$readelf" -sW "$archive" |
    awk '$5 == "GLOBAL" && $6 == "DEFAULT" && $7 != "UND" { print $8 }' | sort -u >"$work/archive"

status=0
unversioned=$(grep -v '@@' "$work/shared" | tr '\n' ' ')
if [ -n "$unversioned" ]; then
    echo "exported without a version node: $unversioned" >&2
    status=1
fi
sed 's/@@.*//' "$work/shared" | sort >"$work/shared-names"
if ! diff -u --label "visible in the archive" --label "exported" "$work/archive" "$work/shared-names" >"$work/diff"; then
    echo "the archive's visible symbols (-) against the shared library's exports (+):" >&2
    cat "$work/diff" >&2
    status=1
fi
echo "$(wc -l <"$work/shared") exports: $(tr '\n' ' ' <"$work/shared")"
[ -s "$work/shared" ] || { echo "no exports at all" >&2; status=1; }
exit $status
