"""Preparing the device: what it needs (qemu, the target's tools, Debian's
armhf kernel and the page_flash module built from the sources as they
are), found in the target build folder, and scripts/prepare_device.sh run
when something is missing."""

import dataclasses
import os
import shutil
import subprocess

from .errors import FAILED, ME, Ended, bad, failed, say
from .kernel_image import image_path
from .places import DEFAULT_TARGET, MODULE, PREPARE, ROOT, target_dir

TOOLS = ("miscctl", "zq_flash", "sweep")  # sweep: the power cut runner's


@dataclasses.dataclass
class Device:
    target: str  # the target build folder, with the tools and device/
    kernel: str  # its device/ABI folder
    abi: str


def module_sources():
    return [f for f in sorted(os.listdir(MODULE)) if f == "Kbuild" or f.endswith((".c", ".h"))]


def same_file(a, b):
    try:
        with open(a, "rb") as f, open(b, "rb") as g:
            return f.read() == g.read()
    except OSError:
        return False


def unprepared(target=None):
    """What the device lacks, for scripts/prepare_device.sh to do, or None
    when it is prepared: its programs, the target's tools, the kernel, and
    the module built from the sources as they are."""
    target = target or target_dir()
    for program in ("qemu-system-arm", "cpio", "tail"):
        if not shutil.which(program):
            return f"{program} is not installed"
    for tool in TOOLS:
        if not os.access(os.path.join(target, tool), os.X_OK):
            return f"no {tool} in {target}"
    device = find_kernel(target)
    if device is None:
        return f"no kernel in {os.path.join(target, 'device')}"
    if not os.path.isfile(image_path(device.kernel)):
        return "the kernel is not unpacked for qemu"
    module = os.path.join(device.kernel, "module")
    ko = os.path.join(module, "page_flash.ko")
    if not os.path.isfile(ko):
        return "the page_flash module is not built"
    built = os.path.getmtime(ko)
    for f in module_sources():
        copy = os.path.join(module, f)
        if not same_file(os.path.join(MODULE, f), copy) or os.path.getmtime(copy) > built:
            return f"the page_flash module is older than virtual_device/module/{f}"
    return None


def current(target=None):
    """The prepared device."""
    return find_kernel(target or target_dir())


def find_kernel(target):
    """The kernel that preparing unpacked last."""
    folder = os.path.join(target, "device")
    complete = [os.path.join(folder, abi) for abi in (os.listdir(folder) if os.path.isdir(folder) else [])
                if os.path.isfile(os.path.join(folder, abi, ".complete"))]
    if not complete:
        return None
    kernel = max(complete, key=lambda k: os.path.getmtime(os.path.join(k, ".complete")))
    return Device(target, kernel, os.path.basename(kernel))


def prepared(target):
    """The device, prepared first when something is missing; a target
    folder of the caller's own must hold the tools already."""
    missing = unprepared(target)
    if missing:
        tools = all(os.access(os.path.join(target, t), os.X_OK) for t in TOOLS)
        if not tools and os.path.abspath(target) != DEFAULT_TARGET:
            raise bad(f"no miscctl, zq_flash and sweep in {target}")
        say(f"preparing the device first ({missing}): {PREPARE}")
        env = dict(os.environ, me=ME, TOOLS_TARGET_DIR=target)
        if subprocess.run([os.path.join(ROOT, PREPARE)], stdin=subprocess.DEVNULL, env=env).returncode != 0:
            raise Ended(FAILED)
        missing = unprepared(target)
        if missing:
            raise failed(f"the device is still not prepared: {missing}")
    return find_kernel(target)
