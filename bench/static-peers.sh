#!/bin/bash
# Builds the static block's programs into OUT/bin as firmware builders
# would: musl-gcc -Os, static, stripped. The floor program, and the peer
# supervisors from Debian's source packages (apt-get source, through a
# deb-src line of the machine's own archive in a private apt configuration
# under OUT/apt; nothing is installed). A peer that cannot be had gets a
# line "name: why" in OUT/unavailable instead.
#   bench/static-peers.sh OUT
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "$1")
mkdir -p "$out/bin" "$out/src"
: >"$out/unavailable"
cc=(musl-gcc -Os -static -s)

"${cc[@]}" -ffunction-sections -fdata-sections -Wl,--gc-sections -o "$out/bin/floor_static" bench/floor_static.c

# The machine's Debian archive and suite, from its apt sources.
apt_dir=$out/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts" "$apt_dir/cache/archives/partial"
uri=$( (sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources
        sed -n 's/^deb  *\([^ ]*\/debian\) .*/\1/p' /etc/apt/sources.list || true) 2>/dev/null | head -1)
suite=$(sed -n "s/^VERSION_CODENAME=//p" /etc/os-release)
echo "deb-src $uri $suite main" >"$apt_dir/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts="$apt_dir/parts"
          -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache")
if [ ! -e "$apt_dir/updated" ]; then
    apt-get "${apt_opts[@]}" update >"$apt_dir/update.log" 2>&1 && touch "$apt_dir/updated"
fi

# source PACKAGE: its unpacked source folder under OUT/src, or why not.
source_of() {
    local pkg=$1 dir
    dir=$(find "$out/src" -maxdepth 1 -type d -name "$pkg-*" | head -1)
    if [ -z "$dir" ]; then
        (cd "$out/src" && apt-get "${apt_opts[@]}" source "$pkg") >"$out/src/$pkg.log" 2>&1 || true
        dir=$(find "$out/src" -maxdepth 1 -type d -name "$pkg-*" | head -1)
    fi
    if [ -z "$dir" ]; then
        local why
        # "FILE: 404  Not Found", without the archive's address.
        why=$(sed -n -E 's#.*Failed to fetch [^ ]*/([^/ ]+) +([0-9]{3}[^[]*[^[ ]).*#\1: \2#p' \
              "$out/src/$pkg.log" | head -1)
        [ -n "$why" ] || why=$(tail -1 "$out/src/$pkg.log")
        echo "Debian's source package $pkg could not be had: ${why:-no output}"
        return 1
    fi
    echo "$dir"
}

# daemontools' supervise, with Debian's patches, as its package/compile
# builds it, with musl-gcc for its conf-cc and conf-ld.
if src=$(source_of daemontools); then
    b=$out/build/daemontools
    rm -rf "$b" && mkdir -p "$out/build" && cp -r "$src"/daemontools-*/src "$b"
    echo "$b" >"$b/home"
    echo "musl-gcc -Os" >"$b/conf-cc"
    echo "musl-gcc -static -s" >"$b/conf-ld"
    if make -C "$b" supervise >"$b.log" 2>&1; then
        cp "$b/supervise" "$out/bin/supervise"
    else
        echo "supervise: build failed (see $b.log)" >>"$out/unavailable"
    fi
else
    echo "supervise: $src" >>"$out/unavailable"
fi

# runit's runsv, as its package/compile builds it.
if src=$(source_of runit); then
    b=$out/build/runit
    rm -rf "$b" && mkdir -p "$out/build" && cp -r "$(find "$src" -type d -name src -path '*runit*' | head -1)" "$b"
    echo "musl-gcc -Os" >"$b/conf-cc"
    echo "musl-gcc -static -s" >"$b/conf-ld"
    if make -C "$b" runsv >"$b.log" 2>&1; then
        cp "$b/runsv" "$out/bin/runsv"
    else
        echo "runsv: build failed (see $b.log)" >>"$out/unavailable"
    fi
else
    echo "runsv: $src" >>"$out/unavailable"
fi

# s6's s6-supervise on skalibs, both static.
if src=$(source_of s6) && skalibs=$(source_of skalibs); then
    b=$out/build
    mkdir -p "$b"
    rm -rf "$b/skalibs" "$b/s6" && cp -r "$skalibs" "$b/skalibs" && cp -r "$src" "$b/s6"
    if (cd "$b/skalibs" && CC=musl-gcc CFLAGS=-Os ./configure --disable-shared --enable-static \
            --prefix="$b/sk" && make -j2 && make install) >"$b/skalibs.log" 2>&1 &&
       (cd "$b/s6" && CC=musl-gcc CFLAGS=-Os ./configure --enable-static-libc --disable-shared \
            --with-sysdeps="$b/sk/lib/skalibs/sysdeps" --with-include="$b/sk/include" \
            --with-lib="$b/sk/lib/skalibs" --with-lib="$b/sk/lib" && make -j2 s6-supervise) >"$b/s6.log" 2>&1; then
        strip -o "$out/bin/s6-supervise" "$b/s6/s6-supervise"
    else
        echo "s6-supervise: build failed (see $b/s6.log)" >>"$out/unavailable"
    fi
else
    echo "s6-supervise: ${src:-$skalibs}" >>"$out/unavailable"
fi
cat "$out/unavailable" >&2
