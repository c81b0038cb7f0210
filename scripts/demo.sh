#!/bin/sh
# Shows the two tools at work on the bundled demo device (demo/): its
# partition table and the image of its misc partition.
#
#   scripts/demo.sh
#
# Installs what is needed, builds the tools and runs them on a copy of the
# demo root in a temporary folder, so the bundled image stays as it is.  The
# ARM target executables run under qemu-arm, whose -L option gives them the
# copy's proc/mtd and dev/mtdN as /proc/mtd and /dev/mtdN; that needs no
# privileges.  Without the target build (no CMakePresets.json with a
# "target" preset) the host executables run chrooted into the copy instead,
# which needs root (sudo is used when it is there).
#
# The long waits of a first run (the package installs, musl built from
# source) print one line as each stage begins and one as it ends, with the
# time it took; the builds' own output is shown only when they fail.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)

step() {
    printf '\n== %s\n' "$*"
}

. "$here/scripts/since.sh"

step "The Debian packages the demo needs (scripts/install_deps.sh; installs only what is missing)"
start=$(date +%s)
"$here/scripts/install_deps.sh"
echo "done ($(since "$start"))"

work=$(mktemp -d -t demo.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
root=$work/root
mkdir -p "$root"
cp -R "$here/demo/proc" "$here/demo/dev" "$root/"

# Runs a command with its output in a log, shown only when it fails.
quietly() {
    "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
}

if [ -f "$here/CMakePresets.json" ] && grep -q '"name": *"target"' "$here/CMakePresets.json"; then
    step "Building the ARM target executables (cmake --preset target)"
    cd "$here"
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
    echo "built ($(since "$start"))"
    bin=$here/build-target
    echo "build-target/miscctl and build-target/zq_flash, run with qemu-arm -cpu ti925t -L ROOT"
    run() {
        tool=$1
        shift
        qemu-arm -cpu ti925t -L "$root" -0 "$tool" "$bin/$tool" "$@"
    }
else
    step "Building the host executables (no target build here)"
    start=$(date +%s)
    quietly cmake -S "$here" -B "$here/build-demo" -DBUILD_TESTING=OFF
    quietly cmake --build "$here/build-demo" -j 2
    echo "built ($(since "$start"))"
    mkdir -p "$root/bin"
    cp "$here/build-demo/miscctl" "$here/build-demo/zq_flash" "$root/bin/"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    echo "build-demo/miscctl and build-demo/zq_flash, run with ${SUDO:+sudo }chroot ROOT"
    run() {
        tool=$1
        shift
        $SUDO chroot "$root" "/bin/$tool" "$@"
    }
fi

echo "ROOT: a copy of demo/ in $root"

misc=$(sed -n 's/^mtd\([0-9]*\): .* "misc"$/\1/p' "$root/proc/mtd")
[ -n "$misc" ] || { echo "demo.sh: the demo table has no misc partition" >&2; exit 1; }

step "The partition table, /proc/mtd: misc is /dev/mtd$misc"
cat "$root/proc/mtd"

step "The stored boot loader message: miscctl"
run miscctl

step "Ask for a boot into recovery that wipes the data: miscctl -w -1 boot-recovery -3 'recovery\\n--wipe_data'"
run miscctl -w -1 boot-recovery -3 'recovery
--wipe_data'
echo "exit status $?"

step "The message now: miscctl"
run miscctl

step "The message's pages 32 to 34 raw: zq_flash -r 3 -s 32 -f /dev/mtd$misc"
run zq_flash -r 3 -s 32 -f "/dev/mtd$misc" >"$work/chunk.bin"
echo "$(wc -c <"$work/chunk.bin") bytes: 3 pages ask for a whole chunk of 32 pages."
echo "Its first 3 pages (1536 bytes), at their partition offsets, zero lines squeezed:"
head -c 1536 "$work/chunk.bin" | xxd -a -o 16384
