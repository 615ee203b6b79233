#!/usr/bin/env bash
# Runs the 32-bit Windows test programs (build/x86) under 32-bit Wine in a
# small virtual machine whose kernel runs 32-bit code itself, for the
# machines whose kernel does not and where qemu's user-mode emulator stands
# in (see README, "32-bit"): the cases that print a note under that
# emulator run for real here.
#
# qemu-system boots Debian's kernel under software emulation with an
# initramfs of our own (busybox and the virtio and 9p modules). The guest
# sees this machine's root read-only over 9p, with an overlay in memory on
# top, so it runs the very programs, libraries and builds of the host, and
# a work folder of this run read-write, which holds the guest's Wine prefix
# (hard links into the cached one) and the results. In it the test runner
# runs as usual; it finds no emulator, so nothing is left out.
#
#   scripts/vm32.sh [<config>...]     default: x86
#   scripts/vm32.sh --run <command>   runs a shell command in the guest instead
#
# Environment: II_TEST_FILTER and II_TEST_TIMEOUT as for the runner;
# II_VM32_CPUS (default 2; also the runner's lanes), II_VM32_MEM (MiB,
# default 4096), II_VM32_TIMEOUT (seconds for the whole VM, default 5400),
# II_WINEPREFIX (the prefix the guest's copy is made from). Results go to
# build/vm32/: console.log (the VM's console), tests.out (the runner's
# output), test-logs/. Exits with the runner's status.
#
# Set-up: `bash scripts/setup.sh vm32` installs qemu-system-x86 and
# busybox-static and unpacks the kernel into $II_CACHE/vm32-kernel-<version>.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
II_CACHE=${II_CACHE:-/var/cache/ii-middleware}

# ---- inside the guest -------------------------------------------------------
# vm32.sh --guest <work folder>: run by the initramfs in the overlay root.
if [ "${1:-}" = "--guest" ]; then
    work=$2
    export HOME=/root
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    # shellcheck disable=SC1091
    . "$work/guest.env"
    out="$work/out"
    echo "vm32: $(uname -srm), $(nproc) CPUs, up $(cut -d' ' -f1 /proc/uptime) s"
    if /lib/ld-linux.so.2 --list /bin/true >/dev/null 2>&1 || /lib/ld-linux.so.2 /usr/lib/wine/wine --version >/dev/null 2>&1; then
        echo "vm32: 32-bit programs run natively ($(/usr/lib/wine/wine --version 2>&1))"
    else
        echo "vm32: this kernel runs no 32-bit programs"
    fi
    [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] && echo "vm32: an emulator is registered for 32-bit programs"
    cd "$top" || exit 1
    start=$(date +%s)
    if [ -n "${VM32_COMMAND:-}" ]; then
        bash -c "$VM32_COMMAND" 2>&1 | tee "$out/tests.out"
    else
        bash scripts/run-tests.sh "${VM32_CONFIGS[@]}" 2>&1 | tee "$out/tests.out"
    fi
    rc=${PIPESTATUS[0]}
    echo "vm32: the work took $(($(date +%s) - start)) s"
    rm -rf "$out/test-logs"
    cp -a build/test-logs "$out/test-logs" 2>/dev/null
    echo "$rc" >"$out/rc"
    sync
    exit "$rc"
fi

# ---- on the host -------------------------------------------------------------
log() { printf '[vm32] %s\n' "$*" >&2; }

command=
if [ "${1:-}" = "--run" ]; then
    command=$2
    shift 2
fi
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(x86)
cpus=${II_VM32_CPUS:-2}
mem=${II_VM32_MEM:-4096}
vm_timeout=${II_VM32_TIMEOUT:-5400}

kdir=$(readlink -f "$II_CACHE/vm32-kernel" 2>/dev/null)
if [ -z "$kdir" ] || [ ! -f "$kdir/.done" ] || ! command -v qemu-system-x86_64 >/dev/null ||
    ! command -v busybox >/dev/null; then
    log "not set up: run 'bash scripts/setup.sh vm32' (or 'make test32-vm')"
    exit 2
fi
[ -z "$command" ] && for c in "${configs[@]}"; do
    [ -f "$top/build/$c/tests.txt" ] || { log "build/$c is not built"; exit 2; }
done
kernel=$(echo "$kdir"/vmlinuz-*)

