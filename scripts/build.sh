#!/usr/bin/env bash
# Configures and builds the named configurations into build/<name>:
#   native  Linux, AddressSanitizer and UBSan, tests of the pure code
#   x86     i686-w64-mingw32
#   x64     x86_64-w64-mingw32
#   bench   Linux, optimised, benchmarks
#   fuzz    Linux, clang, the libFuzzer targets (AddressSanitizer and UBSan)
# A configuration may name the targets to build, "<name>:<target>,<target>"
# (the demo builds only what it runs); without them everything is built.
# The options are the same either way, so a later full build of the folder
# only adds what is missing.
# Configurations named together build side by side, each with JOBS (all
# cores) jobs; each prints one line with its time.
# An existing build is configured again when its options have changed
# (they are kept in build/<name>/ii-options). Warnings are errors in every
# build, so that `make test`, `make demo` and CI give the compiler the same
# command lines and share one compiler cache; II_WERROR=0 turns that off
# for a quick look.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}

# configure_and_build <name> <targets, comma-separated or empty> <cmake options...>
configure_and_build() {
    local name=$1 targets=$2 t0=$SECONDS
    shift 2
    local dir="$top/build/$name"
    mkdir -p "$dir"
    local what=() label=$name
    if [ -n "$targets" ]; then
        what=(--target ${targets//,/ })
        label="$name (${targets//,/ })"
    fi
    local options="$*"
    if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/ii-options" 2>/dev/null)" != "$options" ]; then
        rm -f "$dir/ii-options"
        if ! cmake -S "$top" -B "$dir" "$@" >"$dir/configure.log" 2>&1; then
            { cat "$dir/configure.log"; echo "[build] $label: configuring failed"; } >&2
            exit 1
        fi
        printf '%s\n' "$options" >"$dir/ii-options"
    fi
    if ! cmake --build "$dir" -j"$jobs" "${what[@]}" >"$dir/build.log" 2>&1; then
        # One write, so that builds side by side do not mix their lines.
        local errors
        errors=$(grep -E 'error|Error' "$dir/build.log" | head -n 60 || true)
        printf '%s[build] %s failed; see %s\n' "${errors:+$errors
}" "$label" "$dir/build.log" >&2
        exit 1
    fi
    local t=$((SECONDS - t0))
    if [ $t -ge 60 ]; then
        echo "[build] $label: $((t / 60)) min $((t % 60)) s"
    else
        echo "[build] $label: $t s"
    fi
}

werror=ON
if [ "${II_WERROR:-1}" = 0 ]; then
    werror=OFF
fi

# Compilers run through ccache where it is installed (set-up installs it),
# its cache kept with set-up's other slow results: a fresh clone rebuilds
# what any clone on this machine built before in little time. Paths below
# the work tree reach the compiler relative to the build folder (base_dir)
# and the folder itself stays out of the hash, so that clones in other
# places share the cache.
launcher=()
if [ "${II_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
    export CCACHE_DIR="${CCACHE_DIR:-${II_CACHE:-/var/cache/ii-middleware}/ccache}"
    export CCACHE_BASEDIR="$top"
    export CCACHE_NOHASHDIR=1
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

for arg in "$@"; do
    case "${arg%%:*}" in
        native | x86 | x64 | bench | fuzz) ;;
        *) echo "unknown configuration: ${arg%%:*}" >&2; exit 2 ;;
    esac
done
pids=()
for arg in "$@"; do
    cfg=${arg%%:*}
    targets=
    [ "$cfg" != "$arg" ] && targets=${arg#*:}
    case "$cfg" in
        native) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DII_SANITIZE=ON -DII_WERROR=$werror) ;;
        x86) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-i686-w64-mingw32.cmake" -DII_WERROR=$werror) ;;
        x64) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-x86_64-w64-mingw32.cmake" -DII_WERROR=$werror) ;;
        bench) opts=(-DCMAKE_BUILD_TYPE=Release -DII_BUILD_TESTS=OFF -DII_BUILD_BENCH=ON -DII_WERROR=$werror) ;;
        fuzz) opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DII_FUZZ=ON
                    -DII_BUILD_TESTS=OFF -DII_WERROR=$werror) ;;
    esac
    # The fuzz targets are compiled without the cache: their coverage
    # ignore list reaches clang by an option whose file ccache does not
    # hash.
    [ "$cfg" = fuzz ] || opts+=("${launcher[@]}")
    configure_and_build "$cfg" "$targets" "${opts[@]}" &
    pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
    rc=0
    wait "$pid" || rc=$?
    [ $rc -eq 0 ] || failed=1
done
exit $failed
