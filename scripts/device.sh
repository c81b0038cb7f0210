#!/bin/sh
# The virtual ARM device: a Debian armhf kernel under qemu-system-arm, with
# the page-counted flash driver of virtual_device/ and the target build's
# miscctl and zq_flash on the PATH.
set -eu

usage() {
    cat <<'EOF'
usage: scripts/device.sh [-f FLASH] [-t TABLE] [SCRIPT [ARG...]]

Boots the virtual ARM device.  With SCRIPT, runs it under sh on the device
with the ARGs and an empty standard input, prints its output (standard
output and error together) and exits with its status; without, gives a
shell on the console.  Either way the device is powered off at the end.
Bad input exits with 2 and starts nothing; a device that could not run
the script to its end, with 125.

  -f FLASH  the flash, one image file with each partition at its offset;
            kept and used again by later runs.  A missing FLASH is made as
            the default one is.  Without -f, a fresh flash is thrown away
            at the end.
  -t TABLE  the partitions, in /proc/mtd's own form (default
            demo/proc/mtd):
                dev:    size   erasesize  name
                mtd0: 00040000 00020000 "boot loader"
                mtd1: 00020000 00020000 "misc" ro
            numbered from mtd0 in order, sizes in hexadecimal and whole
            erase blocks, one erase size for all, no ')' in a name; "ro"
            after the name makes a partition read-only.  The partitions
            follow each other from byte 0 of the flash.
  -h        this text

A new flash is a sparse file of the table's size; when TABLE is
ROOT/proc/mtd, each ROOT/dev/mtdN image there is laid in at its
partition's offset (the demo's misc partition, by default).

On the device, /dev/mtdN count reads, writes, their results and seek
offsets in 512-byte pages; doc/page-device.md describes this page
contract and the faults that can be injected.
Faults are written to /sys/module/page_flash/parameters/faults.
page-flash-load PARTS reloads the driver with another partition list.
EOF
}


root=$(cd "$(dirname "$0")/.." && pwd)
me=device
# The device itself failed: the status is not the script's.
failure_status=125
# shellcheck source=/dev/null
. "$root/scripts/lib.sh"

# Bad input: nothing has been started.
bad() {
    die 2 "$@"
}
fail() {
    die "$failure_status" "$@"
}
readable_file() {
    [ -f "$1" ] && [ -r "$1" ]
}

# -------------------------------------------------------------- the options
# Sets flash and table; the caller shifts the options away ($OPTIND).
options() {
    flash=""
    table=$root/demo/proc/mtd
    while getopts :f:t:h opt; do
        case $opt in
        f) flash=$OPTARG ;;
        t) table=$OPTARG ;;
        h) usage; exit 0 ;;
        :) bad "-$OPTARG needs an argument (-h for help)" ;;
        *) bad "unknown option -$OPTARG (-h for help)" ;;
        esac
    done
}

# ---------------------------------------------------------------- the table
# The table and what it asks of the flash, checked in full before anything
# is started.  Sets total (the flash's size), erasesize, parts (the driver's
# partition list) and places (each partition's "OFFSET SIZE", one a line).
read_table() {
    readable_file "$table" || bad "no table $table"
    layout=$(LC_ALL=C awk -v who="$me" -v table="$table" -f "$root/scripts/mtd_table.awk" "$table") || exit 2
    {
        IFS= read -r total
        IFS= read -r erasesize
        IFS= read -r parts
        places=$(cat)
    } <<END
$layout
END
}

# A flash given is used as it is, and must hold the table.  A new one is
# made later; a table at ROOT/proc/mtd brings the images at ROOT/dev/mtdN,
# laid in at their offsets: images is "OFFSET IMAGE" a line.
check_flash() {
    images=""
    if [ -n "$flash" ] && [ -e "$flash" ]; then
        [ -f "$flash" ] || bad "$flash is not a file"
        [ -w "$flash" ] || bad "cannot write $flash"
        have=$(stat -c %s "$flash")
        [ "$have" -ge "$total" ] || bad "the table needs $total bytes of flash; $flash holds $have"
        return 0
    fi
    [ -z "$flash" ] || [ -d "$(dirname "$flash")" ] || bad "no folder for $flash"
    dir=$(cd "$(dirname "$table")" && pwd)
    [ "${dir##*/}" = proc ] && [ -d "$dir/../dev" ] || return 0
    dev=$(cd "$dir/../dev" && pwd)
    n=0
    while read -r offset size; do
        image=$dev/mtd$n
        if [ -f "$image" ]; then
            [ "$(stat -c %s "$image")" -le "$size" ] || bad "$image is larger than mtd$n"
            images="$images$offset $image
"
        fi
        n=$((n + 1))
    done <<END
$places
END
}

# ------------------------------------------------------- what it needs
# The target build's miscctl and zq_flash; the default build folder is
# built when they are missing, and then needs what the demo's build needs.
need_target() {
    if [ -x "$target/miscctl" ] && [ -x "$target/zq_flash" ]; then
        "$root/scripts/install_deps.sh" device
    elif [ "$target" != "$root/build-target" ]; then
        bad "no miscctl and zq_flash in $target"
    else
        "$root/scripts/install_deps.sh" device demo
        begin "building the ARM target executables first (cmake --preset target)"
        build_target
        ended "target built"
    fi
}

