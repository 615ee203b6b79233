#!/usr/bin/env bash
# Runs every native benchmark program of build/bench.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
benches=("$top"/build/bench/bin/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
    echo "no benchmarks yet"
    exit 0
fi
for b in "${benches[@]}"; do
    echo "== $(basename "$b")"
    "$b"
done