# The initramfs: busybox, the modules in load order and /init, made again
# when this script is newer than it.
initrd="$kdir/initrd.img"
if [ ! -f "$initrd" ] || [ "$0" -nt "$initrd" ]; then
    log "making the initramfs"
    ird=$(mktemp -d "$II_CACHE/vm32-initrd.XXXXXX")
    mkdir -p "$ird"/{bin,dev,proc,sys,mnt/lower,mnt/rw,newroot,lib/modules}
    cp "$(readlink -f "$(command -v busybox)")" "$ird/bin/busybox"
    cp "$kdir"/modules/*.ko "$kdir/modules/order" "$ird/lib/modules/"
    cat >"$ird/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /lib/modules/order); do
    insmod "/lib/modules/$m.ko" || echo "vm32: module $m did not load"
done
p9="trans=virtio,version=9p2000.L,msize=524288,cache=loose"
mount -t 9p -o "ro,$p9" hostroot /mnt/lower &&
    mount -t tmpfs -o mode=0755 tmpfs /mnt/rw &&
    mkdir -p /mnt/rw/upper /mnt/rw/work &&
    mount -t overlay overlay -o lowerdir=/mnt/lower,upperdir=/mnt/rw/upper,workdir=/mnt/rw/work /newroot &&
    mount -t proc proc /newroot/proc &&
    mount -t sysfs sys /newroot/sys &&
    mount -t devtmpfs dev /newroot/dev &&
    mkdir -p /newroot/dev/pts /newroot/dev/shm /newroot/vm32 &&
    mount -t devpts -o ptmxmode=0666 devpts /newroot/dev/pts &&
    mount -t tmpfs tmpfs /newroot/dev/shm &&
    mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp &&
    mount -t tmpfs -o mode=0755 tmpfs /newroot/run &&
    mount -t 9p -o "$p9" vm32work /newroot/vm32 &&
    ip link set lo up ||
    echo "vm32: the guest's root could not be made"
[ -f /newroot/vm32/run.sh ] && chroot /newroot /bin/sh /vm32/run.sh
sync
poweroff -f
EOF
    chmod 755 "$ird/init"
    (cd "$ird" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$initrd.tmp" &&
        mv "$initrd.tmp" "$initrd"
    rm -rf "$ird"
fi

# The run's work folder, beside the cached prefix so that the guest's
# prefix (and the runner's lane prefixes made from it) are hard links.
mkdir -p "$II_CACHE/runs"
work=$(mktemp -d "$II_CACHE/runs/vm32.XXXXXX")
cleanup() {
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/cache" "$work/out"
. "$top/scripts/prefix-copy.sh"
prefix_copy "${II_WINEPREFIX:-$II_CACHE/wineprefix}" "$work/cache/wineprefix"
[ -e "$II_CACHE/pkcs11-tool-i686" ] && ln -s "$(readlink -f "$II_CACHE/pkcs11-tool-i686")" "$work/cache/pkcs11-tool-i686"
{
    printf 'top=%q\n' "$top"
    printf 'export II_CACHE=/vm32/cache\n'
    printf 'export II_WINEPREFIX=/vm32/cache/wineprefix\n'
    printf 'export II_TEST_LANES=%q\n' "${II_TEST_LANES:-$cpus}"
    [ -n "${II_TEST_FILTER:-}" ] && printf 'export II_TEST_FILTER=%q\n' "$II_TEST_FILTER"
    [ -n "${II_TEST_TIMEOUT:-}" ] && printf 'export II_TEST_TIMEOUT=%q\n' "$II_TEST_TIMEOUT"
    [ -n "$command" ] && printf 'VM32_COMMAND=%q\n' "$command"
    printf 'VM32_CONFIGS=(%s)\n' "$(printf '%q ' "${configs[@]}")"
} >"$work/guest.env"
printf '#!/bin/sh\nexec /bin/bash %q --guest /vm32\n' "$top/scripts/vm32.sh" >"$work/run.sh"

results="$top/build/vm32"
rm -rf "$results"; mkdir -p "$results"
log "booting ($cpus CPUs, $mem MiB, software emulation); console in build/vm32/console.log"
start=$(date +%s)
# No SMAP: this qemu's software CPU makes the stack reads of an iretq in
# user mode (64-bit Wine returns from its system-call layer so) as the
# kernel, and with SMAP every such return faults.
timeout "$vm_timeout" qemu-system-x86_64 \
    -machine q35 -accel tcg,thread=multi -cpu max,-smap -smp "$cpus" -m "$mem" \
    -display none -monitor none -serial stdio -no-reboot \
    -kernel "$kernel" -initrd "$initrd" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1" \
    -fsdev local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap \
    -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
    -fsdev local,id=vm32work,path="$work",security_model=none,multidevs=remap \
    -device virtio-9p-pci,fsdev=vm32work,mount_tag=vm32work \
    </dev/null 2>&1 | tee "$results/console.log"
qrc=${PIPESTATUS[0]}
log "the VM ran $(($(date +%s) - start)) s"
cp -a "$work/out/." "$results/" 2>/dev/null
if [ "$qrc" -eq 124 ]; then
    log "the VM did not end within ${vm_timeout}s"
    exit 1
fi
if [ ! -f "$results/rc" ]; then
    log "the guest ended without a result (qemu exit $qrc)"
    exit 1
fi
rc=$(cat "$results/rc")
exit "$rc"