# The kernel: the current ABI of Debian's armmp kernel, unpacked with its
# headers (and busybox) once, then kept in the cache.  Sets abi and kernel.
need_kernel() {
    abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
          sed -n 's/.*Depends: linux-image-\(.*\):armhf$/\1/p' | head -n 1)
    [ -n "$abi" ] || fail "no linux-image-armmp:armhf in the package lists (is the armhf architecture added?)"
    kernel=$target/device/$abi
    [ -f "$kernel/.complete" ] && return 0
    begin "fetching the $abi kernel and its headers (once; about 60 MB)"
    rm -rf "$kernel"
    mkdir -p "$kernel/debs"
    version=${abi%-armmp}
    major_minor=$(echo "$version" | cut -d. -f1,2)
    (cd "$kernel/debs" && quietly apt-get download "linux-image-$abi:armhf" "linux-headers-$abi:armhf" \
        "linux-headers-$version-common" "linux-kbuild-$major_minor" busybox-static:armhf)
    for deb in "$kernel"/debs/*.deb; do
        dpkg-deb -x "$deb" "$kernel/root"
    done
    rm -rf "$kernel/debs"
    # The headers include their common half by its installed path.
    sed -i "s|^include /usr/src/|include $kernel/root/usr/src/|" "$kernel/root/usr/src/linux-headers-$abi/Makefile"
    touch "$kernel/.complete"
    ended "kernel unpacked in ${kernel#"$root"/}"
}

# The module, built against the kernel's headers, again when its source
# changed.  Sets module.
need_module() {
    module=$kernel/module
    mkdir -p "$module"
    for f in page_flash.c Kbuild; do
        cmp -s "$root/virtual_device/$f" "$module/$f" || cp "$root/virtual_device/$f" "$module/$f"
    done
    if [ -f "$module/page_flash.ko" ] &&
       [ -z "$(find "$module/page_flash.c" "$module/Kbuild" -newer "$module/page_flash.ko")" ]; then
        return 0
    fi
    begin "building the page_flash module"
    quietly make -C "$kernel/root/usr/src/linux-headers-$abi" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- \
        M="$module" modules
    ended "module built"
}

# ---------------------------------------------------------------- the flash
# A new flash: a sparse file of the table's size with the images laid in.
# Without -f it is thrown away at the end.
make_flash() {
    [ -n "$flash" ] || flash=$work/flash.img
    if ! [ -e "$flash" ]; then
        truncate -s "$total" "$flash"
        printf '%s' "$images" | while read -r offset image; do
            dd if="$image" of="$flash" bs=512 seek=$((offset / 512)) conv=notrunc,sparse status=none
        done
    fi
    # The disk that takes the script's exit status.
    truncate -s 512 "$work/status.img"
}

# ------------------------------------------------------------ the initramfs
# Guest shell quoting: each argument in single quotes.
quote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# busybox, the tools, the drivers, the table's partitions for the driver,
# and the script with its arguments ("$@").
make_initramfs() {
    ir=$work/initramfs
    mkdir -p "$ir/bin" "$ir/lib" "$ir/etc" "$ir/run" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/tmp"
    cp "$kernel/root/bin/busybox" "$ir/bin/"
    cp "$target/miscctl" "$target/zq_flash" "$root/virtual_device/page-flash-load" "$ir/bin/"
    [ ! -f "$target/flash_probe" ] || cp "$target/flash_probe" "$ir/bin/"
    cp "$root/scripts/mtd_table.awk" "$ir/lib/"
    cp "$root/virtual_device/init" "$ir/init"
    chmod 755 "$ir/init" "$ir/bin/page-flash-load"
    drivers=$kernel/root/lib/modules/$abi/kernel/drivers
    cp "$drivers/virtio/virtio_mmio.ko" "$drivers/block/virtio_blk.ko" "$ir/lib/"
    arm-linux-gnueabi-strip --strip-debug -o "$ir/lib/page_flash.ko" "$module/page_flash.ko"
    {
        echo "erasesize=$erasesize"
        echo "parts=$(quote "$parts")"
    } >"$ir/etc/page_flash"
    if [ -n "$script" ]; then
        cp "$script" "$ir/run/script"
        {
            printf 'set --'
            for arg in "$@"; do
                printf ' %s' "$(quote "$arg")"
            done
            echo
        } >"$ir/run/args"
    fi
    (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
}

# ------------------------------------------------------------------- the boot
# A disk of the guest's; qemu's option lists separate on commas, so a comma
# in the path is doubled.
disk() {
    printf 'file=%s,format=raw,if=none,id=%s' "$(printf '%s' "$1" | sed 's/,/,,/g')" "$2"
}

# Boots the device and exits with the script's status.
boot() {
    set -- qemu-system-arm -M virt -cpu cortex-a15 -m 256 -no-reboot -nic none \
        -kernel "$kernel/root/boot/vmlinuz-$abi" -initrd "$work/initrd.gz" \
        -append "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=0" \
        -drive "$(disk "$flash" flash)" -device virtio-blk-device,drive=flash,serial=flash \
        -drive "$(disk "$work/status.img" status)" -device virtio-blk-device,drive=status,serial=status
    if [ -n "$script" ]; then
        say "booting; running ${script##*/} on the device"
        "$@" -display none -monitor none -serial stdio </dev/null || fail "qemu-system-arm failed"
    else
        say "booting; leave the device's shell to power it off (Ctrl-A X stops it at once)"
        "$@" -nographic || fail "qemu-system-arm failed"
    fi
    rc=$(tr -dc 0-9 <"$work/status.img")
    [ -n "$rc" ] || fail "the device stopped before the script ended"
    exit "$rc"
}

# ------------------------------------------------------------------ the run
options "$@"
shift $((OPTIND - 1))
script=""
if [ $# -gt 0 ]; then
    script=$1
    shift
    readable_file "$script" || bad "no script $script"
fi
read_table
check_flash

target=${TOOLS_TARGET_DIR:-$root/build-target}
work=$(mktemp -d -t device.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
need_target
need_kernel
need_module

make_flash
make_initramfs "$@"
boot
