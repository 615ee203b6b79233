#!/usr/bin/env bash
# Runs every registered test program of the native, x86 and x64 builds
# (Windows ones under Wine) and ends with the line "N passed, N failed".
#
# Programs run in parallel lanes (II_TEST_LANES, default: the number of
# cores, at most 4). Each lane has a Wine prefix of its own, and with it a
# wineserver of its own, a display and a virtual-token server of its own,
# so that the named objects, registry values, input focus and tokens of one
# program never meet those of another. A lane takes the next program from
# one shared queue: the longest first, by the times the last run on this
# machine took (kept in $II_CACHE/runs/durations), else the 32-bit programs
# first (slower where an emulator runs them) and the native ones last.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/wine-env.sh"
. "$top/scripts/vtoken-env.sh"
. "$top/scripts/provider-reg.sh"
. "$top/scripts/prefix-copy.sh"

configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(native x86 x64)
logs="$top/build/test-logs"
rm -rf "$logs"; mkdir -p "$logs"
timeout_s=${II_TEST_TIMEOUT:-600}
# Beside the cached prefix, so that lane prefixes can hard-link into it.
mkdir -p "$II_CACHE/runs"
state=$(mktemp -d "$II_CACHE/runs/tests.XXXXXX")

# For the record: how 32-bit programs run here (through the user-mode
# emulator where its binfmt_misc entry is enabled or the kernel runs no
# 32-bit code). Every case runs the same either way.
. "$top/scripts/qemu/binfmt.sh"
if { [ -e "$ii_binfmt_entry" ] && grep -q '^enabled' "$ii_binfmt_entry"; } ||
    ! /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
    echo "32-bit programs run through the user-mode emulator (II_X86_EMULATED=1): $(ii_binfmt_interpreter)"
else
    echo "32-bit programs run natively (II_X86_EMULATED=0)"
fi

lanes=${II_TEST_LANES:-$(nproc)}
[ "$lanes" -gt 4 ] && [ -z "${II_TEST_LANES:-}" ] && lanes=4
[ "$lanes" -lt 1 ] && lanes=1

# The queue: one line "<cfg> <exe>" per program, x86 first.
queue="$state/queue"
: >"$queue"
missing=0
for order in x86 x64 native; do
    for cfg in "${configs[@]}"; do
        [[ "$cfg" == *"$order" ]] || continue
        list="$top/build/$cfg/tests.txt"
        if [ ! -f "$list" ]; then
            echo "no test list for $cfg (not built?)"
            missing=$((missing + 1))
            continue
        fi
        while IFS= read -r exe; do
            [ -n "$exe" ] && echo "$cfg $exe" >>"$queue"
        done <"$list"
    done
done
# II_TEST_FILTER: an extended regular expression; only programs whose
# "<cfg> <exe>" line matches it run (for a quick look at one area).
if [ -n "${II_TEST_FILTER:-}" ]; then
    grep -E -- "$II_TEST_FILTER" "$queue" >"$queue.f" || true
    mv "$queue.f" "$queue"
fi
# The longest programs first, so that no lane is left with a long one at
# the end: the seconds each took in the last run here ("<s> <cfg> <name>"
# lines), a program without a time keeping its place ahead of the rest.
durations="$II_CACHE/runs/durations"
if [ -s "$durations" ]; then
    awk 'NR == FNR { t[$2 " " $3] = $1; next }
         { n = split($2, p, "/"); k = $1 " " p[n]; print (k in t ? t[k] : 100000), FNR, $0 }' \
        "$durations" "$queue" | sort -k1,1nr -k2,2n | cut -d' ' -f3- >"$queue.s"
    mv "$queue.s" "$queue"
fi
echo 0 >"$state/next"
wine_needed=0
grep -qv '^[^ ]*native ' "$queue" && wine_needed=1

# next_item: prints the next queue line, or fails when the queue is empty.
next_item() {
    local n line
    exec 9>"$state/lock"
    flock 9
    n=$(cat "$state/next")
    line=$(sed -n "$((n + 1))p" "$queue")
    echo $((n + 1)) >"$state/next"
    exec 9>&-
    [ -n "$line" ] && echo "$line"
}

# The virtual-token server comes from the first native configuration built.
vtoken_build=
for c in "${configs[@]}" native; do
    if [[ "$c" == *native ]] && [ -x "$top/build/$c/bin/vtokend" ]; then
        vtoken_build="$top/build/$c"
        break
    fi
done

