# Sourced by set-up and by the scripts that build from the distribution's
# source packages (OpenSSL, opensc, qemu).

# ii_source_versions <package>: the versions the archive lists, newest first.
ii_source_versions() {
    apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u -r -V
}

# ii_folder <version>: the version as a folder name, without the epoch's
# colon (qemu's configure refuses one).
ii_folder() {
    printf '%s' "${1//:/_}"
}

# ii_fetch_source <package> <root>: the newest listed version whose source
# fetches completely (a listed one may answer 404 on the mirror), unpacked
# into <root>/<folder>/src unless it is there already. Prints the version;
# fails when no version can be had.
ii_fetch_source() {
    local pkg=$1 root=$2 v dir
    mkdir -p "$root"
    for v in $(ii_source_versions "$pkg"); do
        dir="$root/$(ii_folder "$v")"
        if [ -d "$dir/src" ]; then
            echo "$v"
            return 0
        fi
        printf '[source] fetching %s %s\n' "$pkg" "$v" >&2
        rm -rf "$dir.tmp"
        mkdir -p "$dir.tmp"
        if (cd "$dir.tmp" && apt-get source -qq --download-only "$pkg=$v" >/dev/null 2>&1 &&
            dpkg-source -x ./*.dsc src >/dev/null 2>&1 && rm -f ./*.tar.* ./*.dsc); then
            mv "$dir.tmp" "$dir"
            echo "$v"
            return 0
        fi
        rm -rf "$dir.tmp"
    done
    return 1
}
