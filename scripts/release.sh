#!/bin/sh
# Usage: scripts/release.sh [OUTPUT_DIR]
# Makes zudurezaz-<version>.tar.gz in OUTPUT_DIR (default build/release in
# the source tree) from the committed tree, HEAD: what is not committed is
# not in it. The version is project(VERSION) of CMakeLists.txt; every file
# sits under zudurezaz-<version>/. The same commit gives the same bytes, so the
# sha256 printed at the end is what an image build's hash names
# (Buildroot's .hash, Yocto's SRC_URI[sha256sum], OpenWrt's PKG_HASH).
# The bytes depend on the commit and the versions of git and gzip alone.
set -eu
# No configuration of the releaser's (system, global, the environment's)
# is read, and what shapes the archive is git's default, over the
# repository's own .git/config.
unset GIT_CONFIG GIT_CONFIG_COUNT GIT_CONFIG_PARAMETERS
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_ATTR_NOSYSTEM=1
git() {
    command git -c tar.umask=0002 -c core.autocrlf=false -c core.eol=lf -c core.attributesFile=/dev/null "$@"
}
out=${1:-}
case $out in "" | /*) ;; *) out=$PWD/$out ;; esac
cd "$(dirname "$0")/.."
out=${out:-build/release}

git rev-parse --verify -q HEAD >/dev/null || { echo "release: not a git checkout with a commit" >&2; exit 1; }
version=$(git show HEAD:CMakeLists.txt |
    sed -n 's/^project(zudurezaz VERSION \([0-9][0-9.]*\)[ )].*/\1/p')
[ -n "$version" ] || { echo "release: no project(zudurezaz VERSION ...) in CMakeLists.txt" >&2; exit 1; }
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release: uncommitted changes are left out: the tarball is HEAD, $(git rev-parse --short HEAD)" >&2
fi

name=zudurezaz-$version
mkdir -p "$out"
# gzip -n: no name or time of its own in the header; git's tar has the
# commit's time on every entry.
git archive --format=tar --prefix="$name/" HEAD | gzip -9n >"$out/$name.tar.gz"
echo "$out/$name.tar.gz ($(git rev-parse --short HEAD))"
(cd "$out" && sha256sum "$name.tar.gz")