run_one() {
    local cfg=$1 exe=$2 lane=$3
    local name; name=$(basename "$exe")
    local log="$logs/$cfg-$name.log"
    local rc t0=$SECONDS again=
    run_program "$cfg" "$exe" "$log"
    rc=$?
    # A program that printed nothing at all ran no test: Wine now and then
    # fails to start one on a busy machine. It is started once more, and
    # its report says so; one that fails that way twice fails. (One that
    # ran out of its time is not: it started and hung.)
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && [ ! -s "$log" ]; then
        again="started again: its first start printed nothing (exit $rc)"
        run_program "$cfg" "$exe" "$log"
        rc=$?
    fi
    local ok failed
    ok=$(grep -cE '^\[       OK \] ' "$log")
    # Windows programs end their lines with CR LF.
    failed=$(grep -cE '^\[  FAILED  \] .*\([0-9]+ ms\)[[:space:]]*$' "$log")
    if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
        failed=1   # crashed, hung or failed outside a test case
    fi
    echo "$ok $failed" >>"$state/counts-$lane"
    echo "$((SECONDS - t0)) $cfg $name" >>"$state/durations-$lane"
    # One write per report, so that lanes do not interleave their lines.
    local report
    if [ "$failed" -eq 0 ]; then
        report=$(printf 'PASS  %-6s %-40s %4d passed' "$cfg" "$name" "$ok")
    else
        report=$(
            printf 'FAIL  %-6s %-40s %4d passed, %d failed (exit %d)\n' "$cfg" "$name" "$ok" "$failed" "$rc"
            grep -E '^\[  FAILED  \]|Failure|error|Error|Expected|Which is|actual' "$log" | head -n 30 | sed 's/^/      /'
            [ "$rc" -eq 124 ] && echo "      timed out after ${timeout_s}s"
            tail -n 5 "$log" | sed 's/^/      | /'
            [ "$rc" -eq 124 ] && sed 's/^/      ps /' "$log.ps" 2>/dev/null
        )
    fi
    [ -n "$again" ] && report+=$'\n'"      $again"
    printf '%s\n' "$report"
    [ "$failed" -eq 0 ]
}

# run_program <cfg> <exe> <log>: one run of a test program, its output in
# <log>; returns its exit code.
run_program() {
    local cfg=$1 exe=$2 log=$3 name rc
    name=$(basename "$exe")
    if [[ "$cfg" == *native ]]; then
        (cd "$(dirname "$exe")" && timeout "$timeout_s" "$exe") >"$log" 2>&1
        rc=$?
    else
        # Peers (log server, second processes) come from the 64-bit build
        # when there is one: they start in a second where 32-bit code is
        # emulated.
        local peer_cfg=$cfg
        [[ "$cfg" == *x86 ]] && peer_cfg=${cfg%x86}x64
        if [ -d "$top/build/$peer_cfg/bin" ]; then
            export II_PEER_DIR="Z:$(echo "$top/build/$peer_cfg/bin" | tr / '\\')"
        else
            unset II_PEER_DIR
        fi
        # OpenSC's pkcs11-tool, cross-built by set-up: a generic PKCS#11
        # client that the 32-bit tests drive Quessar with.
        if [ -f "$II_CACHE/pkcs11-tool-i686/pkcs11-tool.exe" ]; then
            export II_PKCS11_TOOL="Z:$(echo "$(readlink -f "$II_CACHE/pkcs11-tool-i686")/pkcs11-tool.exe" | tr / '\\')"
        else
            unset II_PKCS11_TOOL
        fi
        # 64-bit programs that want a 32-bit second process find it here.
        if [[ "$cfg" == *x64 ]] && [ -d "$top/build/${cfg%x64}x86/bin" ]; then
            export II_X86_DIR="Z:$(echo "$top/build/${cfg%x64}x86/bin" | tr / '\\')"
        else
            unset II_X86_DIR
        fi
        # Programs that check local-time texts run in a zone of their own,
        # eight hours east of UTC, so that the conversion shows whatever
        # zone the machine has (Wine takes its zone from TZ).
        local zone=()
        case "$name" in
        test_cert_query_wine.exe) zone=(TZ=Asia/Shanghai) ;;
        esac
        run_wine "$cfg" "$exe" "$log" "${zone[@]}"
        rc=$?
    fi
    return "$rc"
}

# run_wine <cfg> <exe> <log> [VAR=value...]: runs a Wine program with the
# time limit; returns its exit code (124 when it ran out of time). Shortly
# before the limit, the lane's Wine processes and the states of their
# threads go to <log>.ps, so that a hang leaves a trace of where it was.
run_wine() {
    local cfg=$1 exe=$2 log=$3 rc watch
    shift 3
    rm -f "$log.ps"
    (
        trap 'kill "$nap" 2>/dev/null; exit 0' TERM
        sleep $((timeout_s > 20 ? timeout_s - 10 : timeout_s)) &
        nap=$!
        wait "$nap"
        lane_snapshot >"$log.ps" 2>&1
    ) &
    watch=$!
    (cd "$(dirname "$exe")" && env "$@" timeout "$timeout_s" "$(ii_wine_loader "$cfg")" "$exe") >"$log" 2>&1
    rc=$?
    kill "$watch" 2>/dev/null
    wait "$watch" 2>/dev/null
    [ "$rc" -eq 124 ] || rm -f "$log.ps"
    return "$rc"
}

# lane_snapshot: the processes of the lane's Wine prefix, a line each,
# with their threads' kernel states (a futex wait, a pipe read...).
lane_snapshot() {
    local pid
    for pid in $(pgrep -u "$(id -u)" .); do
        tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" || continue
        printf '%s %s: ' "$pid" "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | tr -s ' ' | cut -c1-100)"
        ps -L -o stat=,wchan:24= -p "$pid" 2>/dev/null | sort | uniq -c | tr -s ' \n' ' '
        echo
    done
}

