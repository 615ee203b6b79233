#!/usr/bin/env bash
# Builds qemu's i386 user-mode emulator (static, that target alone) from the
# distribution's qemu source package with our patches in scripts/qemu/, and
# caches it in $II_CACHE/qemu-i386-<version>-<patch hash>/qemu-i386 (with a
# link qemu-i386 to it). Set-up registers it for i386 programs where the
# kernel runs no 32-bit code. A cached build of a version the archive lists,
# with the same patches, is reused at once. Prints the emulator's path.
set -euo pipefail

II_CACHE=${II_CACHE:-/var/cache/ii-middleware}
here=$(cd "$(dirname "$0")" && pwd)
log() { printf '[qemu-i386] %s\n' "$*" >&2; }

patches=("$here"/qemu/*.patch)
phash=$(cat "${patches[@]}" | sha256sum | cut -c1-12)
versions=$(apt-cache showsrc qemu 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u -r -V)
# Folder names without the epoch's colon (qemu's configure refuses one).
folder() { printf '%s' "${1//:/_}"; }
for v in $versions; do
    if [ -f "$II_CACHE/qemu-i386-$(folder "$v")-$phash/.done" ]; then
        ln -sfn "$II_CACHE/qemu-i386-$(folder "$v")-$phash" "$II_CACHE/qemu-i386"
        echo "$II_CACHE/qemu-i386-$(folder "$v")-$phash/qemu-i386"
        exit 0
    fi
done

# Newest version whose source fetches completely.
srcroot="$II_CACHE/qemu-src"
mkdir -p "$srcroot"
ver=""
for v in $versions; do
    if [ -d "$srcroot/$(folder "$v")/src" ]; then
        ver=$v
        break
    fi
    log "fetching qemu source $v"
    tmp="$srcroot/$(folder "$v").tmp"
    rm -rf "$tmp"
    mkdir -p "$tmp"
    if (cd "$tmp" && apt-get source -qq --download-only "qemu=$v" >/dev/null 2>&1); then
        (cd "$tmp" && dpkg-source -x ./*.dsc src >/dev/null 2>&1 && rm -f ./*.tar.* ./*.dsc)
        mv "$tmp" "$srcroot/$(folder "$v")"
        ver=$v
        break
    fi
    rm -rf "$tmp"
done
if [ -z "$ver" ]; then
    log "no qemu source package could be fetched"
    exit 1
fi

dest="$II_CACHE/qemu-i386-$(folder "$ver")-$phash"
work="$II_CACHE/build-qemu-$(folder "$ver")"
buildlog="$dest.log"
log "building the i386 user-mode emulator from qemu $ver with ${#patches[@]} patches (log: $buildlog)"
rm -rf "$work" "$dest"
cp -a "$srcroot/$(folder "$ver")/src" "$work"
set +e
(
    set -e
    cd "$work"
    for p in "${patches[@]}"; do
        echo "applying $(basename "$p")"
        patch -p1 --no-backup-if-mismatch <"$p"
    done
    mkdir -p build
    cd build
    ../configure --static --disable-system --disable-tools --disable-docs --disable-werror \
        --without-default-features --target-list=i386-linux-user
    ninja -j"${JOBS:-$(nproc)}" qemu-i386
    mkdir -p "$dest"
    cp qemu-i386 "$dest/"
    strip "$dest/qemu-i386"
) >"$buildlog" 2>&1
rc=$?
set -e
if [ $rc -ne 0 ]; then
    tail -n 30 "$buildlog"
    log "the build failed; see $buildlog"
    exit 1
fi
rm -rf "$work"
touch "$dest/.done"
ln -sfn "$dest" "$II_CACHE/qemu-i386"
echo "$dest/qemu-i386"
