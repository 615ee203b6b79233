#!/usr/bin/env bash
# Cross-builds OpenSC's generic PKCS#11 client, pkcs11-tool.exe, for i686
# mingw from the distribution's opensc source package, against the cached
# i686 OpenSSL, and caches it in $II_CACHE/pkcs11-tool-<version>/ (with a
# link pkcs11-tool-i686 to the newest). The tests drive Quessar with it.
# Skipped when a build of a version the archive lists is already cached.
# Needs autoconf, automake and libtool (setup.sh installs them) and deb-src.
set -euo pipefail

II_CACHE=${II_CACHE:-/var/cache/ii-middleware}
log() { printf '[pkcs11-tool] %s\n' "$*" >&2; }

ossl="$II_CACHE/openssl-i686"
if [ ! -f "$ossl/lib/libcrypto.a" ]; then
    log "no i686 OpenSSL in $ossl (run setup.sh first)"
    exit 1
fi

. "$(dirname "$0")/debsrc.sh"
for v in $(ii_source_versions opensc); do
    if [ -f "$II_CACHE/pkcs11-tool-$v/.done" ]; then
        ln -sfn "$II_CACHE/pkcs11-tool-$v" "$II_CACHE/pkcs11-tool-i686"
        exit 0
    fi
done

srcroot="$II_CACHE/opensc-src"
ver=$(ii_fetch_source opensc "$srcroot") || { log "no opensc source package could be fetched"; exit 1; }

dest="$II_CACHE/pkcs11-tool-$ver"
work="$II_CACHE/build-opensc-$ver"
buildlog="$II_CACHE/pkcs11-tool-$ver.log"
jobs=${JOBS:-$(nproc)}
log "building pkcs11-tool.exe from opensc $ver (log: $buildlog)"
rm -rf "$work" "$dest"
cp -a "$srcroot/$(ii_folder "$ver")/src" "$work"
(
    set -e
    cd "$work"
    # The release has no configure script of its own.
    [ -x configure ] || ./bootstrap
    mkdir -p build-i686
    cd build-i686
    ../configure --host=i686-w64-mingw32 CC=i686-w64-mingw32-gcc-posix \
        --disable-shared --enable-static --disable-readline --disable-zlib --disable-openpace \
        --disable-notify --disable-man --disable-doc --disable-cmocka --disable-strict --enable-openssl \
        OPENSSL_CFLAGS="-I$ossl/include" \
        OPENSSL_LIBS="$ossl/lib/libcrypto.a -lws2_32 -lcrypt32 -lbcrypt -luser32 -ladvapi32"
    for d in src/common src/scconf src/sm src/ui src/pkcs15init src/libopensc src/pkcs11; do
        make -j"$jobs" -C "$d"
    done
    make -j"$jobs" -C src/tools pkcs11-tool.exe
    mkdir -p "$dest"
    cp src/tools/pkcs11-tool.exe "$dest/"
    i686-w64-mingw32-strip "$dest/pkcs11-tool.exe"
) >"$buildlog" 2>&1 || {
    tail -n 30 "$buildlog"
    log "the build failed; see $buildlog"
    exit 1
}
rm -rf "$work"
touch "$dest/.done"
ln -sfn "$dest" "$II_CACHE/pkcs11-tool-i686"
log "pkcs11-tool.exe cached in $dest"
