"""Where the device's parts are: the project's folders, the guest's
scripts, the module's sources and the target build folder."""

import os

HOST = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HOST))
HERE = os.path.join(ROOT, "virtual_device")
GUEST = os.path.join(HERE, "guest")
MODULE = os.path.join(HERE, "module")
DEMO_TABLE = os.path.join(ROOT, "demo", "proc", "mtd")
DEFAULT_TARGET = os.path.join(ROOT, "build-target")
PREPARE = "scripts/prepare_device.sh"


def target_dir():
    """The target build folder: TOOLS_TARGET_DIR, or the project's own."""
    return os.environ.get("TOOLS_TARGET_DIR") or DEFAULT_TARGET


def readable_file(path):
    return os.path.isfile(path) and os.access(path, os.R_OK)