# lane_slots: the slots of the lane's virtual-token server, on one line.
lane_slots() {
    "$vtoken_build/bin/vtokenctl" "$VTOKEN_ADDR" list 2>/dev/null | awk '{ print $1 }' | tr '\n' ' '
}

# restart_lane_tokens: a new virtual-token server for the lane (run_lane's
# first_slots then names its tokens).
restart_lane_tokens() {
    vtoken_stop
    vtoken_start "$vtoken_build" || echo "lane $lane: the virtual-token server did not start again"
    first_slots=$(lane_slots)
}

# unplug_added "<slots of the lane's first tokens>": unplugs every other
# token of the lane's server that is still plugged in, and plugs the first
# ones back in where a program left them out.
unplug_added() {
    local ctl="$vtoken_build/bin/vtokenctl" slot state
    "$ctl" "$VTOKEN_ADDR" list 2>/dev/null | while read -r slot _ _ _ state; do
        case " $1 " in
        *" $slot "*) [ "$state" = plugged ] || "$ctl" "$VTOKEN_ADDR" plug "$slot" >/dev/null 2>&1 ;;
        *) [ "$state" = plugged ] && "$ctl" "$VTOKEN_ADDR" unplug "$slot" silent >/dev/null 2>&1 ;;
        esac
    done
    return 0
}

run_lane() {
    local lane=$1 item cfg exe
    : >"$state/counts-$lane"
    if [ $wine_needed -eq 1 ]; then
        # Always a copy, one lane too: what a test leaves in its prefix
        # (registry values, files in the system folder) must not reach the
        # cached prefix that later runs start from.
        prefix_copy "$WINEPREFIX" "$state/prefix-$lane"
        export WINEPREFIX="$state/prefix-$lane"
        # A display of the lane's own: two Wine servers on one display take
        # the input focus from each other's windows, and a dialog that loses
        # it mid-test has no focused control.
        ii_wine_start
        [ -n "${II_XVFB_PID:-}" ] && echo "$II_XVFB_PID" >"$state/xvfb-$lane"
        ii_register_provider "$top" || echo "lane $lane: the provider was not registered"
        if [ -n "$vtoken_build" ]; then
            vtoken_start "$vtoken_build" || echo "lane $lane: the virtual-token server did not start"
        fi
    fi
    local first_slots=""
    if [ -n "${VTOKEN_ADDR:-}" ]; then
        first_slots=$(lane_slots)
    fi
    while item=$(next_item); do
        cfg=${item%% *}
        exe=${item#* }
        if ! run_one "$cfg" "$exe" "$lane" && [[ "$cfg" != *native ]] && [ -n "${VTOKEN_ADDR:-}" ]; then
            # A program that failed or crashed may have left the lane's
            # tokens unplugged or changed: the next one gets a new server.
            restart_lane_tokens
            continue
        fi
        # Programs add tokens and may leave them plugged; the slot library
        # sees twelve at most, so the next program of the lane starts with
        # only the lane's first tokens plugged in.
        [[ "$cfg" != *native ]] && [ -n "$first_slots" ] && unplug_added "$first_slots"
    done
    if [ $wine_needed -eq 1 ]; then
        vtoken_stop
        [ "$lanes" -gt 1 ] && wineserver -k </dev/null >/dev/null 2>&1
        ii_wine_stop
    fi
    return 0
}

cleanup() {
    local p
    for p in "${lane_pids[@]:-}"; do
        [ -n "$p" ] && kill "$p" 2>/dev/null
    done
    for p in "$state"/xvfb-*; do
        [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null
    done
    rm -rf "$state"
}
lane_pids=()
trap cleanup EXIT

for lane in $(seq 1 "$lanes"); do
    run_lane "$lane" &
    lane_pids+=($!)
done
for p in "${lane_pids[@]}"; do
    wait "$p"
done
lane_pids=()

# The times of this run for the next one's order (a filtered run adds its
# programs' times to those it did not run).
if cat "$state"/durations-* >"$state/durations" 2>/dev/null; then
    if [ -s "$durations" ]; then
        awk 'NR == FNR { seen[$2 " " $3] = 1; print; next } !(($2 " " $3) in seen)' \
            "$state/durations" "$durations" >"$state/durations.all"
    else
        cp "$state/durations" "$state/durations.all"
    fi
    mv "$state/durations.all" "$durations"
    echo "slowest programs: $(sort -k1,1nr "$state/durations" | head -n 5 |
        awk '{ printf "%s%s %s %d s", (NR > 1 ? ", " : ""), $2, $3, $1 }')"
fi

total_pass=0
total_fail=$missing
for f in "$state"/counts-*; do
    [ -f "$f" ] || continue
    while read -r ok failed; do
        total_pass=$((total_pass + ok))
        total_fail=$((total_fail + failed))
    done <"$f"
done
echo "$total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
