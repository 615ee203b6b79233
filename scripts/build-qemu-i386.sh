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
. "$here/debsrc.sh"
for v in $(ii_source_versions qemu); do
    if [ -f "$II_CACHE/qemu-i386-$(ii_folder "$v")-$phash/.done" ]; then
        ln -sfn "$II_CACHE/qemu-i386-$(ii_folder "$v")-$phash" "$II_CACHE/qemu-i386"
        echo "$II_CACHE/qemu-i386-$(ii_folder "$v")-$phash/qemu-i386"
        exit 0
    fi
done

srcroot="$II_CACHE/qemu-src"
ver=$(ii_fetch_source qemu "$srcroot") || { log "no qemu source package could be fetched"; exit 1; }

dest="$II_CACHE/qemu-i386-$(ii_folder "$ver")-$phash"
work="$II_CACHE/build-qemu-$(ii_folder "$ver")"
buildlog="$dest.log"
log "building the i386 user-mode emulator from qemu $ver with ${#patches[@]} patches (log: $buildlog)"
rm -rf "$work" "$dest"
cp -a "$srcroot/$(ii_folder "$ver")/src" "$work"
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
    # Only what the one target needs. Configure and meson run their checks
    # one compiler at a time, which is most of this build's time beside
    # set-up's other steps: no Objective-C compiler (an empty name spares the
    # probes of clang's warning flags), no container probe, and no debugging
    # information, which the stripped emulator would lose anyway.
    ../configure --static --disable-system --disable-tools --disable-docs --disable-werror \
        --without-default-features --target-list=i386-linux-user \
        --disable-debug-info --disable-containers --objcc=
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
