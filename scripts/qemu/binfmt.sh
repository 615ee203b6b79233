# Sourced by set-up and scripts/qemu/proof.sh: the binfmt_misc entry
# "qemu-i386" that runs i386 ELF programs through a user-mode emulator.
# binfmt_misc is asked before the kernel's own ELF loader, so the entry
# applies even where the kernel runs 32-bit code itself. The flag F opens
# the emulator when the entry is made, so that it also runs in other mount
# namespaces.
ii_binfmt_entry=/proc/sys/fs/binfmt_misc/qemu-i386

# ii_binfmt_interpreter: the emulator the entry names, or nothing.
ii_binfmt_interpreter() {
    [ -e "$ii_binfmt_entry" ] && sed -n 's/^interpreter //p' "$ii_binfmt_entry"
    return 0
}

ii_binfmt_unregister() {
    [ -e "$ii_binfmt_entry" ] && echo -1 >"$ii_binfmt_entry"
    return 0
}

# ii_binfmt_register <emulator>
ii_binfmt_register() {
    if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || return 1
    fi
    ii_binfmt_unregister
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$1"':F' \
        >/proc/sys/fs/binfmt_misc/register
}

# ii_kernel_runs_i386: true when the kernel itself runs 32-bit programs
# (the entry, if any, is put aside for the look).
ii_kernel_runs_i386() {
    local was_enabled=0 rc
    if [ -e "$ii_binfmt_entry" ] && grep -q '^enabled' "$ii_binfmt_entry"; then
        was_enabled=1
        echo 0 >"$ii_binfmt_entry"
    fi
    /lib/ld-linux.so.2 --help >/dev/null 2>&1
    rc=$?
    [ $was_enabled -eq 1 ] && echo 1 >"$ii_binfmt_entry"
    return $rc
}
