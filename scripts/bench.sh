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
# The figures are medians of interleaved runs, but a busy machine still
# moves them: say what it was doing.
echo "machine: $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"
for b in "${benches[@]}"; do
    echo "== $(basename "$b")"
    "$b"
done
