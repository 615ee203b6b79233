#!/usr/bin/env bash
# Shows what the patches mend: runs the 32-bit test_thread_data_wine.exe
# (a second thread suspends and resumes the main thread, which checks its
# thread id and TEB each time; every thread keeps its own data; an access
# fault caught by a frame handler is an access violation; a 32-bit and a
# 64-bit peer process read and write a block of the test's memory) <runs>
# times with <emulator> registered for i386 programs, and prints how many
# runs passed. Arguments after the count go to the test program (such as
# --gtest_filter=CrossProcess.*).
#
#   scripts/qemu/proof.sh <emulator> [runs [test arguments...]]
#                                               default: 100 runs
#
# For example the built one, $II_CACHE/qemu-i386/qemu-i386, against
# Debian's (`apt-get download qemu-user-static` and take
# usr/bin/qemu-i386-static out of it with dpkg-deb -x), or against ours
# with a guest base other than 0 (QEMU_GUEST_BASE=0x1000000 in the
# environment). The registration is the machine's: run nothing else 32-bit
# meanwhile. Set-up's choice is put back at the end. Needs the x86 build
# (scripts/build.sh x86); the 64-bit peer comes from the x64 build when it
# is there.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
emulator=$(readlink -f "${1:?usage: proof.sh <emulator> [runs]}")
runs=${2:-100}
shift $(($# > 1 ? 2 : 1))
. "$top/scripts/wine-env.sh"
. "$top/scripts/prefix-copy.sh"
. "$top/scripts/qemu/binfmt.sh"
exe="$top/build/x86/bin/test_thread_data_wine.exe"
[ -f "$exe" ] || { echo "no $exe (build x86 first)"; exit 2; }
[ -x "$emulator" ] || { echo "no emulator $emulator"; exit 2; }

before=$(ii_binfmt_interpreter)
mkdir -p "$II_CACHE/runs"
work=$(mktemp -d "$II_CACHE/runs/proof.XXXXXX") || exit 2
restore() {
    WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null
    if [ -n "$before" ]; then ii_binfmt_register "$before"; else ii_binfmt_unregister; fi
    rm -rf "$work"
}
trap restore EXIT
ii_binfmt_register "$emulator" && [ "$(ii_binfmt_interpreter)" = "$emulator" ] ||
    { echo "could not register $emulator"; exit 2; }
prefix_copy "$WINEPREFIX" "$work/prefix"
export WINEPREFIX="$work/prefix"
wineserver -p30 </dev/null >/dev/null 2>&1
if [ -d "$top/build/x64/bin" ]; then
    export II_PEER_DIR="Z:$(echo "$top/build/x64/bin" | tr / '\\')"
fi

passed=0
for i in $(seq 1 "$runs"); do
    timeout 60 /usr/lib/wine/wine "$exe" "$@" >"$work/run.log" 2>&1
    rc=$?
    if [ $rc -eq 0 ]; then
        passed=$((passed + 1))
    else
        [ $rc -eq 124 ] && echo "run $i: hung, stopped after 60 s" >>"$work/run.log"
        [ "$passed" -lt "$i" ] && [ ! -f "$work/first-failure.log" ] && cp "$work/run.log" "$work/first-failure.log"
    fi
done
echo "$emulator: $passed of $runs runs passed"
if [ -f "$work/first-failure.log" ]; then
    echo "first failed run:"
    grep -E 'RUN|FAILED|Failure|Expected|Which is|actual|answered|changed|exception|hung' "$work/first-failure.log" | head -n 20 | sed 's/^/  /'
fi
[ "$passed" -eq "$runs" ]
