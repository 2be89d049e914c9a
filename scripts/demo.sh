#!/bin/bash
# Builds everything and runs the supervisor in the foreground over the demo
# daemon pelk, until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends cmake g++ make
fi
cmake -S . -B build/demo -DBUILD_TESTING=OFF >/dev/null
cmake --build build/demo -j"$(nproc)" >/dev/null
echo "zudurezaz -f over examples/pelk; Ctrl-C to stop, or: kill -USR1 <pid>" >&2
PATH="$PWD/build/demo/examples/pelk:$PATH" exec build/demo/util/zudurezaz/zudurezaz -f "$@"
