#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) into
# build/fuzz and runs each for FUZZ_SECONDS (30) from its seed corpus in
# tests/fuzz/corpus/<name>/. New inputs go to a scratch directory, so the
# seed corpora stay as they are; a finding lands in build/fuzz/findings/
# and fails the run. Ends with "N targets clean, N with findings".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-30}
dir="$top/build/fuzz"
bash "$top/scripts/build.sh" fuzz || exit 1
findings="$dir/findings"
rm -rf "$findings"; mkdir -p "$findings"
clean=0
found=0
for corpus in "$top"/tests/fuzz/corpus/*/; do
    name=$(basename "$corpus")
    exe="$dir/bin/fuzz_$name"
    [ -x "$exe" ] || { echo "FAIL  fuzz_$name not built"; found=$((found + 1)); continue; }
    scratch=$(mktemp -d)
    log="$findings/$name.log"
    if "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$findings/$name-" "$scratch" "$corpus" >"$log" 2>&1; then
        runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$')
        printf 'CLEAN %-14s %10s runs in %ss\n' "$name" "${runs:-?}" "$seconds"
        clean=$((clean + 1))
    else
        printf 'FIND  %-14s see %s\n' "$name" "$log"
        grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -n 5 | sed 's/^/      /'
        found=$((found + 1))
    fi
    rm -rf "$scratch"
done
echo "$clean targets clean, $found with findings"
[ "$found" -eq 0 ]
