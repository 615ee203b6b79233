#!/usr/bin/env bash
# Runs every registered test program of the native, x86 and x64 builds
# (Windows ones under Wine, one after another, since they share named
# objects) and ends with the line "N passed, N failed".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/wine-env.sh"
. "$top/scripts/vtoken-env.sh"

configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(native x86 x64)
logs="$top/build/test-logs"
rm -rf "$logs"; mkdir -p "$logs"
timeout_s=${II_TEST_TIMEOUT:-600}

total_pass=0
total_fail=0
wine_started=0
trap 'vtoken_stop; if [ $wine_started -eq 1 ]; then ii_wine_stop; fi' EXIT

run_one() {
    local cfg=$1 exe=$2
    local name; name=$(basename "$exe")
    local log="$logs/$cfg-$name.log"
    local rc note=""
    if [[ "$cfg" == *native ]]; then
        (cd "$(dirname "$exe")" && timeout "$timeout_s" "$exe") >"$log" 2>&1
        rc=$?
    else
        (cd "$(dirname "$exe")" && timeout "$timeout_s" "$(ii_wine_loader "$cfg")" "$exe") >"$log" 2>&1
        rc=$?
        # The emulator itself (not the program: Windows faults end with a
        # Windows status) now and then dies of a signal while a 32-bit
        # program that ran threads and windows exits. One more run decides.
        if [ "$rc" -gt 128 ] && [[ "$cfg" == *x86 ]] && [ -n "${II_EMULATED_X86:-}" ]; then
            note=" (run again: emulator died of signal $((rc - 128)))"
            (cd "$(dirname "$exe")" && timeout "$timeout_s" "$(ii_wine_loader "$cfg")" "$exe") >"$log" 2>&1
            rc=$?
        fi
    fi
    local ok failed
    ok=$(grep -cE '^\[       OK \] ' "$log")
    failed=$(grep -cE '^\[  FAILED  \] .*\([0-9]+ ms\)$' "$log")
    if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
        failed=1   # crashed, hung or failed outside a test case
    fi
    total_pass=$((total_pass + ok))
    total_fail=$((total_fail + failed))
    if [ "$failed" -eq 0 ]; then
        printf 'PASS  %-6s %-40s %4d passed%s\n' "$cfg" "$name" "$ok" "$note"
    else
        printf 'FAIL  %-6s %-40s %4d passed, %d failed (exit %d)\n' "$cfg" "$name" "$ok" "$failed" "$rc"
        grep -E '^\[  FAILED  \]|Failure|error|Error|Expected|Which is|actual' "$log" | head -n 30 | sed 's/^/      /'
        [ "$rc" -eq 124 ] && echo "      timed out after ${timeout_s}s"
        tail -n 5 "$log" | sed 's/^/      | /'
    fi
}

for cfg in "${configs[@]}"; do
    list="$top/build/$cfg/tests.txt"
    if [ ! -f "$list" ]; then
        echo "no test list for $cfg (not built?)"
        total_fail=$((total_fail + 1))
        continue
    fi
    if [[ "$cfg" != *native ]] && [ $wine_started -eq 0 ]; then
        ii_wine_start
        wine_started=1
        # One virtual-token server for every Windows test of the run, from
        # the first native configuration that built it.
        for c in "${configs[@]}" native; do
            if [[ "$c" == *native ]] && vtoken_start "$top/build/$c"; then
                break
            fi
        done
    fi
    # Peers (log server, second processes) come from the 64-bit build when
    # there is one: they start in a second where 32-bit code is emulated.
    peer_cfg=$cfg
    [[ "$cfg" == *x86 ]] && peer_cfg=${cfg%x86}x64
    if [[ "$cfg" != *native ]] && [ -d "$top/build/$peer_cfg/bin" ]; then
        export II_PEER_DIR="Z:$(echo "$top/build/$peer_cfg/bin" | tr / '\\')"
    else
        unset II_PEER_DIR
    fi
    # Emulated 32-bit Wine hangs in its own socket code once a process runs
    # threads of its own: 32-bit programs then reach the virtual token through
    # a 64-bit relay process instead of a socket.
    if [[ "$cfg" == *x86 ]] && [ -n "${II_EMULATED_X86:-}" ] && [ -f "$top/build/$peer_cfg/bin/vtoken_relay.exe" ]; then
        export VTOKEN_RELAY="Z:$(echo "$top/build/$peer_cfg/bin/vtoken_relay.exe" | tr / '\\')"
    else
        unset VTOKEN_RELAY
    fi
    while IFS= read -r exe; do
        [ -n "$exe" ] || continue
        run_one "$cfg" "$exe"
    done <"$list"
done

echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
