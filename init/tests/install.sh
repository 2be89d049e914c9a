#!/bin/bash
# cmake --install and the init files:
#  - this build (ZUDUREZAZ_INIT empty, the default) installs none;
#  - a build with ZUDUREZAZ_INIT "systemd;sysv" and the prefix /usr installs
#    the unit in /usr/lib/systemd/system and the script, executable, as
#    /etc/init.d/zudurezaz, both the shipped files byte for byte;
#  - with the prefix /opt/zudurezaz: /opt/zudurezaz/lib/systemd/system and
#    /etc/opt/zudurezaz/init.d, naming /opt/zudurezaz/sbin/zudurezaz, the
#    rest unchanged.
# Usage: install.sh SOURCE_DIR BUILD_DIR CMAKE
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
. "$(dirname "$0")/lib.sh"
source=$1 build=$2 cmake=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/init-install.XXXXXX")
trap 'rm -rf "$work"' EXIT

DESTDIR=$work/default "$cmake" --install "$build" >"$work/log" || fail "cmake --install $build"
if find "$work/default" -path '*/systemd/*' -o -path '*/init.d/*' | grep .; then
    fail "installed without ZUDUREZAZ_INIT"
fi

# install_with PREFIX: configures the scratch build with the init files and
# PREFIX, builds what the device runs, installs that (the Runtime component,
# where the init files belong) into $work/PREFIX.
install_with() {
    "$cmake" -S "$source" -B "$work/build" -DBUILD_TESTING=OFF "-DZUDUREZAZ_INIT=systemd;sysv" \
        -DCMAKE_INSTALL_PREFIX="$1" >>"$work/log" 2>&1 || { cat "$work/log"; fail "configuring with $1"; }
    "$cmake" --build "$work/build" -j2 --target zudurezaz vesk_shared >>"$work/log" 2>&1 ||
        { cat "$work/log"; fail "building"; }
    DESTDIR=$work$1 "$cmake" --install "$work/build" --component Runtime >>"$work/log" ||
        fail "installing with $1"
}
# same FILE SHIPPED [SED]: FILE is the shipped file (after SED), with the
# mode wanted.
same() {
    [ -f "$1" ] || fail "not installed: $1"
    sed "${3:-}" "$2" | cmp -s - "$1" || { diff -u "$2" "$1" || true; fail "$1 differs from $2"; }
}
executable() { [ "$(stat -c %a "$1")" = "$2" ] || fail "$1: mode $(stat -c %a "$1"), not $2"; }

install_with /usr
same "$work/usr/usr/lib/systemd/system/zudurezaz.service" "$source/init/zudurezaz.service"
same "$work/usr/etc/init.d/zudurezaz" "$source/init/zudurezaz.init"
executable "$work/usr/etc/init.d/zudurezaz" 755
executable "$work/usr/usr/lib/systemd/system/zudurezaz.service" 644
echo "prefix /usr: $(cd "$work/usr" && find . -path '*/systemd/*' -type f -o -path '*/init.d/*' -type f | sort | tr '\n' ' ')"

install_with /opt/zudurezaz
to_opt='s|/usr/sbin/zudurezaz|/opt/zudurezaz/sbin/zudurezaz|'
same "$work/opt/zudurezaz/opt/zudurezaz/lib/systemd/system/zudurezaz.service" "$source/init/zudurezaz.service" "$to_opt"
same "$work/opt/zudurezaz/etc/opt/zudurezaz/init.d/zudurezaz" "$source/init/zudurezaz.init" "$to_opt"
grep -q '^ExecStart=/opt/zudurezaz/sbin/zudurezaz -f$' "$work/opt/zudurezaz/opt/zudurezaz/lib/systemd/system/zudurezaz.service" ||
    fail "the unit does not start /opt/zudurezaz/sbin/zudurezaz"
echo "prefix /opt/zudurezaz: the files name /opt/zudurezaz/sbin/zudurezaz"
