#!/bin/sh
# Shows the two tools at work on the bundled demo device (demo/): its
# partition table and the image of its misc partition.
#
#   scripts/demo.sh
#
# Installs what the demo needs (scripts/install_deps.sh demo), builds the
# host executables with their manual pages (build/) and the ARM target
# executables (build-target/), and runs the target executables on a copy of
# the demo root, build/demo-device, so the bundled image stays as it is.
# The copy is made afresh on each run and kept afterwards, changed by the
# demo, for trying the tools on; the demo ends by saying where everything
# is.  The ARM executables run under qemu-arm, whose -L option gives them
# the copy's proc/mtd and dev/mtdN as /proc/mtd and /dev/mtdN; that needs no
# privileges.  Without the target build (no CMakePresets.json with a
# "target" preset) the host executables run chrooted into the copy instead,
# which needs root (sudo is used when it is there).
#
# The long waits of a first run (the package installs, musl built from
# source) print one line as each stage begins and one as it ends, with the
# time it took, and in between a line every 10 seconds with the work done so
# far; the builds' own output is shown only when they fail.  Each run of a
# tool prints its output, then its exit status; the demo exits with status 1
# if one failed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
me=demo.sh
# shellcheck source=/dev/null
. "$root/scripts/lib.sh"
cd "$root"

step() {
    printf '\n== %s\n' "$*"
}

demo_start=$(date +%s)

step "The Debian packages the demo needs (scripts/install_deps.sh demo; installs only what is missing)"
start=$(date +%s)
scripts/install_deps.sh demo
echo "done ($(since "$start"))"

work=$(mktemp -d -t demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# The builds run quietly (scripts/lib.sh), their output in a log shown when
# they fail; a long one says every 10 seconds how long it has taken.
building() {
    echo "building ($(since "$start"))"
}

step "Building the host executables and the manual pages (cmake -S . -B build)"
start=$(date +%s)
# A first configure leaves the tests out: they would need python3, which the
# demo does not install.  A build folder configured before keeps its settings.
testing=""
[ -f build/CMakeCache.txt ] || testing="-DBUILD_TESTING=OFF"
# shellcheck disable=SC2086
quietly_with building cmake -S . -B build $testing
quietly_with building cmake --build build -j 2 --target miscctl zq_flash manual_pages
echo "built ($(since "$start")): build/miscctl, build/zq_flash, build/doc/miscctl.8, build/doc/zq_flash.8"

device=build/demo-device
rm -rf "$device"
mkdir -p "$device"
cp -R demo/proc demo/dev "$device/"
device_root=$root/$device

if [ -f CMakePresets.json ] && grep -q '"name": *"target"' CMakePresets.json; then
    step "Building the ARM target executables (cmake --preset target)"
    start=$(date +%s)
    if [ -f build-target/sysroot/.complete ]; then
        echo "configuring and building"
    else
        echo "first build: the target's sysroot, with musl built from source, then the executables"
    fi
    build_target building
    echo "built ($(since "$start")): build-target/miscctl and build-target/zq_flash"
    echo "They run with qemu-arm -cpu ti925t -L ROOT, ROOT a copy of demo/ in $device"
    arm=true
    run() {
        tool=$1
        shift
        qemu-arm -cpu ti925t -L "$device_root" -0 "$tool" "build-target/$tool" "$@"
    }
else
    arm=false
    mkdir -p "$device_root/bin"
    cp build/miscctl build/zq_flash "$device_root/bin/"
    echo "No target build here: build/miscctl and build/zq_flash run with ${SUDO:+sudo }chroot ROOT,"
    echo "ROOT a copy of demo/ in $device"
    run() {
        tool=$1
        shift
        $SUDO chroot "$device_root" "/bin/$tool" "$@"
    }
fi

failed=0
# shown_as SHOW COMMAND... runs COMMAND, then shows what it wrote: its
# standard output by SHOW FILE, then its standard error; and last its exit
# status, so the status line comes after the run's output whichever way the
# demo's two output streams go.  shown COMMAND... shows the output as it is.
shown_as() {
    show=$1
    shift
    status=0
    "$@" >"$work/out" 2>"$work/err" || status=$?
    "$show" "$work/out"
    cat "$work/err" >&2
    echo "exit status $status"
    [ "$status" -eq 0 ] || failed=$((failed + 1))
}
shown() {
    shown_as cat "$@"
}

# The misc partition's number, from the table as the tools read it.
misc=$(LC_ALL=C awk -v who="$me" -v show=number -v partition=misc -f virtual_device/guest/mtd_table.awk "$device_root/proc/mtd")
[ -n "$misc" ] || die 1 "the demo table has no misc partition"

step "The partition table, /proc/mtd: misc is /dev/mtd$misc"
cat "$device_root/proc/mtd"

step "The stored boot loader message: miscctl"
shown run miscctl

step "Ask for a boot into recovery that wipes the data: miscctl -w -1 boot-recovery -3 'recovery\\n--wipe_data'"
shown run miscctl -w -1 boot-recovery -3 'recovery
--wipe_data'

step "The message now: miscctl"
shown run miscctl

step "The message's pages 32 to 34 raw: zq_flash -r 3 -s 32 -f /dev/mtd$misc"
# The raw pages shown as bytes: how many came, then the three asked for.
chunk() {
    bytes=$(wc -c <"$1")
    echo "zq_flash wrote $bytes bytes, pages 32 to $((31 + bytes / 512)): it reads whole chunks of 32 pages."
    echo "Below, pages 32 to 34 (1536 bytes), shown at their offsets in the partition: 0x4000 is"
    echo "byte 16384, page 32, where the message begins; command at 0x4000, status at 0x4020,"
    echo "recovery at 0x4040.  A line \"*\" stands for lines of zero bytes left out."
    head -c 1536 "$1" | xxd -a -o 16384
}
shown_as chunk run zq_flash -r 3 -s 32 -f "/dev/mtd$misc"

if $arm; then
    step "Preparing the virtual ARM device (scripts/prepare_device.sh; once: its packages, the guest kernel, 287 MB unpacked, and its flash driver)"
    start=$(date +%s)
    scripts/prepare_device.sh
    echo "done ($(since "$start"))"
fi

image=$device/dev/mtd$misc
step "Next (in $root; demo finished in $(since "$demo_start"))"
echo "Host executables:  build/miscctl  build/zq_flash"
if $arm; then
    echo "ARM executables:   build-target/miscctl  build-target/zq_flash  (qemu-arm -cpu ti925t ...)"
fi
echo "Manual pages:      man -l build/doc/miscctl.8"
echo "                   man -l build/doc/zq_flash.8"
echo "The changed device, kept until the next demo: $device (proc/mtd; $image, its misc partition)"
echo "Try:"
echo "    build/miscctl -f $image"
echo "    build/miscctl -w -1 '' -f $image        # clears the command"
echo "    build/zq_flash -r 3 -s 32 -f $image | xxd -a | head"
if $arm; then
    echo "    qemu-arm -cpu ti925t -L $device build-target/miscctl      # finds misc in $device/proc/mtd"
    echo "    scripts/device.sh -t $device/proc/mtd"
    echo "        # a shell on a virtual ARM device with the page-counted flash driver, its flash"
    echo "        # made from $device's images and thrown away at the end (-f FILE keeps it);"
    echo "        # the device was prepared above (scripts/prepare_device.sh)"
fi

[ $failed -eq 0 ] || die 1 "$failed of the tool runs failed"
