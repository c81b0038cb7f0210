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
offsets in 512-byte pages.  Faults are injected by writing to
/sys/module/page_flash/parameters/faults, the calls of each kind counted
from 1 after the write, on all partitions together: read:K=N, write:K=N
(the Kth read or write returns N pages and moves at most N), read:K=fail,
write:K=fail (EIO), seek:K=fail (EINVAL), open-ro:K=fail, open-wo:K=fail,
open-rw:K=fail (EACCES); an empty write clears them.
page-flash-load PARTS reloads the driver with another partition list.
EOF
}

here=$(cd "$(dirname "$0")/.." && pwd)
. "$here/scripts/since.sh"

say() {
    echo "device: $*" >&2
}

die() {
    echo "device: $*" >&2
    exit 2
}

# The device itself failed: the status is not the script's.
fail() {
    echo "device: $*" >&2
    exit 125
}

flash=""
table=$here/demo/proc/mtd
while getopts :f:t:h opt; do
    case $opt in
    f) flash=$OPTARG ;;
    t) table=$OPTARG ;;
    h) usage; exit 0 ;;
    :) die "-$OPTARG needs an argument (-h for help)" ;;
    *) die "unknown option -$OPTARG (-h for help)" ;;
    esac
done
shift $((OPTIND - 1))
script=""
if [ $# -gt 0 ]; then
    script=$1
    shift
    [ -f "$script" ] && [ -r "$script" ] || die "no script $script"
fi

# ---------------------------------------------------------------- the table
# Checked in full before anything is started.  The result is the flash's
# size, the erase size, the driver's partition list and the partitions'
# "OFFSET SIZE" pairs, one a line.
[ -f "$table" ] && [ -r "$table" ] || die "no table $table"
layout=$(LC_ALL=C awk -v table="$table" '
    function hex(text,    i, v) {
        v = 0
        for (i = 1; i <= length(text); i++)
            v = v * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
        return v
    }
    function bad(what) {
        printf "device: %s line %d: %s\n", table, NR, what > "/dev/stderr"
        failed = 1
        exit 1
    }
    NR == 1 && /^dev:/ { next }
    /^[ \t]*$/ { next }
    {
        if (!match($0, /^mtd[0-9]+: [0-9a-fA-F]+ [0-9a-fA-F]+ "[^"]+"( ro)?$/))
            bad("not mtdN: SIZE ERASESIZE \"NAME\" [ro]")
        split($0, w, " ")
        if (substr(w[1], 4) + 0 != count)
            bad("mtd" count " expected: the partitions are numbered from mtd0 in order")
        size = hex(w[2])
        erase = hex(w[3])
        name = $0
        sub(/^[^"]*"/, "", name)
        sub(/"( ro)?$/, "", name)
        if (index(name, ")"))
            bad("a name holds no )")
        if (erase == 0 || erase % 512)
            bad("the erase size is not a whole number of 512-byte pages")
        if (count && erase != first_erase)
            bad("the erase size differs from the first partition'\''s")
        if (size == 0 || size % erase)
            bad("the size is not a whole number of erase blocks")
        if (!count)
            first_erase = erase
        parts = parts (count ? "," : "") "0x" w[2] "(" name ")" ($0 ~ / ro$/ ? "ro" : "")
        places = places sprintf("%.0f %.0f\n", total, size)
        total += size
        count++
    }
    END {
        if (failed)
            exit 1
        if (!count) {
            printf "device: %s: no partitions\n", table > "/dev/stderr"
            exit 1
        }
        printf "%.0f\n%.0f\n%s\n%s", total, first_erase, parts, places
    }' "$table") || exit 2
total=$(echo "$layout" | sed -n 1p)
erasesize=$(echo "$layout" | sed -n 2p)
parts=$(echo "$layout" | sed -n 3p)
places=$(echo "$layout" | sed -n '4,$p')

if [ -n "$flash" ] && [ -e "$flash" ]; then
    [ -f "$flash" ] || die "$flash is not a file"
    [ -w "$flash" ] || die "cannot write $flash"
    have=$(stat -c %s "$flash")
    [ "$have" -ge "$total" ] || die "the table needs $total bytes of flash; $flash holds $have"
else
    [ -z "$flash" ] || [ -d "$(dirname "$flash")" ] || die "no folder for $flash"
    # A new flash: a table at ROOT/proc/mtd brings the images at
    # ROOT/dev/mtdN, laid in at their offsets ("OFFSET IMAGE" a line).
    images=""
    dir=$(cd "$(dirname "$table")" && pwd)
    if [ "${dir##*/}" = proc ] && [ -d "$dir/../dev" ]; then
        dev=$(cd "$dir/../dev" && pwd)
        n=0
        while read -r offset size; do
            image=$dev/mtd$n
            if [ -f "$image" ]; then
                [ "$(stat -c %s "$image")" -le "$size" ] || die "$image is larger than mtd$n"
                images="$images$offset $image
"
            fi
            n=$((n + 1))
        done <<EOF
$places
EOF
    fi
fi

# --------------------------------------------------------- what it needs
target=${TOOLS_TARGET_DIR:-$here/build-target}
cache=$target/device
log=$(mktemp -t device-log.XXXXXX)
work=$(mktemp -d -t device.XXXXXX)
trap 'rm -rf "$work" "$log"' EXIT INT TERM

# Runs a command with its output in the log, shown only when it fails; a
# long one says every 10 seconds how long it has taken.
quietly() {
    with_progress working "$log" "$@" || { cat "$log" >&2; fail "failed: $*"; }
}
working() {
    say "... ($(since "$start"))"
}

if [ -x "$target/miscctl" ] && [ -x "$target/zq_flash" ]; then
    "$here/scripts/install_deps.sh" device
elif [ "$target" != "$here/build-target" ]; then
    die "no miscctl and zq_flash in $target"
else
    # The target build needs what the demo's needs.
    "$here/scripts/install_deps.sh" device demo
    say "building the ARM target executables first (cmake --preset target)"
    [ -f "$target/sysroot/.complete" ] || sh "$here/target/prepare_sysroot.sh" "$target"
    start=$(date +%s)
    (cd "$here" && quietly cmake --preset target && quietly cmake --build --preset target -j 2)
    say "target built ($(since "$start"))"
fi

# The kernel: the current ABI of Debian's armmp kernel, unpacked with its
# headers and the module built against them once, then kept in the cache.
abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null | sed -n 's/.*Depends: linux-image-\(.*\):armhf$/\1/p' | head -n 1)
[ -n "$abi" ] || fail "no linux-image-armmp:armhf in the package lists (is the armhf architecture added?)"
kernel=$cache/$abi
if ! [ -f "$kernel/.complete" ]; then
    start=$(date +%s)
    say "fetching the $abi kernel and its headers (once; about 60 MB)"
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
    say "kernel unpacked in ${kernel#"$here"/} ($(since "$start"))"
fi

# The module, rebuilt when its source changed.
module=$kernel/module
mkdir -p "$module"
for f in page_flash.c Kbuild; do
    cmp -s "$here/virtual_device/$f" "$module/$f" || cp "$here/virtual_device/$f" "$module/$f"
done
if ! [ -f "$module/page_flash.ko" ] || [ "$module/page_flash.c" -nt "$module/page_flash.ko" ] ||
   [ "$module/Kbuild" -nt "$module/page_flash.ko" ]; then
    start=$(date +%s)
    say "building the page_flash module"
    quietly make -C "$kernel/root/usr/src/linux-headers-$abi" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- \
        M="$module" modules
    say "module built ($(since "$start"))"
fi

# ---------------------------------------------------------------- the flash
if [ -z "$flash" ]; then
    flash=$work/flash.img
fi
if ! [ -e "$flash" ]; then
    truncate -s "$total" "$flash"
    printf '%s' "$images" | while read -r offset image; do
        dd if="$image" of="$flash" bs=512 seek=$((offset / 512)) conv=notrunc,sparse status=none
    done
fi
truncate -s 512 "$work/status.img"

# ------------------------------------------------------------ the initramfs
# Guest shell quoting: each argument in single quotes.
quote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

ir=$work/initramfs
mkdir -p "$ir/bin" "$ir/lib" "$ir/etc" "$ir/run" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/tmp"
cp "$kernel/root/bin/busybox" "$ir/bin/"
cp "$target/miscctl" "$target/zq_flash" "$here/virtual_device/page-flash-load" "$ir/bin/"
[ ! -x "$target/flash_probe" ] || cp "$target/flash_probe" "$ir/bin/"
cp "$here/virtual_device/init" "$ir/init"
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

# ------------------------------------------------------------------- boot
# A disk of the guest's; qemu's option lists separate on commas, so a comma
# in the path is doubled.
disk() {
    printf 'file=%s,format=raw,if=none,id=%s' "$(printf '%s' "$1" | sed 's/,/,,/g')" "$2"
}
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
