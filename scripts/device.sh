#!/bin/sh
# The virtual ARM device: a Debian armhf kernel under qemu-system-arm, with
# the page-counted flash driver of virtual_device/ and the target build's
# miscctl and zq_flash on the PATH.
set -eu

usage() {
    cat <<'EOF'
usage: scripts/device.sh [-f FLASH] [-t TABLE] [-d DIR] [-T SECONDS]
                         [SCRIPT [ARG...]]
       scripts/device.sh [-f FLASH] [-t TABLE] [-d DIR] [-T SECONDS]
                         -c CHECK [-o REPORT] SCRIPT [ARG...]
       scripts/device.sh [-f FLASH] [-t TABLE] [-d DIR] [-T SECONDS]
                         [-c CHECK] -k K|K-torn SCRIPT [ARG...]

Boots the virtual ARM device.  With SCRIPT, runs it under sh on the device
with the ARGs and an empty standard input, and exits with its status; its
standard output and error come out on device.sh's own, each byte for byte.
Without SCRIPT, gives a shell on the console, which "exit N" leaves with
status N and Ctrl-D with 0; when standard input is not a terminal, the
commands read from it are the script.  Either way the device is powered
off at the end.

Bad input exits with 2 and starts nothing; a device that could not run
the script to its end, with 125; the time limit, with 124.  SIGINT,
SIGTERM and SIGHUP power the device off and exit with 128 + the signal's
number (130, 143, 129); what reached the flash before stays there.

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
  -d DIR    shares the host's folder DIR with the device, read and write,
            at /host: a script can take its input there and leave files.
  -T SECONDS
            powers the device off when the script (or shell) still runs
            SECONDS after it began (the boot before it does not count).
  -c CHECK  the power cut sweep: runs SCRIPT once, its page writes
            recorded, then CHECK in every power cut state of them, as after
            a reboot, with CUT=K (the first K pages written) or CUT=K-torn
            (and page K+1 half written) in its environment; prints the runs
            of cut points with the same status and output, and exits 0
            when CHECK passed at all of them, 1 otherwise.  FLASH ends as
            SCRIPT left it (doc/power-cuts.md).
  -o REPORT with -c, one line a cut state: K, whole or torn, CHECK's
            status and the SHA-256 of its output, separated by tabs
  -k K|K-torn
            runs SCRIPT on a copy of FLASH, FLASH.cut-K (kept with -f),
            leaves the copy as cut point K left it, then runs CHECK there,
            or boots the copy with a shell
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
# shellcheck source=/dev/null
. "$root/scripts/power_cut.sh"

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
# Sets flash, table, share, limit, and check, report and keep (for
# power_cut.sh); the caller shifts the options away ($OPTIND).
options() {
    flash=""
    table=$root/demo/proc/mtd
    share=""
    limit=""
    check="" report="" keep=""
    # shellcheck disable=SC2034  # report: power_cut.sh's
    while getopts :f:t:d:T:c:o:k:h opt; do
        case $opt in
        f) flash=$OPTARG ;;
        t) table=$OPTARG ;;
        c) check=$OPTARG ;;
        o) report=$OPTARG ;;
        k) keep=$OPTARG ;;
        d) share=$OPTARG
           [ -d "$share" ] || bad "no folder $share to share"
           if ! [ -r "$share" ] || ! [ -w "$share" ] || ! [ -x "$share" ]; then
               bad "cannot read and write $share"
           fi ;;
        T) limit=$OPTARG
           case $limit in
           "" | *[!0-9]* | 0*) bad "-T takes whole seconds from 1, not $limit" ;;
           esac ;;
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
    for f in "$root"/virtual_device/module/*; do
        cmp -s "$f" "$module/${f##*/}" || cp "$f" "$module/"
    done
    if [ -f "$module/page_flash.ko" ] &&
       [ -z "$(find "$module" -maxdepth 1 \( -name '*.[ch]' -o -name Kbuild \) -newer "$module/page_flash.ko")" ]; then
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
    # The flash driver's scratch disk for its power cut log, sparse: the
    # pages' contents before the first write, and twice the flash's pages
    # written.
    truncate -s $((3 * total)) "$work/log.img"
}

