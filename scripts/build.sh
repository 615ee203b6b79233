#!/usr/bin/env bash
# Configures and builds the named configurations into build/<name>:
#   native  Linux, AddressSanitizer and UBSan, tests of the pure code
#   x86     i686-w64-mingw32
#   x64     x86_64-w64-mingw32
#   bench   Linux, optimised, benchmarks
#   fuzz    Linux, clang, libFuzzer targets
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}

configure_and_build() {
    local name=$1; shift
    local dir="$top/build/$name"
    mkdir -p "$dir"
    echo "[build] $name"
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        if ! cmake -S "$top" -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
            cat "$dir/configure.log"
            exit 1
        fi
    fi
    if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
        grep -E 'error|Error' "$dir/build.log" | head -n 60
        echo "[build] $name failed; see $dir/build.log"
        exit 1
    fi
}

for cfg in "$@"; do
    case "$cfg" in
        native) configure_and_build native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DII_SANITIZE=ON ;;
        x86) configure_and_build x86 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-i686-w64-mingw32.cmake" ;;
        x64) configure_and_build x64 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-x86_64-w64-mingw32.cmake" ;;
        fuzz) configure_and_build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DII_FUZZ=ON ;;
        bench) configure_and_build bench -DCMAKE_BUILD_TYPE=Release -DII_BUILD_TESTS=OFF -DII_BUILD_BENCH=ON ;;
        *) echo "unknown configuration: $cfg" >&2; exit 2 ;;
    esac
done
