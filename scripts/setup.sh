#!/usr/bin/env bash
# Installs what the demo, the build and the tests need on a Debian 12
# machine, as root:
#
#   scripts/setup.sh demo   what `make demo` needs: compilers, Wine, CMake,
#                           GoogleTest, the Wine prefix (and the 32-bit
#                           emulator where the kernel runs no 32-bit code),
#                           OpenSSL for both mingw targets
#   scripts/setup.sh test   all of that, and what only tests and fuzzing
#                           need: OpenSC's pkcs11-tool, clang (the default)
#
# Idempotent: a second run finds everything in place and returns in seconds.
# Slow results (the emulator, OpenSSL for mingw, pkcs11-tool, the Wine
# prefix) live in $II_CACHE, outside the work tree, keyed by version. The
# slow steps that do not wait for one another run side by side; each prints
# one line with its time, and its output goes to $II_CACHE/setup-logs/.
set -euo pipefail

II_CACHE=${II_CACHE:-/var/cache/ii-middleware}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/debsrc.sh"

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# "1 min 12 s" for a number of seconds.
duration() {
    if [ "$1" -ge 60 ]; then
        printf '%d min %d s' $(($1 / 60)) $(($1 % 60))
    else
        printf '%d s' "$1"
    fi
}

demo_packages=(
    build-essential cmake make pkg-config git ca-certificates ccache
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix mingw-w64-tools libwine-dev
    wine wine64 wine32:i386
    xvfb xauth x11-utils fonts-wqy-microhei
    googletest libssl-dev openssl
    dpkg-dev
)
# pkcs11-tool's build (autotools) and `make fuzz` (clang).
test_packages=(
    clang libclang-rt-dev
    autoconf automake libtool
    locales
)
emulator_packages=(ninja-build meson libglib2.0-dev python3)

# missing_packages <package...>: prints those not installed.
missing_packages() {
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            echo "$p"
        fi
    done
    return 0
}

