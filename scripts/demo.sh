#!/usr/bin/env bash
# The main job, as far as it is built: a provider-side process of each
# bitness writes log records through the library's log client, and the log
# server receives and prints them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/wine-env.sh"

out=$(mktemp /tmp/ii-demo-XXXXXX)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    ii_wine_stop
    rm -f "$out"
}
trap cleanup EXIT
ii_wine_start

echo "== starting the log server (x64)"
"$(ii_wine_loader x64)" "$top/build/x64/bin/logserver.exe" >"$out" 2>&1 &
server_pid=$!
for _ in $(seq 1 600); do
    grep -q 'listening' "$out" 2>/dev/null && break
    sleep 0.1
done

for arch in x64 x86; do
    echo "== a $arch provider-side process writes 5 records"
    (cd "$top/build/$arch/bin" && "$(ii_wine_loader "$arch")" ./logclient.exe 5)
done

# The clients return once their records were delivered.
sleep 0.5
echo "== records received by the log server"
grep -v '^logserver:' "$out" | sed -E 's/ (ft|qpc|recv|len)=[0-9]+//g'
n=$(grep -c '^batch=' "$out" || true)
echo "== $n records arrived at the log server"
[ "$n" -ge 16 ]
