#!/usr/bin/env bash
# Runs every libFuzzer target of build/fuzz on a copy of its seed corpus
# for FUZZ_SECONDS (default 60) each; stops at the first crash.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${FUZZ_SECONDS:-60}
list="$top/build/fuzz/fuzz.txt"
[ -f "$list" ] || { echo "no fuzz targets built"; exit 1; }
while read -r exe corpus; do
    [ -n "$exe" ] || continue
    work="$top/build/fuzz/corpus/$(basename "$exe")"
    mkdir -p "$work"
    cp -n "$corpus"/* "$work"/ 2>/dev/null || true
    echo "== $(basename "$exe") for ${secs}s"
    "$exe" -max_total_time="$secs" -max_len=65536 "$work"
done <"$list"