# ------------------------------------------------------------ the initramfs
# Guest shell quoting: each argument in single quotes.
quote() {
    printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# busybox, the tools, the drivers (9p's too when a folder is shared), the
# table's partitions for the driver, and the script with its arguments
# ("$@").
make_initramfs() {
    ir=$work/initramfs
    mkdir -p "$ir/bin" "$ir/lib" "$ir/etc" "$ir/run" "$ir/proc" "$ir/sys" "$ir/dev" "$ir/tmp"
    cp "$kernel/root/bin/busybox" "$ir/bin/"
    cp "$target/miscctl" "$target/zq_flash" "$root/virtual_device/page-flash-load" "$ir/bin/"
    [ ! -f "$target/flash_probe" ] || cp "$target/flash_probe" "$ir/bin/"
    cp "$root/scripts/mtd_table.awk" "$ir/lib/"
    cp "$root/virtual_device/init" "$ir/init"
    chmod 755 "$ir/init" "$ir/bin/page-flash-load"
    modules=$kernel/root/lib/modules/$abi/kernel
    cp "$modules/drivers/virtio/virtio_mmio.ko" "$modules/drivers/block/virtio_blk.ko" \
        "$modules/drivers/char/virtio_console.ko" "$ir/lib/"
    if [ -n "$share" ]; then
        cp "$modules/fs/netfs/netfs.ko" "$modules/fs/fscache/fscache.ko" "$modules/net/9p/9pnet.ko" \
            "$modules/net/9p/9pnet_virtio.ko" "$modules/fs/9p/9p.ko" "$ir/lib/"
    fi
    arm-linux-gnueabi-strip --strip-debug -o "$ir/lib/page_flash.ko" "$module/page_flash.ko"
    {
        echo "erasesize=$erasesize"
        echo "parts=$(quote "$parts")"
    } >"$ir/etc/page_flash"
    echo "share=${share:+yes}" >"$ir/etc/device"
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
    power_cut_initramfs "$ir"
    (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
}

# ------------------------------------------------------------------- the boot
# qemu's option lists separate on commas, so a comma in a path is doubled.
commas() {
    printf '%s' "$1" | sed 's/,/,,/g'
}
# A disk of the guest's.
disk() {
    printf 'file=%s,format=raw,if=none,id=%s' "$(commas "$1")" "$2"
}
# The host's end of a channel to the guest, of qemu's character device
# BACKEND on the file PATH (for pipe, PATH.in and PATH.out); the guest's end
# is a virtio serial port of the same name.
chardev() {
    printf '%s,id=%s,path=%s' "$2" "$1" "$(commas "$3")"
}

# Starts qemu in the background; sets qemu (its pid) and followers.
#
# The control channel takes device.sh's line that asks the device to power
# off (from control.in, a FIFO that device.sh holds open on descriptor 3);
# the device writes "ready" to control.out once it listens.  In a script's
# run, its standard output and error, and the console, are files that tail
# follows onto device.sh's own streams: qemu writes a file at once, however
# slowly the caller reads, so what the device wrote is all there when it
# powers off, where a full pipe would have kept some of it back.
start_qemu() {
    mkfifo "$work/control.in"
    : >"$work/control.out"
    exec 3<>"$work/control.in"
    set -- qemu-system-arm -M virt -cpu cortex-a15 -m 256 -no-reboot -nic none \
        -kernel "$kernel/root/boot/vmlinuz-$abi" -initrd "$work/initrd.gz" \
        -append "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=0" \
        -drive "$(disk "$flash" flash)" -device virtio-blk-device,drive=flash,serial=flash \
        -drive "$(disk "$work/status.img" status)" -device virtio-blk-device,drive=status,serial=status \
        -drive "$(disk "$work/log.img" log)" -device virtio-blk-device,drive=log,serial=log \
        -device virtio-serial-device \
        -chardev "$(chardev control pipe "$work/control")" -device virtserialport,chardev=control,name=control
    [ -z "$cuts" ] || set -- "$@" -drive "$(disk "$cuts" cuts)" -device virtio-blk-device,drive=cuts,serial=cuts
    if [ -n "$share" ]; then
        set -- "$@" -fsdev "local,id=host,path=$(commas "$(cd "$share" && pwd)"),security_model=none" \
            -device virtio-9p-device,fsdev=host,mount_tag=host
    fi
    # A signal that comes before qemu's pid is noted finds it in $! (stop).
    starting=yes
    if [ "$mode" = shell ]; then
        # On the terminal: an asynchronous command's standard input would
        # be /dev/null.
        exec 4<&0
        "$@" -nographic <&4 4<&- 3>&- 2>>"$work/qemu.log" &
        qemu=$!
        exec 4<&-
        say "booting; leave the device's shell to power it off (Ctrl-A X stops it at once)"
        return 0
    fi
    for f in stdout stderr console; do
        : >"$work/$f"
    done
    # In a session of its own, with no terminal: a Ctrl-C or a hang-up
    # reaches device.sh, which then powers the device off, and not qemu,
    # which would stop it at once.
    setsid "$@" -display none -monitor none \
        -chardev "$(chardev console file "$work/console")" -serial chardev:console \
        -chardev "$(chardev stdout file "$work/stdout")" -device virtserialport,chardev=stdout,name=stdout \
        -chardev "$(chardev stderr file "$work/stderr")" -device virtserialport,chardev=stderr,name=stderr \
        </dev/null 3>&- 2>>"$work/qemu.log" &
    qemu=$!
    follow stdout
    follow stderr >&2
    follow console >&2
    if [ "$mode" = piped ]; then
        say "booting; running the commands read from standard input on the device"
    else
        say "booting; running ${script##*/} on the device"
    fi
}
# A follower ends after qemu, with all that qemu wrote; it outlives a
# signal to device.sh's whole process group, as a Ctrl-C is, to pass on
# what the device wrote before its power-off.
follow() {
    (
        trap '' INT TERM HUP
        exec tail -c +1 -s 0.1 -f --pid="$qemu" "$work/$1"
    ) 3>&- &
    followers="$followers $!"
}

# The time limit: SIGALRM to device.sh when the script has run for limit
# seconds.  Sets timer.
start_timer() {
    [ -n "$limit" ] || return 0
    (
        sleeper=""
        trap '[ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null; exit 0' TERM
        # The limit is the script's: it counts from the device's "ready",
        # once the boot is over.
        until [ -s "$work/control.out" ]; do
            kill -0 "$qemu" 2>/dev/null || exit 0
            sleep 0.1
        done
        sleep "$limit" >/dev/null 2>&1 &
        sleeper=$!
        wait "$sleeper" && kill -ALRM "$device" 2>/dev/null
    ) 3>&- &
    timer=$!
}

# Waits for the followers and ends the timer: nothing of the run is left.
finish() {
    # shellcheck disable=SC2086  # one pid a word
    [ -z "$followers" ] || wait $followers
    if [ -n "$timer" ]; then
        kill "$timer" 2>/dev/null || :
        wait "$timer" 2>/dev/null || :
    fi
}

# stop STATUS TEXT: powers the device off, says TEXT (and that the device
# is powered off, once it was started) and exits with STATUS.  A device
# that listens is asked, and given 10 s; one still booting, with nothing of
# the script run yet, is stopped at once.
# shellcheck disable=SC2317  # run by the traps
stop() {
    trap '' INT TERM HUP ALRM
    [ -n "$qemu" ] || [ -z "$starting" ] || qemu=$!
    if [ -n "$qemu" ]; then
        if [ -s "$work/control.out" ]; then
            echo off >&3
            n=0
            while kill -0 "$qemu" 2>/dev/null && [ "$n" -lt 100 ]; do
                sleep 0.1
                n=$((n + 1))
            done
        fi
        kill "$qemu" 2>/dev/null || :
        wait "$qemu" 2>/dev/null || :
        finish
    fi
    # The shell's prompt may end the terminal's last line; after a hang-up
    # the terminal may be gone.
    if [ "$mode" = shell ] && [ -n "$qemu" ]; then
        echo >&2 || :
    fi
    say "$2${qemu:+; the device is powered off}" || :
    exit "$1"
}

# Boots the device and exits with the script's status.
boot() {
    start_qemu
    start_timer
    qemu_status=0
    wait "$qemu" 2>/dev/null || qemu_status=$?
    finish
    if [ "$qemu_status" -gt 128 ]; then
        qemu_status=""  # killed from outside: no status, as below
    elif [ "$qemu_status" -ne 0 ]; then
        cat "$work/qemu.log" >&2
        fail "qemu-system-arm failed"
    fi
    rc=$(tr -dc 0-9 <"$work/status.img")
    if [ -z "$rc" ]; then
        case $mode in
        script) fail "the device stopped before the script ended" ;;
        piped) fail "the device stopped before the commands from standard input ended" ;;
        shell) fail "the device stopped before its shell was left" ;;
        esac
    fi
    [ -z "$check$keep" ] || power_cut_outcome "$rc"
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
power_cut_options
read_table
check_flash

target=${TOOLS_TARGET_DIR:-$root/build-target}
# A signal before the boot only cleans up; from the boot on, it powers the
# device off.
device=$$
work=""
qemu=""
starting=""
followers=""
timer=""
trap '[ -z "$work" ] || rm -rf "$work"' EXIT
trap 'stop 130 "stopped by SIGINT"' INT
trap 'stop 143 "stopped by SIGTERM"' TERM
trap 'stop 129 "stopped by SIGHUP"' HUP
trap 'stop 124 "the time limit of $limit s is over"' ALRM
work=$(mktemp -d -t device.XXXXXX)
mode=script
if [ -z "$script" ]; then
    mode=shell
    if ! [ -t 0 ]; then
        # No terminal for a shell: what comes on standard input is the script.
        mode=piped
        script=$work/commands
        cat >"$script"
    fi
fi
need_target
need_kernel
need_module

make_flash
make_initramfs "$@"
boot
