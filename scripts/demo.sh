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
# tool prints its exit status; the demo exits with status 1 if one failed.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

step() {
    printf '\n== %s\n' "$*"
}

. "$here/scripts/since.sh"
demo_start=$(date +%s)

step "The Debian packages the demo needs (scripts/install_deps.sh demo; installs only what is missing)"
start=$(date +%s)
scripts/install_deps.sh demo
echo "done ($(since "$start"))"

work=$(mktemp -d -t demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# Runs a command with its output in a log, shown when it fails; a long one
# says every 10 seconds how long it has taken.
quietly() {
    with_progress building "$work/log" "$@" || { cat "$work/log" >&2; exit 1; }
}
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
quietly cmake -S . -B build $testing
quietly cmake --build build -j 2 --target miscctl zq_flash manual_pages
echo "built ($(since "$start")): build/miscctl, build/zq_flash, build/doc/miscctl.8, build/doc/zq_flash.8"

device=build/demo-device
rm -rf "$device"
mkdir -p "$device"
cp -R demo/proc demo/dev "$device/"
root=$here/$device

if [ -f CMakePresets.json ] && grep -q '"name": *"target"' CMakePresets.json; then
    step "Building the ARM target executables (cmake --preset target)"
    if ! [ -f build-target/sysroot/.complete ]; then
        # The first configure would do this silently; done here first, it
        # reports each stage.
        echo "first build: the target's sysroot, with musl built from source"
        sh target/prepare_sysroot.sh build-target
    fi
    start=$(date +%s)
    echo "configuring and building"
    quietly cmake --preset target
    quietly cmake --build --preset target -j 2
    echo "built ($(since "$start")): build-target/miscctl and build-target/zq_flash"
    echo "They run with qemu-arm -cpu ti925t -L ROOT, ROOT a copy of demo/ in $device"
    arm=true
    run() {
        tool=$1
        shift
        qemu-arm -cpu ti925t -L "$root" -0 "$tool" "build-target/$tool" "$@"
    }
else
    arm=false
    mkdir -p "$root/bin"
    cp build/miscctl build/zq_flash "$root/bin/"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    echo "No target build here: build/miscctl and build/zq_flash run with ${SUDO:+sudo }chroot ROOT,"
    echo "ROOT a copy of demo/ in $device"
    run() {
        tool=$1
        shift
        $SUDO chroot "$root" "/bin/$tool" "$@"
    }
fi

failed=0
# shown COMMAND... runs COMMAND and prints its exit status on the demo's own
# standard output (descriptor 3), wherever COMMAND's output goes.
exec 3>&1
shown() {
    status=0
    "$@" || status=$?
    echo "exit status $status" >&3
    [ "$status" -eq 0 ] || failed=$((failed + 1))
}

misc=$(sed -n 's/^mtd\([0-9]*\): .* "misc"$/\1/p' "$root/proc/mtd")
[ -n "$misc" ] || { echo "demo.sh: the demo table has no misc partition" >&2; exit 1; }

step "The partition table, /proc/mtd: misc is /dev/mtd$misc"
cat "$root/proc/mtd"

step "The stored boot loader message: miscctl"
shown run miscctl

step "Ask for a boot into recovery that wipes the data: miscctl -w -1 boot-recovery -3 'recovery\\n--wipe_data'"
shown run miscctl -w -1 boot-recovery -3 'recovery
--wipe_data'

step "The message now: miscctl"
shown run miscctl

step "The message's pages 32 to 34 raw: zq_flash -r 3 -s 32 -f /dev/mtd$misc"
shown run zq_flash -r 3 -s 32 -f "/dev/mtd$misc" >"$work/chunk.bin"
echo "$(wc -c <"$work/chunk.bin") bytes: 3 pages ask for a whole chunk of 32 pages."
echo "Its first 3 pages (1536 bytes), at their partition offsets, zero lines squeezed:"
head -c 1536 "$work/chunk.bin" | xxd -a -o 16384

image=$device/dev/mtd$misc
step "Next (in $here; demo finished in $(since "$demo_start"))"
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
    echo "    scripts/device.sh -f build/flash.img      # a shell on a virtual ARM device with a real page-counted driver"
fi

if [ $failed -ne 0 ]; then
    echo "demo.sh: $failed of the tool runs failed" >&2
    exit 1
fi
