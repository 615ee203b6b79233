#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine, as root.
# Idempotent: a second run finds everything in place and returns in seconds.
# Slow results (OpenSSL for mingw, the Wine prefix) live in $II_CACHE, outside
# the work tree, keyed by version.
set -euo pipefail

# "vm32" as argument: also what scripts/vm32.sh needs (qemu-system, busybox
# and a kernel that runs 32-bit code); `make test` needs none of it.
target=${1:-}
II_CACHE=${II_CACHE:-/var/cache/ii-middleware}
here=$(cd "$(dirname "$0")" && pwd)

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

packages=(
    build-essential cmake make pkg-config git ca-certificates
    g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
    wine wine64 wine32:i386
    xvfb xauth x11-utils fonts-wqy-microhei
    googletest libssl-dev openssl
    dpkg-dev
    clang libclang-rt-dev
    autoconf automake libtool
)

need_packages() {
    local p
    for p in "${packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            return 0
        fi
    done
    return 1
}

# deb-src lines derived from the machine's own deb822 sources, so that the
# OpenSSL source comes from the same mirror and is verified by apt.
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

apt_updated=1
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    log "enabling the i386 architecture"
    as_root dpkg --add-architecture i386
    apt_updated=0
fi
ensure_deb_src
if need_packages; then
    apt_updated=0
fi
if [ "$apt_updated" -eq 0 ] || ! apt-cache showsrc openssl >/dev/null 2>&1 || [ -z "$(apt-cache showsrc openssl 2>/dev/null)" ]; then
    log "apt-get update"
    as_root apt-get update -qq
fi
if need_packages; then
    log "installing packages"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
fi

