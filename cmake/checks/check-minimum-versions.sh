#!/bin/sh
# Usage: check-minimum-versions.sh SOURCE_DIR [--renew VERSION]
# A caller compiles the public enums' and macros' values in. A program
# built with a value added in release x.y.z (a new option bit, enumerator
# or macro) must not run on an older library that ignores it: the
# functions that take those values need x.y.z as their minimum version in
# debian/libvesk0.symbols, so that the program depends on libvesk0 (>=
# x.y.z). lib/vesk/abi/minimum-versions.txt names, for each enum and for
# the macros, the release their values are from, a digest of those values
# as the baseline (lib/vesk/abi/) records them, and the functions that take
# them. Fails when the baseline's values are not the digest's (they changed
# and no release was recorded), or a function's minimum version is below
# its values' release.
# --renew VERSION: records VERSION (the release being made) for each entry
# whose values changed; refuses a VERSION not above the one recorded.
set -eu
src=$1
renew=${3:-}
[ "${2:-}" = --renew ] || renew=
abi=$src/lib/vesk/abi
list=$abi/minimum-versions.txt
symbols=$src/debian/libvesk0.symbols
command -v dpkg >/dev/null || { echo "dpkg is not installed: no version comparison"; exit 77; }

# digest GROUP: the baseline's values of enum:NAME, or of the macros.
digest() {
    case $1 in
    enum:*) sed -n "/<enum-decl name='${1#enum:}'/,/<\/enum-decl>/p" "$abi/vesk-x86_64.abi" | grep '<enumerator' ;;
    macros) cat "$abi/public-macros.txt" ;;
    esac | sha256sum | cut -c1-16
}

status=0
# Every public enum has its entry (names are single words).
# shellcheck disable=SC2013
for name in $(sed -n "s/.*<enum-decl name='\([^']*\)'.* filepath='lib\/vesk\/include\/.*/\1/p" "$abi/vesk-x86_64.abi"); do
    grep -q "^enum:$name " "$list" || { echo "enum $name: no entry in $list" >&2; status=1; }
done
new=$(mktemp)
trap 'rm -f "$new"' EXIT
while IFS= read -r line; do
    case $line in '#'* | '') echo "$line" >>"$new"; continue ;; esac
    # shellcheck disable=SC2086
    set -- $line
    group=$1 version=$2 sum=$3
    shift 3
    functions=$*
    now=$(digest "$group")
    if [ "$now" != "$sum" ]; then
        if [ -n "$renew" ]; then
            if ! dpkg --compare-versions "$renew" gt "$version"; then
                echo "$group: its values changed, but $renew is not above $version, the release of the old ones: raise the version first" >&2
                status=1
            else
                echo "$group: values changed in $renew (were $version's)"
                version=$renew sum=$now
            fi
        else
            echo "$group: the baseline's values are not those of $version ($list):" \
                "a new value needs the release that adds it recorded (scripts/abi-check.sh --renew)" >&2
            status=1
        fi
    fi
    echo "$group $version $sum $functions" >>"$new"
    for f in $functions; do
        min=$(sed -n "s/^ $f@[A-Z0-9_.]* \([^ ]*\)\$/\1/p" "$symbols")
        if [ -z "$min" ]; then
            echo "$f: not in $symbols" >&2
            status=1
        elif dpkg --compare-versions "$min" lt "$version"; then
            echo "$f takes the values of $group from $version, but its minimum version in debian/libvesk0.symbols is $min" >&2
            status=1
        fi
    done
done <"$list"
[ -z "$renew" ] || cp "$new" "$list"
[ "$status" != 0 ] || echo "each function that takes a public enum's or macro's values has their release as its minimum version"
exit $status
