#!/bin/sh
# Usage: check-size.sh STRIP SIZE PROGRAM BUDGET
# Strips a copy of PROGRAM and checks that text plus data stays within
# BUDGET bytes; prints the figures either way.
set -eu
strip=$1 size=$2 program=$3 budget=$4
copy=$(mktemp)
trap 'rm -f "$copy"' EXIT
"$strip" -o "$copy" "$program"
set -- $("$size" "$copy" | tail -n 1)
text=$1 data=$2
total=$((text + data))
echo "$(basename "$program") stripped: text $text + data $data = $total bytes, budget $budget"
[ "$total" -le "$budget" ] || { echo "over budget by $((total - budget)) bytes" >&2; exit 1; }
