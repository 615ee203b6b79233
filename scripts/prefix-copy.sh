# Sourced by scripts/run-tests.sh and scripts/qemu/proof.sh.
# prefix_copy <prefix> <dir>: a Wine prefix in <dir> that shares the large,
# read-only Windows folder of <prefix> by hard links (a full copy where
# links cannot be made) and has its own registry, users folder and
# therefore its own wineserver.
prefix_copy() {
    local src dst=$2 entry
    src=$(readlink -f "$1")
    rm -rf "$dst"; mkdir -p "$dst/drive_c"
    cp -a "$src"/*.reg "$src/.update-timestamp" "$dst/" 2>/dev/null
    cp -a "$src/dosdevices" "$dst/"
    for entry in "$src"/drive_c/*; do
        if [ "$(basename "$entry")" = users ]; then
            cp -a "$entry" "$dst/drive_c/"
        else
            cp -al "$entry" "$dst/drive_c/" 2>/dev/null || cp -a "$entry" "$dst/drive_c/"
        fi
    done
}