mkdir -p "$II_CACHE"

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
ensure_i386_exec() {
    local mode=${II_X86_EMULATOR:-auto} current emulator p missing=()
    current=$(ii_binfmt_interpreter)
    if [ "$mode" != qemu ] && ii_kernel_runs_i386; then
        case "$current" in
        "$II_CACHE"/* | /usr/bin/qemu-i386-static)
            log "the kernel runs 32-bit programs: the emulator is no longer registered"
            ii_binfmt_unregister
            ;;
        esac
        return 0
    fi
    for p in ninja-build meson libglib2.0-dev python3; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing ${missing[*]} (to build the 32-bit emulator)"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    emulator=$(II_CACHE="$II_CACHE" bash "$here/build-qemu-i386.sh") || exit 1
    if [ "$current" != "$emulator" ]; then
        log "registering $emulator for 32-bit programs"
        ii_binfmt_register "$emulator" || { log "could not register the emulator"; exit 1; }
    fi
    /lib/ld-linux.so.2 --help >/dev/null 2>&1 || { log "cannot run 32-bit programs"; exit 1; }
}
ensure_i386_exec

# ---- OpenSSL libcrypto for both mingw targets ------------------------------
build_openssl() {
    local arch=$1 target=$2 prefix_cc=$3
    local ver=$4 srcdir=$5
    shift 5
    local dest="$II_CACHE/openssl-$ver-$arch"
    if [ -f "$dest/.done" ]; then
        return 0
    fi
    log "building OpenSSL $ver for $arch"
    local work="$II_CACHE/build-openssl-$ver-$arch"
    rm -rf "$work" "$dest"
    cp -a "$srcdir" "$work"
    (
        cd "$work"
        ./Configure "$target" no-shared no-tests no-engine no-module no-dso no-async "$@" \
            --cross-compile-prefix="$prefix_cc" --prefix="$dest" --libdir=lib
        make -j"$(nproc)" build_libs
        make install_dev
    ) >"$II_CACHE/openssl-$ver-$arch.log" 2>&1 || {
        tail -n 30 "$II_CACHE/openssl-$ver-$arch.log"
        log "OpenSSL build for $arch failed; see $II_CACHE/openssl-$ver-$arch.log"
        exit 1
    }
    rm -rf "$work"
    touch "$dest/.done"
}

openssl_versions() {
    apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u -r -V
}

ensure_openssl() {
    local ver=""
    local v
    # Newest version whose source fetches completely.
    local srcroot="$II_CACHE/openssl-src"
    mkdir -p "$srcroot"
    # A finished build of any version the archive still lists is reused.
    for v in $(openssl_versions); do
        if [ -f "$II_CACHE/openssl-$v-x86_64/.done" ] && [ -f "$II_CACHE/openssl-$v-i686/.done" ]; then
            ln -sfn "$II_CACHE/openssl-$v-x86_64" "$II_CACHE/openssl-x86_64"
            ln -sfn "$II_CACHE/openssl-$v-i686" "$II_CACHE/openssl-i686"
            return 0
        fi
    done
    for v in $(openssl_versions); do
        if [ -f "$II_CACHE/openssl-$v-x86_64/.done" ] && [ -f "$II_CACHE/openssl-$v-i686/.done" ]; then
            ver=$v
            break
        fi
        if [ -d "$srcroot/$v/src" ]; then
            ver=$v
            break
        fi
        log "fetching OpenSSL source $v"
        rm -rf "$srcroot/$v.tmp"
        mkdir -p "$srcroot/$v.tmp"
        if (cd "$srcroot/$v.tmp" && apt-get source -qq --download-only "openssl=$v" >/dev/null 2>&1); then
            (cd "$srcroot/$v.tmp" && dpkg-source -x ./*.dsc src >/dev/null)
            mv "$srcroot/$v.tmp" "$srcroot/$v"
            ver=$v
            break
        fi
        rm -rf "$srcroot/$v.tmp"
    done
    if [ -z "$ver" ]; then
        log "no OpenSSL source package could be fetched"
        exit 1
    fi
    local src="$srcroot/$ver/src"
    build_openssl x86_64 mingw64 x86_64-w64-mingw32- "$ver" "$src"
    # The Debian-patched assembler for i686 wants ELF relocations that PE
    # lacks; the C code is enough for an oracle and a checksum.
    build_openssl i686 mingw i686-w64-mingw32- "$ver" "$src" no-asm
    ln -sfn "$II_CACHE/openssl-$ver-x86_64" "$II_CACHE/openssl-x86_64"
    ln -sfn "$II_CACHE/openssl-$ver-i686" "$II_CACHE/openssl-i686"
}
ensure_openssl

# ---- OpenSC's pkcs11-tool for i686 mingw ------------------------------------
# A generic PKCS#11 client the 32-bit tests drive Quessar with; built from
# the distribution's opensc source against the OpenSSL above, cached by
# version (a cached build is reused at once).
# Not fatal: without it only the tests that drive Quessar with it are left
# out (they say so).
II_CACHE="$II_CACHE" bash "$here/build-pkcs11-tool.sh" ||
    echo "setup: pkcs11-tool was not built; the tests that use it print a note" >&2

# ---- Wine prefix ------------------------------------------------------------
ensure_wineprefix() {
    local wver
    wver=$(wine --version 2>/dev/null | tr -c 'A-Za-z0-9.\n-' '_')
    # Made after 32-bit programs can run, so that its 32-bit half is set up.
    local pfx="$II_CACHE/wineprefix-$wver-wow"
    if [ ! -f "$pfx/.done" ]; then
        log "creating the Wine prefix $pfx (a few minutes)"
        rm -rf "$pfx"
        WINEPREFIX="$pfx" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
            wineboot -i >/dev/null 2>&1
        WINEPREFIX="$pfx" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY= \
            wine 'C:\windows\syswow64\cmd.exe' /c exit >/dev/null 2>&1
        WINEPREFIX="$pfx" wineserver -w
        touch "$pfx/.done"
    fi
    # A prefix Wine made by itself at the link's place is not ours.
    if [ -e "$II_CACHE/wineprefix" ] && [ ! -L "$II_CACHE/wineprefix" ]; then
        rm -rf "$II_CACHE/wineprefix"
    fi
    ln -sfn "$pfx" "$II_CACHE/wineprefix"
}
ensure_wineprefix

# ---- Display settings of the prefix for the dialog tests --------------------
# Without a window manager (Xvfb), Wine waits two seconds for every managed
# window it hides; the dialogs' tests want none managed. "Tahoma" maps to a
# font without CJK glyphs here; linking it to WenQuanYi Micro Hei draws
# Chinese text in Tahoma as font linking does on Windows. Applied once per
# prefix (the marker names the settings' version).
ensure_prefix_display_settings() {
    local pfx w64=/usr/lib/wine/wine64
    pfx=$(readlink -f "$II_CACHE/wineprefix")
    [ -f "$pfx/.ii-display-v1" ] && return 0
    log "display settings of the Wine prefix"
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
ensure_prefix_display_settings

# ---- The virtual machine of scripts/vm32.sh (target vm32 only) ---------------
# Debian's kernel package, unpacked into $II_CACHE/vm32-kernel-<package>-<version>
# down to the kernel image and the modules the guest loads (virtio, 9p,
# overlay) with their dependencies, listed in load order in modules/order.
ensure_vm32() {
    local p missing=()
    for p in qemu-system-x86 busybox-static; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        log "installing ${missing[*]}"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    fi
    local pkg ver
    pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/ { print $2; exit }')
    [ -n "$pkg" ] || { log "no kernel package found for the VM"; exit 1; }
    ver=$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | awk '/^Version:/ { print $2; exit }')
    local dest="$II_CACHE/vm32-kernel-$pkg-$ver"
    if [ ! -f "$dest/.done" ]; then
        log "unpacking the VM's kernel $pkg $ver"
        local tmp
        tmp=$(mktemp -d "$II_CACHE/vm32-kernel.XXXXXX")
        (cd "$tmp" && apt-get download -qq "$pkg=$ver" >/dev/null 2>&1) || { rm -rf "$tmp"; log "could not fetch $pkg"; exit 1; }
        dpkg-deb -x "$tmp"/*.deb "$tmp/x"
        rm -rf "$dest"; mkdir -p "$dest/modules"
        cp "$tmp"/x/boot/vmlinuz-* "$tmp"/x/boot/config-* "$dest/"
        local mods="$tmp/x/lib/modules"
        # add_module <name>: its dependencies first, then itself.
        local order=()
        add_module() {
            local name=$1 ko dep
            case " ${order[*]} " in *" $name "*) return 0 ;; esac
            ko=$(find "$mods" -name "$name.ko" | head -n 1)
            [ -n "$ko" ] || { log "module $name is not in $pkg"; exit 1; }
            for dep in $(objcopy -O binary --only-section=.modinfo "$ko" /dev/stdout | tr '\0' '\n' |
                sed -n 's/^depends=//p' | tr ',' ' '); do
                add_module "$dep"
            done
            cp "$ko" "$dest/modules/"
            order+=("$name")
        }
        for p in virtio_pci 9pnet_virtio 9p overlay; do
            add_module "$p"
        done
        printf '%s\n' "${order[@]}" >"$dest/modules/order"
        rm -rf "$tmp"
        touch "$dest/.done"
    fi
    ln -sfn "$dest" "$II_CACHE/vm32-kernel"
}
if [ "$target" = vm32 ]; then ensure_vm32; fi

log "ready (cache: $II_CACHE)"
