# Sourced by the scripts that run Windows programs: our own Wine prefix
# (made once by setup.sh), a persistent wineserver and a virtual display.
II_CACHE=${II_CACHE:-/var/cache/ii-middleware}
# II_WINEPREFIX names a copy of the prefix for a run that must not share
# named objects and the registry with another run on the same machine.
export WINEPREFIX="${II_WINEPREFIX:-$II_CACHE/wineprefix}"
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="

ii_wine_start() {
    # A persistent server saves start-up per program; it ends by itself
    # 30 s after the last program, so nothing outlives the run for long.
    wineserver -p30 </dev/null >/dev/null 2>&1 || true
    if [ -z "${II_XVFB_PID:-}" ] && command -v Xvfb >/dev/null; then
        # The server picks a free display itself and writes its number
        # once it takes connections: no race with another run for a number.
        local fifo n=
        fifo=$(mktemp -u /tmp/ii-xvfb.XXXXXX)
        mkfifo "$fifo"
        Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
        II_XVFB_PID=$!
        read -r n <"$fifo" || true
        rm -f "$fifo"
        if [ -n "$n" ]; then
            export DISPLAY=":$n"
        else
            II_XVFB_PID=
        fi
    fi
}

ii_wine_stop() {
    if [ -n "${II_XVFB_PID:-}" ]; then
        kill "$II_XVFB_PID" 2>/dev/null || true
        wait "$II_XVFB_PID" 2>/dev/null || true
        II_XVFB_PID=
    fi
}

# The loader for a build: 64-bit programs go straight to wine64, so that
# no 32-bit loader (emulated where the kernel runs no 32-bit code) is
# started only to hand them over.
ii_wine_loader() {
    case "$1" in
        *x64) echo /usr/lib/wine/wine64 ;;
        *) echo /usr/lib/wine/wine ;;
    esac
}
