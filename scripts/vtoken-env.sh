# Sourced by scripts/run-tests.sh: one virtual-token server (vtokend, built
# by a native configuration) for the Windows test programs of the run.
# vtoken_start exports VTOKEN_ADDR, which Wine passes to Windows programs;
# vtoken_stop ends that server by its process id and removes its state.
VTOKEN_PID=
VTOKEN_DIR=

# vtoken_start <build dir containing bin/vtokend>
vtoken_start() {
    local bin="$1/bin/vtokend"
    [ -x "$bin" ] || return 1
    VTOKEN_DIR=$(mktemp -d /tmp/vtoken-run.XXXXXX) || return 1
    "$bin" --dir "$VTOKEN_DIR/state" --tokens 2 --port-file "$VTOKEN_DIR/addr" \
        >"$VTOKEN_DIR/out" 2>&1 </dev/null &
    VTOKEN_PID=$!
    local i
    for i in $(seq 1 100); do
        if [ -s "$VTOKEN_DIR/addr" ]; then
            VTOKEN_ADDR=$(cat "$VTOKEN_DIR/addr")
            export VTOKEN_ADDR
            return 0
        fi
        kill -0 "$VTOKEN_PID" 2>/dev/null || break
        sleep 0.1
    done
    vtoken_stop
    return 1
}

vtoken_stop() {
    if [ -n "$VTOKEN_PID" ]; then
        kill "$VTOKEN_PID" 2>/dev/null || true
        wait "$VTOKEN_PID" 2>/dev/null || true
        VTOKEN_PID=
    fi
    if [ -n "$VTOKEN_DIR" ]; then
        rm -rf "$VTOKEN_DIR"
        VTOKEN_DIR=
    fi
    unset VTOKEN_ADDR
}
