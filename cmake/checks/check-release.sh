#!/bin/sh
# Usage: check-release.sh SOURCE_DIR WORK_DIR CMAKE
# scripts/release.sh, run twice: the same bytes and the sha256 it prints;
# again under a releaser's git settings that would change them (tar.umask,
# core.autocrlf in ~/.gitconfig and in GIT_CONFIG_COUNT): the same bytes;
# every file of HEAD under zudurezaz-<version>/ and nothing else (no .git);
# the version in the name is the tarball's own CMakeLists.txt's; and the
# unpacked tree configures and builds. Skipped (77) outside a git checkout:
# a build from the tarball itself.
set -eu
source=$1 work=$2 cmake=$3
if ! command -v git >/dev/null || ! git -C "$source" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    echo "not a git checkout: nothing to make a release from"
    exit 77
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

"$source/scripts/release.sh" "$work/a" >"$work/a.out" 2>&1 || { cat "$work/a.out" >&2; fail "release.sh"; }
"$source/scripts/release.sh" "$work/b" >"$work/b.out" 2>&1 || { cat "$work/b.out" >&2; fail "release.sh, again"; }
mkdir "$work/home"
printf '[tar]\n\tumask = 0022\n[core]\n\tautocrlf = true\n' >"$work/home/.gitconfig"
HOME=$work/home GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=tar.umask GIT_CONFIG_VALUE_0=0022 \
    GIT_CONFIG_KEY_1=core.autocrlf GIT_CONFIG_VALUE_1=true \
    "$source/scripts/release.sh" "$work/c" >"$work/c.out" 2>&1 || { cat "$work/c.out" >&2; fail "release.sh, configured"; }
cat "$work/a.out"
tarball=$(find "$work/a" -name 'zudurezaz-*.tar.gz')
[ "$(echo "$tarball" | wc -w)" = 1 ] || fail "not one tarball: $tarball"
name=$(basename "$tarball" .tar.gz)
version=${name#zudurezaz-}
cmp "$tarball" "$work/b/$name.tar.gz" || fail "two runs, two tarballs"
cmp "$tarball" "$work/c/$name.tar.gz" || fail "the releaser's git configuration changed the tarball"
printed=$(sed -n "s/^\([0-9a-f]\{64\}\)  $name\.tar\.gz\$/\1/p" "$work/a.out")
[ "$printed" = "$(sha256sum <"$tarball" | cut -d' ' -f1)" ] || fail "printed sha256 '$printed' is not the file's"

# Entries: HEAD's files, all under the prefix.
tar -tzf "$tarball" | grep -v '/$' | sort >"$work/entries"
git -C "$source" ls-tree -r --name-only HEAD | sed "s|^|$name/|" | sort >"$work/head"
diff -u "$work/head" "$work/entries" || fail "the tarball's files (+) are not HEAD's (-)"
if grep -q -e '/\.git/' -e '/\.git$' "$work/entries"; then fail "holds .git"; fi

mkdir "$work/src"
tar -xzf "$tarball" -C "$work/src"
grep -q "^project(zudurezaz VERSION ${version}[ )]" "$work/src/$name/CMakeLists.txt" ||
    fail "$name: its CMakeLists.txt names another version"
if ! { "$cmake" -S "$work/src/$name" -B "$work/build" -DBUILD_TESTING=OFF &&
       "$cmake" --build "$work/build" -j2; } >"$work/build.log" 2>&1; then
    tail -n 30 "$work/build.log" >&2
    fail "the unpacked tarball does not build"
fi
[ -x "$work/build/util/zudurezaz/zudurezaz" ] || fail "no supervisor built"
echo "$name: $(wc -l <"$work/entries") files, builds"
rm -rf "$work"
