#!/bin/sh
# Prepares the virtual ARM device once, so that its runs (scripts/device.sh)
# and its tests only boot: its packages, the target build's tools, the guest
# kernel (unpacked for qemu) and the page_flash module built against it.
#
#   scripts/prepare_device.sh
#
# Safe to run again: each step does only what is missing or out of date,
# and the module is built again when a file of virtual_device/module/
# changed.  TOOLS_TARGET_DIR names another target build folder, which must
# hold the tools already; the kernel and the module are kept in its
# device/ folder.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=/dev/null
. "$root/scripts/lib.sh"
target=${TOOLS_TARGET_DIR:-$root/build-target}
work=$(mktemp -d -t prepare-device.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The packages, and the target's tools: the default build folder is built
# when they are missing, which needs what the demo's build needs.
packages_and_tools() {
    if [ -x "$target/miscctl" ] && [ -x "$target/zq_flash" ] && [ -x "$target/sweep" ]; then
        say "the device's packages: python3, qemu-system-arm, cpio, the ARM cross compiler, and dpkg's armhf architecture for the guest kernel's packages (scripts/install_deps.sh device)"
        "$root/scripts/install_deps.sh" device
    elif [ "$target" != "$root/build-target" ]; then
        die 1 "no miscctl, zq_flash and sweep in $target: build that folder first"
    else
        say "the device's and the target build's packages, with dpkg's armhf architecture for the guest kernel's packages (scripts/install_deps.sh device demo)"
        "$root/scripts/install_deps.sh" device demo
        begin "building the ARM target executables first (cmake --preset target)"
        build_target
        ended "target built"
    fi
}

# The kernel: the current ABI of Debian's armmp kernel, unpacked with its
# headers (and busybox) without installing them; kept once complete.  Sets
# abi and kernel.
kernel() {
    abi=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
          sed -n 's/.*Depends: linux-image-\(.*\):armhf$/\1/p' | head -n 1)
    [ -n "$abi" ] || die 1 "no linux-image-armmp:armhf in the package lists (is the armhf architecture added?)"
    kernel=$target/device/$abi
    [ -f "$kernel/.complete" ] && return 0
    begin "fetching the $abi kernel, its headers and busybox (once; 287 MB unpacked)"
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

# The kernel unpacked once for qemu: its boot then skips the emulated
# decompression (virtual_device/host/kernel_image.py).
boot_kernel() {
    [ ! -f "$kernel/boot-kernel" ] || return 0
    begin "decompressing the kernel for qemu (once)"
    python3 "$root/virtual_device/host/kernel_image.py" "$kernel"
    ended "kernel decompressed into ${kernel#"$root"/}/boot-kernel"
}

# The module's sources copied (Kbuild and every .c and .h; copies of files
# no longer there removed), and the module built again when one changed.
module() {
    module=$kernel/module
    mkdir -p "$module"
    for f in "$module"/Kbuild "$module"/*.[ch]; do
        case $f in *.mod.c) continue ;; esac
        [ ! -f "$f" ] || [ -f "$root/virtual_device/module/${f##*/}" ] || rm -f "$f" "$module/page_flash.ko"
    done
    for f in "$root"/virtual_device/module/Kbuild "$root"/virtual_device/module/*.[ch]; do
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

packages_and_tools
kernel
boot_kernel
module
say "the virtual device is prepared: ${kernel#"$root"/}"
