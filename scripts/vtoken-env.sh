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
            vtoken_units_fixture "$1"
            return 0
        fi
        kill -0 "$VTOKEN_PID" 2>/dev/null || break
        sleep 0.1
    done
    vtoken_stop
    return 1
}

# A profile-C fixture whose certificates carry the unit "Units" (the token
# library may cache its PIN), with its CA: VTOKEN_FIXTURE_UNITS names the
# card directory (a host path, for the server's load), and
# VTOKEN_FIXTURE_UNITS_CA the CA certificate (DER). VTOKEN_FIXTURE_PLAIN is
# the same without the unit (no PIN cache) and with a serial of its own
# (tokens are told apart by serial and device id).
vtoken_units_fixture() {
    local fx="$1/bin/vtoken_fixture"
    [ -x "$fx" ] || return 0
    if "$fx" --out "$VTOKEN_DIR/fixture-units" --profile C --ou Units \
        --ca-out "$VTOKEN_DIR/fixture-units-ca.der" >/dev/null 2>&1; then
        export VTOKEN_FIXTURE_UNITS="$VTOKEN_DIR/fixture-units"
        export VTOKEN_FIXTURE_UNITS_CA="$VTOKEN_DIR/fixture-units-ca.der"
    fi
    if "$fx" --out "$VTOKEN_DIR/fixture-plain" --profile C --serial VT00000077 >/dev/null 2>&1; then
        export VTOKEN_FIXTURE_PLAIN="$VTOKEN_DIR/fixture-plain"
    fi
    # A second token for the tests that need two: containers VT2-RSA and
    # VT2-SM2, a serial of its own.
    if "$fx" --out "$VTOKEN_DIR/fixture-second" --profile C --serial VT00000088 --names VT2 >/dev/null 2>&1; then
        export VTOKEN_FIXTURE_SECOND="$VTOKEN_DIR/fixture-second"
    fi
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
    unset VTOKEN_ADDR VTOKEN_FIXTURE_UNITS VTOKEN_FIXTURE_UNITS_CA VTOKEN_FIXTURE_PLAIN VTOKEN_FIXTURE_SECOND
}
