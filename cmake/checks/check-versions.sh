#!/bin/sh
# Usage: check-versions.sh VERSION SOURCE_DIR BUILD_DIR LIBRARY CMAKE
# The one version (project() in CMakeLists.txt) is the one everywhere it is
# written: debian/changelog's latest entry (its upstream part: a binNMU's
# +b1 or a backport's ~bpo12+1 is the same release), the shared library's
# file name, the installed vesk.pc, the man pages' .TH lines and the docs
# that name a release. Prints each place that says otherwise.
set -u
version=$1 src=$2 build=$3 library=$4 cmake=$5
status=0
mismatch() {
    echo "$1 says $2, CMakeLists.txt says $version" >&2
    status=1
}

entry=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")
# Without an epoch and a Debian revision, up to the first + or ~.
upstream=$(echo "$entry" | sed 's/^[0-9]*://; s/-[^-]*$//; s/[+~].*//')
[ "$upstream" = "$version" ] || mismatch "debian/changelog ($entry)" "$upstream"

name=$(basename "$library")
[ "$name" = "libvesk.so.$version" ] || mismatch "the shared library's file name" "$name"

for page in "$src/man/zudurezaz.8" "$src/man/vesk.3"; do
    th=$(sed -n '1,/^\.TH/s/^\.TH [^ ]* [^ ]* [^ ]* "[a-z]* \([^"]*\)".*/\1/p' "$page")
    [ "$th" = "$version" ] || mismatch "the .TH line of ${page#"$src"/}" "${th:-no version}"
done

# A release named in the docs: the tarball, the library's file, the
# version an image build's recipe sets.
for doc in "$src/README.md" "$src"/docs/*.md; do
    grep -noE '(zudurezaz-|libvesk\.so\.|VERSION *:?= *)[0-9]+\.[0-9]+\.[0-9]+' "$doc" | {
        bad=0
        while IFS=: read -r line text; do
            found=$(echo "$text" | grep -oE '[0-9]+\.[0-9]+\.[0-9]+$')
            [ "$found" = "$version" ] || { echo "${doc#"$src"/}:$line: $text, CMakeLists.txt says $version" >&2; bad=1; }
        done
        exit $bad
    } || status=1
done
# vesk.pc is written at install time: installed into a scratch prefix.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/versions.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
if ! "$cmake" --install "$build" --prefix "$prefix" --component Development >"$prefix.log" 2>&1; then
    cat "$prefix.log" >&2
    echo "cmake --install of the Development component failed: vesk.pc unchecked" >&2
    status=1
else
    pc=$(find "$prefix" -name vesk.pc | head -n 1)
    pc_version=$(sed -n 's/^Version: *//p' "${pc:-/dev/null}")
    [ "$pc_version" = "$version" ] || mismatch "vesk.pc" "${pc_version:-nothing}"
fi
rm -f "$prefix.log"
[ "$status" != 0 ] || echo "version $version everywhere"
exit $status