install_packages() {
    [ $# -gt 0 ] || return 0
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# deb-src lines derived from the machine's own deb822 sources, so that the
# sources we build come from the same mirror and are verified by apt.
ensure_deb_src() {
    local out=/etc/apt/sources.list.d/ii-deb-src.sources
    [ -f "$out" ] && return 0
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        [ "$f" = "$out" ] && continue
        grep -q 'debian.org' "$f" || continue
        sed -e 's/^Types:.*/Types: deb-src/' "$f"
    done | as_root tee "$out" >/dev/null
    if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
        grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | as_root tee /etc/apt/sources.list.d/ii-deb-src.list >/dev/null
    fi
    apt_updated=0
}

# ---- 32-bit programs ---------------------------------------------------------
# Some kernels (such as the VMs our CI has run on) are built without 32-bit
# emulation, so the 32-bit Wine loader cannot start. There i386 ELF programs
# run through qemu's user-mode emulator, built here from the distribution's
# source with our patches (scripts/build-qemu-i386.sh, scripts/qemu/) and
# registered with binfmt_misc. II_X86_EMULATOR=qemu registers it even where
# the kernel runs 32-bit programs itself, to try that road on such a machine;
# the default (auto) leaves such a kernel alone and takes back an entry an
# earlier set-up made there.
. "$here/qemu/binfmt.sh"

# needs_emulator: true when 32-bit programs are to go through the emulator;
# otherwise takes back an entry of ours that a kernel running 32-bit
# programs itself no longer needs.
needs_emulator() {
    local current
    if [ "${II_X86_EMULATOR:-auto}" = qemu ]; then
        return 0
    fi
    if ii_kernel_runs_i386; then
        current=$(ii_binfmt_interpreter)
        case "$current" in
        "$II_CACHE"/* | /usr/bin/qemu-i386-static)
            log "the kernel runs 32-bit programs: the emulator is no longer registered"
            ii_binfmt_unregister
            ;;
        esac
        return 1
    fi
    return 0
}

step_emulator() {
    local emulator
    emulator=$(II_CACHE="$II_CACHE" bash "$here/build-qemu-i386.sh")
    if [ "$(ii_binfmt_interpreter)" != "$emulator" ]; then
        log "registering $emulator for 32-bit programs"
        ii_binfmt_register "$emulator" || { log "could not register the emulator"; exit 1; }
    fi
    /lib/ld-linux.so.2 --help >/dev/null 2>&1 || { log "cannot run 32-bit programs"; exit 1; }
}

# ---- OpenSSL libcrypto for both mingw targets ------------------------------
# ensure_openssl_source: sets openssl_ver to the version to build, fetching
# its source when it is not there yet, and leaves it empty when finished
# builds of a version the archive still lists are cached (and linked).
ensure_openssl_source() {
    local v srcroot="$II_CACHE/openssl-src"
    openssl_ver=""
    for v in $(ii_source_versions openssl); do
        if [ -f "$II_CACHE/openssl-$v-x86_64/.done" ] && [ -f "$II_CACHE/openssl-$v-i686/.done" ]; then
            ln -sfn "$II_CACHE/openssl-$v-x86_64" "$II_CACHE/openssl-x86_64"
            ln -sfn "$II_CACHE/openssl-$v-i686" "$II_CACHE/openssl-i686"
            return 0
        fi
    done
    openssl_ver=$(ii_fetch_source openssl "$srcroot") && return 0
    log "no OpenSSL source package could be fetched"
    exit 1
}

# step_openssl <arch> <version>: libcrypto for one mingw target.
step_openssl() {
    local arch=$1 ver=$2 target prefix_cc opts=()
    case "$arch" in
    x86_64) target=mingw64; prefix_cc=x86_64-w64-mingw32- ;;
    # The Debian-patched assembler for i686 wants ELF relocations that PE
    # lacks; the C code is enough for an oracle and a checksum.
    i686) target=mingw; prefix_cc=i686-w64-mingw32-; opts=(no-asm) ;;
    *) log "unknown OpenSSL target $arch"; exit 2 ;;
    esac
    local dest="$II_CACHE/openssl-$ver-$arch"
    if [ ! -f "$dest/.done" ]; then
        local work="$II_CACHE/build-openssl-$ver-$arch"
        rm -rf "$work" "$dest"
        cp -a "$II_CACHE/openssl-src/$(ii_folder "$ver")/src" "$work"
        cd "$work"
        ./Configure "$target" no-shared no-tests no-engine no-module no-dso no-async "${opts[@]}" \
            --cross-compile-prefix="$prefix_cc" --prefix="$dest" --libdir=lib
        # libcrypto alone, and its headers: nothing here links libssl or
        # runs OpenSSL's programs (make install_dev would build libssl).
        make -j"$(nproc)" build_generated
        make -j"$(nproc)" libcrypto.a
        mkdir -p "$dest/include/openssl" "$dest/lib"
        cp include/openssl/*.h "$dest/include/openssl/"
        cp libcrypto.a "$dest/lib/"
        cd /
        rm -rf "$work"
        touch "$dest/.done"
    fi
    ln -sfn "$dest" "$II_CACHE/openssl-$arch"
}

# ---- Wine prefix ------------------------------------------------------------
# Made after 32-bit programs can run, so that its 32-bit half is set up. The
# settings of wine-env.sh apply, and wineboot runs on the 64-bit loader, so
# that no emulated 32-bit one is started only to hand it over.
step_wineprefix() {
    . "$here/wine-env.sh"
    local wver
    wver=$(wine --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' '_')
    local pfx="$II_CACHE/wineprefix-$wver-wow"
    if [ ! -f "$pfx/.done" ]; then
        rm -rf "$pfx"
        WINEPREFIX="$pfx" DISPLAY= /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
        WINEPREFIX="$pfx" DISPLAY= wine 'C:\windows\syswow64\cmd.exe' /c exit >/dev/null 2>&1
        WINEPREFIX="$pfx" wineserver -w
        touch "$pfx/.done"
    fi
    # A prefix Wine made by itself at the link's place is not ours.
    if [ -e "$II_CACHE/wineprefix" ] && [ ! -L "$II_CACHE/wineprefix" ]; then
        rm -rf "$II_CACHE/wineprefix"
    fi
    ln -sfn "$pfx" "$II_CACHE/wineprefix"
    prefix_display_settings "$pfx"
    prefix_common_desktop "$pfx"
}

# reg.exe of the prefix's 64-bit loader, quiet and without the browser and
# .NET installers.
prefix_reg() {
    local pfx=$1
    shift
    WINEPREFIX="$pfx" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= /usr/lib/wine/wine64 reg "$@"
}

# The bank's tools (32-bit programs) keep their settings file in the parent
# folder of the common desktop folder, which they read from the 32-bit
# registry view; the tests expect it at C:\users\Public\QEVeBank. Wine
# registers "Common Desktop" as C:\users\Public\Desktop in both views; a
# prefix whose 32-bit view lacks it gets it written. Checked once per
# prefix (the marker).
prefix_common_desktop() {
    local pfx=$1 desktop='C:\users\Public\Desktop'
    local key='HKLM\Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders'
    [ -f "$pfx/.ii-common-desktop-v1" ] && return 0
    has_desktop() {
        prefix_reg "$pfx" query "$key" /v 'Common Desktop' /reg:32 2>/dev/null |
            grep -qiF "REG_SZ    $desktop"
    }
    if ! has_desktop; then
        log "the 32-bit registry view of the Wine prefix lacks \"Common Desktop\"; writing it"
        prefix_reg "$pfx" add "$key" /v 'Common Desktop' /t REG_SZ /d "$desktop" /f /reg:32 >/dev/null 2>&1
    fi
    if has_desktop; then
        WINEPREFIX="$pfx" wineserver -w
        touch "$pfx/.ii-common-desktop-v1"
    else
        WINEPREFIX="$pfx" wineserver -w
        log "could not set the common desktop folder of the Wine prefix"
        exit 1
    fi
}

# Display settings of the prefix for the dialog tests. Without a window
# manager (Xvfb), Wine waits two seconds for every managed window it hides;
# the dialogs' tests want none managed. "Tahoma" maps to a font without CJK
# glyphs here; linking it to WenQuanYi Micro Hei draws Chinese text in Tahoma
# as font linking does on Windows. Applied once per prefix (the marker names
# the settings' version).
prefix_display_settings() {
    local pfx=$1 w64=/usr/lib/wine/wine64
    [ -f "$pfx/.ii-display-v1" ] && return 0
    pfx_reg() {
        WINEPREFIX="$pfx" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= "$w64" reg "$@"
    }
    pfx_reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
    pfx_reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
        /v Tahoma /t REG_MULTI_SZ /d 'wqy-microhei.ttc,WenQuanYi Micro Hei' /f >/dev/null 2>&1
    if pfx_reg query 'HKCU\Software\Wine\X11 Driver' /v Managed 2>/dev/null | grep -q 'REG_SZ *N' &&
        pfx_reg query 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v Tahoma \
            2>/dev/null | grep -q 'WenQuanYi'; then
        WINEPREFIX="$pfx" wineserver -w
        touch "$pfx/.ii-display-v1"
    else
        WINEPREFIX="$pfx" wineserver -w
        log "could not set the display settings of the Wine prefix"
        exit 1
    fi
}

# ---- OpenSC's pkcs11-tool for i686 mingw ------------------------------------
# A generic PKCS#11 client the 32-bit tests drive Quessar with; built from
# the distribution's opensc source against the i686 OpenSSL, cached by
# version (a cached build is reused at once).
step_pkcs11_tool() {
    II_CACHE="$II_CACHE" bash "$here/build-pkcs11-tool.sh"
}

# A step run on its own: `setup.sh --step <name> [args]` (see run_step).
if [ "${1:-}" = --step ]; then
    name=$2
    shift 2
    "step_$name" "$@"
    exit 0
fi

# ---- Steps and their times ---------------------------------------------------
logs="$II_CACHE/setup-logs"

# run_step <label> <name> [args]: runs step_<name> in a process of its own
# (so that set -e holds in it whatever the caller does with its status),
# its output in $logs/<name>[-<arg>].log; prints the label with the time
# taken, or with the log's last lines when it fails. Returns its status.
run_step() {
    local label=$1 name=$2 t0=$SECONDS rc=0
    local file="$logs/$name${3:+-$3}.log"
    bash "$here/setup.sh" --step "${@:2}" </dev/null >"$file" 2>&1 || rc=$?
    if [ $rc -eq 0 ]; then
        log "$label: $(duration $((SECONDS - t0)))"
    else
        {
            tail -n 30 "$file" | sed 's/^/    | /'
            printf '[setup] %s: FAILED after %s (exit %d); see %s\n' \
                "$label" "$(duration $((SECONDS - t0)))" "$rc" "$file"
        } >&2
    fi
    return $rc
}

# A step run in the foreground, in this process.
timed() {
    local label=$1 t0=$SECONDS
    shift
    "$@"
    log "$label: $(duration $((SECONDS - t0)))"
}

parts=${1:-test}
case "$parts" in
demo | test) ;;
*) echo "usage: setup.sh [demo|test]" >&2; exit 2 ;;
esac

install_all_packages() {
    local wanted=("${demo_packages[@]}")
    [ "$parts" = demo ] || wanted+=("${test_packages[@]}")
    apt_updated=1
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        log "enabling the i386 architecture"
        as_root dpkg --add-architecture i386
        apt_updated=0
    fi
    ensure_deb_src
    local missing
    missing=$(missing_packages "${wanted[@]}")
    [ -n "$missing" ] && apt_updated=0
    if [ "$apt_updated" -eq 0 ] || [ -z "$(apt-cache showsrc openssl 2>/dev/null)" ]; then
        log "apt-get update"
        as_root apt-get update -qq
    fi
    if [ -n "$missing" ]; then
        log "installing $(echo "$missing" | wc -l) packages"
        # shellcheck disable=SC2086 # one package a word
        install_packages $missing
    fi
    # The emulator's build tools, once the 32-bit loader is there to try.
    if needs_emulator; then
        use_emulator=1
        # shellcheck disable=SC2086
        install_packages $(missing_packages "${emulator_packages[@]}")
    fi
}

# ---- Locales -----------------------------------------------------------------
# Wine takes the system language from the Unix locale: the language tests
# start programs with LC_ALL set to one of these, which Debian's image does
# not carry. localedef writes each into the locale archive; one already
# there is left alone.
test_locales=(zh_CN zh_TW zh_SG ja_JP en_US)
ensure_locales() {
    local have l
    have=$(locale -a 2>/dev/null | tr 'A-Z' 'a-z')
    for l in "${test_locales[@]}"; do
        echo "$have" | grep -qx "$(echo "$l" | tr 'A-Z' 'a-z').utf8" && continue
        as_root localedef -i "$l" -c -f UTF-8 "$l.UTF-8" || { log "locale $l.UTF-8 not made"; return 1; }
    done
}

mkdir -p "$II_CACHE" "$logs"
setup_t0=$SECONDS
use_emulator=0
timed "packages" install_all_packages
[ "$parts" = demo ] || timed "locales" ensure_locales

# Side by side: the emulator (where needed) and then the Wine prefix;
# OpenSSL for x86_64; OpenSSL for i686 and then, for tests, pkcs11-tool.
# The demo needs the mingw OpenSSL too: its second part runs the older
# tokens' provider in Quessar, which links it. The emulator's configure
# runs its checks one compiler at a time and the prefix's start one program
# after another, while OpenSSL's builds keep every core busy: those run at
# nice 10, so that the one-at-a-time chain never waits behind them and they
# take the cores it leaves idle.
chains="Wine prefix"
[ $use_emulator -eq 1 ] && chains="32-bit emulator, then $chains"
chains="$chains; OpenSSL x86_64; OpenSSL i686"
[ "$parts" != demo ] && chains="$chains, then pkcs11-tool"
log "side by side: $chains (logs in $logs)"
pids=()
# A failure here still lets the steps already started finish: none is left
# running behind set-up.
trap 'wait' EXIT
(
    if [ $use_emulator -eq 1 ]; then
        run_step "32-bit emulator" emulator || exit 1
    fi
    run_step "Wine prefix" wineprefix
) &
pids+=($!)
timed "OpenSSL source" ensure_openssl_source
if [ -n "$openssl_ver" ]; then
    (
        renice -n 10 -p "$BASHPID" >/dev/null || true
        run_step "OpenSSL x86_64" openssl x86_64 "$openssl_ver"
    ) &
    pids+=($!)
fi
(
    renice -n 10 -p "$BASHPID" >/dev/null || true
    if [ -n "$openssl_ver" ]; then
        run_step "OpenSSL i686" openssl i686 "$openssl_ver" || exit 1
    fi
    # Not fatal: without it only the tests that drive Quessar with it
    # are left out (they say so).
    if [ "$parts" != demo ]; then
        run_step "pkcs11-tool" pkcs11_tool ||
            log "pkcs11-tool was not built; the tests that use it print a note"
    fi
) &
pids+=($!)

failed=0
for pid in "${pids[@]}"; do
    rc=0
    wait "$pid" || rc=$?
    [ $rc -eq 0 ] || failed=1
done
if [ $failed -ne 0 ]; then
    log "set-up failed"
    exit 1
fi
log "ready in $(duration $((SECONDS - setup_t0))) (cache: $II_CACHE)"
