"""The kernel that qemu boots: Debian's zImage carries the kernel
compressed with XZ, and unpacking it is a second of every emulated boot.
Preparing the device unpacks it once into a uImage that qemu loads as it
is (doc/virtual-device.md, "The boot").  Run as a program on a kernel's
folder, it writes that folder's boot-kernel."""

import lzma
import os
import struct
import sys
import zlib

XZ_MAGIC = b"\xfd7zXZ\x00"
# Where the kernel runs from: RAM starts at 0x40000000 on qemu's virt
# machine, and the kernel's physical base must be a 2 MiB boundary (its
# code at 0x8000 above it).  Loaded at RAM's start, qemu puts the device
# tree in the room below the kernel, and this kernel then takes its first
# interrupt through a vector page that holds nothing; 2 MiB up it boots.
LOAD_ADDRESS = 0x40208000
UIMAGE_MAGIC = 0x27051956
IH_OS_LINUX, IH_ARCH_ARM, IH_TYPE_KERNEL, IH_COMP_NONE = 5, 2, 2, 0
UIMAGE_HEADER = ">7I4B32s"
assert struct.calcsize(UIMAGE_HEADER) == 64


def image_path(kernel):
    """The file that qemu boots, of the kernel folder kernel (a device's)."""
    return os.path.join(kernel, "boot-kernel")


def unpacked(zimage):
    """The kernel inside the zImage's bytes: the XZ stream after which the
    build put the kernel's size in four little-endian bytes; None when
    there is none (the decompressor's own code holds the magic too)."""
    at = zimage.find(XZ_MAGIC)
    while at >= 0:
        stream = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
        try:
            kernel = stream.decompress(zimage[at:])
        except lzma.LZMAError:
            kernel = None
        if kernel and stream.eof and stream.unused_data[:4] == struct.pack("<I", len(kernel)):
            return kernel
        at = zimage.find(XZ_MAGIC, at + 1)
    return None


def uimage(kernel, name):
    """The kernel wrapped as an uncompressed uImage at LOAD_ADDRESS."""
    fields = [UIMAGE_MAGIC, 0, 0, len(kernel), LOAD_ADDRESS, LOAD_ADDRESS, zlib.crc32(kernel),
              IH_OS_LINUX, IH_ARCH_ARM, IH_TYPE_KERNEL, IH_COMP_NONE, name.encode()[:31]]
    fields[1] = zlib.crc32(struct.pack(UIMAGE_HEADER, *fields))
    return struct.pack(UIMAGE_HEADER, *fields) + kernel


def write_image(kernel, abi):
    """The kernel folder's boot-kernel: its zImage unpacked into a uImage,
    or the zImage as it is when it holds no XZ kernel (qemu tells the
    two apart); whether it was unpacked."""
    with open(os.path.join(kernel, "root", "boot", f"vmlinuz-{abi}"), "rb") as f:
        zimage = f.read()
    found = unpacked(zimage)
    part = image_path(kernel) + ".part"
    with open(part, "wb") as f:
        f.write(zimage if found is None else uimage(found, f"Linux-{abi}"))
    os.replace(part, image_path(kernel))
    return found is not None


def main(folder):
    """Writes folder's boot-kernel; a failure is one line and status 1,
    and leaves no part of the file."""
    try:
        if not write_image(folder, os.path.basename(folder)):
            print("kernel_image: the kernel holds no XZ stream: the device boots it compressed", file=sys.stderr)
    except OSError as e:
        try:
            os.remove(image_path(folder) + ".part")
        except OSError:
            pass
        sys.exit(f"kernel_image: the kernel could not be written for qemu: {e}")


if __name__ == "__main__":
    main(sys.argv[1].rstrip("/"))
