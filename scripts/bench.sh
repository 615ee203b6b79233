#!/usr/bin/env bash
# Runs every native benchmark program of build/bench, then (when the x64
# build and the native virtual token are there) the Wine benchmark of one
# signature through CryptoAPI to the II provider on the virtual token.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
benches=("$top"/build/bench/bin/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
    echo "no benchmarks yet"
fi
# The figures are medians of interleaved runs, but a busy machine still
# moves them: say what it was doing.
echo "machine: $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)"
for b in "${benches[@]}"; do
    echo "== $(basename "$b")"
    "$b"
done

# The Wine benchmark (x64): its own server, fixture and registration.
wine_bench() {
    local bin="$top/build/native/bin" exe="$top/build/x64/bin/csp_sign_bench.exe"
    [ -x "$bin/vtokend" ] && [ -x "$bin/vtoken_fixture" ] && [ -f "$exe" ] || {
        echo "== Wine signature benchmark: not built (needs native and x64)"
        return 0
    }
    . "$top/scripts/wine-env.sh"
    . "$top/scripts/provider-reg.sh"
    . "$top/scripts/prefix-copy.sh"
    local work pid
    work=$(mktemp -d /tmp/ii-bench-XXXXXX)
    # A prefix of its own: no other program's windows or locks in the way,
    # and a server of its own that the traced run below may restart.
    prefix_copy "$WINEPREFIX" "$work/prefix"
    export WINEPREFIX="$work/prefix"
    "$bin/vtoken_fixture" --out "$work/fixture" --profile C --ou Units >/dev/null
    "$bin/vtokend" --dir "$work/state" --tokens 1 --port-file "$work/addr" >/dev/null 2>&1 </dev/null &
    pid=$!
    for _ in $(seq 1 100); do [ -s "$work/addr" ] && break; sleep 0.1; done
    VTOKEN_ADDR=$(cat "$work/addr")
    export VTOKEN_ADDR
    "$bin/vtokenctl" "$VTOKEN_ADDR" load "$("$bin/vtokenctl" "$VTOKEN_ADDR" list | awk 'NR == 1 { print $1 }')" \
        "$work/fixture" >/dev/null
    ii_register_provider "$top"
    local out
    out="$work/out"
    echo "== Wine signature benchmark (x64)"
    {
        echo "first signature in a new process, no process holding the token:"
        (cd "$top/build/x64/bin" && "$(ii_wine_loader x64)" ./csp_sign_bench.exe 12345678 first) || true
        (cd "$top/build/x64/bin" && "$(ii_wine_loader x64)" ./csp_sign_bench.exe 12345678 50) || true
    } | tr -d '\r' | tee "$out"
    # The card commands of each first signature, from the server's log.
    "$bin/vtokenctl" "$VTOKEN_ADDR" log 100000 >"$work/log"
    local p
    for p in $(sed -n 's/^  process \([0-9]*\):.*/\1/p' "$out"); do
        echo "  commands of process $p (class ins p1 p2 [object]: count):"
        grep " pid=$p " "$work/log" | sed -n 's/.* apdu=\(.. .. .. ..\).*sw=[0-9A-F]*[^t]*\(tag=..\)\{0,1\}.*/\1 \2/p' |
            awk '{ k = $1 " " $2 " " $3 " " $4 ($5 != "" ? " " $5 : ""); if (!(k in n)) o[++m] = k; n[k]++ }
                 END { for (i = 1; i <= m; i++) printf "    %s: %d\n", o[i], n[o[i]] }'
    done
    # The server requests of each step, from Wine's own server trace: one
    # more run, shorter, under a server that traces every request (its
    # times are not the benchmark's).
    local loader
    loader=$(ii_wine_loader x64)
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    if wineserver -p5 -d1 2>"$work/trace"; then
        (cd "$top/build/x64/bin" && "$loader" ./csp_sign_bench.exe 12345678 first &&
            "$loader" ./csp_sign_bench.exe 12345678 2) >/dev/null 2>&1 || true
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        awk -v first="no process holding the token|another process holding the token" \
            -f "$top/scripts/bench-trace.awk" "$work/trace"
    else
        echo "Wine server requests: no traced server"
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
wine_bench
