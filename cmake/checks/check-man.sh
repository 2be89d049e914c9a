#!/bin/sh
# Usage: check-man.sh PAGE...
# Each page renders without a warning from groff (-ww) or mandoc (-Tlint).
set -u
for tool in groff mandoc; do
    command -v $tool >/dev/null || { echo "$tool not installed (groff-base, mandoc)"; exit 77; }
done
status=0
for page in "$@"; do
    out=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$out" ] || { echo "groff: $out" >&2; status=1; }
    out=$(mandoc -Tlint "$page" 2>&1)
    [ -z "$out" ] || { echo "mandoc: $out" >&2; status=1; }
done
exit $status
