#!/usr/bin/env bash
# Configures and builds the named configurations into build/<name>:
#   native  Linux, AddressSanitizer and UBSan, tests of the pure code
#   x86     i686-w64-mingw32
#   x64     x86_64-w64-mingw32
#   bench   Linux, optimised, benchmarks
# An existing build is configured again when its options have changed
# (they are kept in build/<name>/ii-options). Warnings are errors when
# II_WERROR=1 or CI=true.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}

configure_and_build() {
    local name=$1; shift
    local dir="$top/build/$name"
    mkdir -p "$dir"
    echo "[build] $name"
    local options="$*"
    if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/ii-options" 2>/dev/null)" != "$options" ]; then
        rm -f "$dir/ii-options"
        if ! cmake -S "$top" -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
            cat "$dir/configure.log"
            exit 1
        fi
        printf '%s\n' "$options" >"$dir/ii-options"
    fi
    if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
        grep -E 'error|Error' "$dir/build.log" | head -n 60
        echo "[build] $name failed; see $dir/build.log"
        exit 1
    fi
}

werror=OFF
if [ "${II_WERROR:-0}" = 1 ] || [ "${CI:-}" = true ]; then
    werror=ON
fi

for cfg in "$@"; do
    case "$cfg" in
        native) configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DII_SANITIZE=ON -DII_WERROR=$werror ;;
        x86) configure_and_build x86 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-i686-w64-mingw32.cmake" -DII_WERROR=$werror ;;
        x64) configure_and_build x64 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-x86_64-w64-mingw32.cmake" -DII_WERROR=$werror ;;
        bench) configure_and_build bench -DCMAKE_BUILD_TYPE=Release -DII_BUILD_TESTS=OFF -DII_BUILD_BENCH=ON -DII_WERROR=$werror ;;
        *) echo "unknown configuration: $cfg" >&2; exit 2 ;;
    esac
done
