"""The initramfs of one boot: busybox, the tools, the drivers, the table's
partitions for the flash driver, and what the boot runs (a Run): a
script, the power cut runner with SCRIPT, CHECK and BOOT, or a shell."""

import dataclasses
import gzip
import os
import shlex
import shutil
import struct
import subprocess

from . import index_format
from .places import GUEST
from .states import kinds_of

# The end of a signed module: its signature, a module_signature record
# (its last four bytes the signature's size, big-endian) and this.
SIGNATURE_MAGIC = b"~Module signature appended~\n"
SIGNATURE_INFO = 12


@dataclasses.dataclass
class Cuts:
    """How a sweep or -k cuts: the time limit of each run of SCRIPT, BOOT
    and CHECK (seconds, 0: none), the flash models, BOOT (a path or ""),
    BOOT's depth (1: run after each cut, 2: cut too), every (CHECK run at
    every state, -a), maxfail (the failing runs after which the sweep
    stops, 0: none), and the most parts that it is swept in at once, jobs,
    each of part_states states at least (parts.py); record_only: SCRIPT
    recorded for parts, none swept (-o NAME.rec); max_states: for the closure
    (-n all, depth the most cuts), its most states (0: no closure)."""
    limit: int = 0
    models: tuple = ("half",)
    boot: str = ""
    depth: int = 1
    every: bool = False
    maxfail: int = 0
    jobs: int = 1
    part_states: int = 1
    record_only: bool = False
    max_states: int = 0

    def options(self):
        """The guest's /run/power-cut/options."""
        drivers = [m for m in self.models if m != "erase-blocks"] or ["half"]
        return (f"limit={self.limit}\nrecord={'erase-blocks' if 'erase-blocks' in self.models else 1}\n"
                f"models={','.join(drivers)}\nkinds='{' '.join(kinds_of(self.models))}'\n"
                f"boot={'/run/power-cut/boot' if self.boot else ''}\n"
                f"depth={self.depth if self.boot else 0}\nmaxfail={self.maxfail}\n"
                f"jobs={self.jobs}\npart_states={self.part_states}\nrecord_only={int(self.record_only)}\n"
                f"index_at={index_format.DISK_AT}\nmax_states={self.max_states if self.boot else 0}\n")


@dataclasses.dataclass
class Run:
    """What one boot runs: a script with its arguments, or a shell (no
    script).  With a check, or a cut state to keep, the script runs under
    the power cut runner: a sweep judged by check, or -k's state (with or
    without a check), cut as cuts says."""
    script: str = ""
    args: list = dataclasses.field(default_factory=list)
    check: str = ""
    keep: str = ""
    cuts: Cuts = dataclasses.field(default_factory=Cuts)
    part: str = ""  # a part's options, from the recording of another boot (parts.py)

    @property
    def runner(self):
        """The power cut runner's command, "sweep", "every" or "keep
        STATE"; "" for a plain run."""
        if self.keep:
            return f"keep {self.keep}"
        if self.check:
            return "every" if self.cuts.every else "sweep"
        return ""


def make_initramfs(device, run, driver, share, work, base=""):
    """The initramfs for run in work, gzipped, and its path: the archive
    base (made in work when not given) of busybox, the tools, the drivers
    (9p's too when a folder is shared) and the flash driver's options
    (driver, the table's), then an archive of what the boot runs, which
    the kernel unpacks over it.  The parts of a sweep share one base."""
    base = base or make_base(device, bool(run.runner), driver, share, work)
    ir = os.path.join(work, "initramfs")
    os.makedirs(os.path.join(ir, "run"))
    if run.script:
        add_run(run, ir)
    path = os.path.join(work, "initrd.gz")
    with open(base, "rb") as f, open(path, "wb") as g:
        shutil.copyfileobj(f, g)
        g.write(packed(ir))
    return path


def make_base(device, runner, driver, share, work):
    """The archive of what every boot of a session holds (runner: the
    power cut runner's programs and drivers too), gzipped, in work; its
    path."""
    ir = os.path.join(work, "initramfs-base")
    for d in ("bin", "lib", "etc", "run", "proc", "sys", "dev", "tmp"):
        os.makedirs(os.path.join(ir, d))
    add_programs(device, ir, runner)
    add_drivers(device, ir, share, runner)
    write(os.path.join(ir, "etc", "page_flash"), driver)
    write(os.path.join(ir, "etc", "device"), f"share={'yes' if share else ''}\n")
    path = base_path(work)
    with open(path, "wb") as f:
        f.write(packed(ir))
    return path


def base_path(work):
    """Where make_base puts the base of the boots made in work."""
    return os.path.join(work, "base.gz")


def add_programs(device, ir, runner):
    """busybox, the guest's scripts (the power cut runner when the run
    needs it), the tools and init."""
    root = os.path.join(device.kernel, "root")
    programs = [os.path.join(root, "bin", "busybox"), os.path.join(GUEST, "page-flash-load.sh")]
    programs += [os.path.join(device.target, t) for t in ("miscctl", "zq_flash", "flash_probe")]
    if runner:
        programs += [os.path.join(GUEST, "power-cut.sh"), os.path.join(device.target, "sweep")]
    for program in programs:
        if os.path.isfile(program):
            # The guest's scripts go by their command names.
            name = os.path.join(ir, "bin", os.path.basename(program).removesuffix(".sh"))
            shutil.copy(program, name)
            os.chmod(name, 0o755)
    shutil.copy(os.path.join(GUEST, "mtd_table.awk"), os.path.join(ir, "lib"))
    shutil.copy(os.path.join(GUEST, "init.sh"), os.path.join(ir, "init"))
    os.chmod(os.path.join(ir, "init"), 0o755)


def add_drivers(device, ir, share, cut):
    """The kernel's drivers that init loads (cut: the power cut runner's
    too), and page_flash stripped."""
    modules = os.path.join(device.kernel, "root", "lib", "modules", device.abi, "kernel")
    drivers = ["drivers/virtio/virtio_mmio", "drivers/block/virtio_blk", "drivers/char/virtio_console"]
    # Not loaded by init: the kernel's own NAND simulator and block layer
    # over MTD, for trying the tools on the kernel's flash stack (100 KB).
    drivers += ["drivers/mtd/nand/raw/nandsim", "drivers/mtd/mtd_blkdevs", "drivers/mtd/mtdblock"]
    if cut:
        # Each run of a sweep has a root of its own, an overlay (power-cut.sh).
        drivers.append("fs/overlayfs/overlay")
    if share:
        drivers += ["fs/netfs/netfs", "fs/fscache/fscache", "net/9p/9pnet", "net/9p/9pnet_virtio", "fs/9p/9p"]
    for driver in drivers:
        with open(os.path.join(modules, driver + ".ko"), "rb") as f:
            code = f.read()
        with open(os.path.join(ir, "lib", os.path.basename(driver) + ".ko"), "wb") as f:
            f.write(unsigned(code))
    subprocess.run(["arm-linux-gnueabi-strip", "--strip-debug", "-o", os.path.join(ir, "lib", "page_flash.ko"),
                    os.path.join(device.kernel, "module", "page_flash.ko")], check=True)


def unsigned(module):
    """A module's bytes without Debian's signature: checking it costs some
    15 ms of the emulated boot a module, and the kernel loads a module
    without one (it notes the taint once)."""
    if not module.endswith(SIGNATURE_MAGIC):
        return module
    size = struct.unpack(">I", module[-len(SIGNATURE_MAGIC) - 4:-len(SIGNATURE_MAGIC)])[0]
    return module[:-len(SIGNATURE_MAGIC) - SIGNATURE_INFO - size]


def add_run(run, ir):
    """The script and its arguments, or the power cut runner's command with
    its script, check, BOOT and options."""
    write(os.path.join(ir, "run", "args"), " ".join(["set --"] + [shlex.quote(a) for a in run.args]) + "\n")
    if not run.runner:
        shutil.copy(run.script, os.path.join(ir, "run", "script"))
        return
    here = os.path.join(ir, "run", "power-cut")
    os.mkdir(here)
    shutil.copy(run.script, os.path.join(here, "script"))
    if run.check:
        shutil.copy(run.check, os.path.join(here, "check"))
    if run.cuts.boot:
        shutil.copy(run.cuts.boot, os.path.join(here, "boot"))
    write(os.path.join(here, "options"), run.cuts.options() + run.part)
    write(os.path.join(ir, "run", "script"), f'exec power-cut {run.runner} "$@"\n')


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def packed(folder):
    """The folder as a gzipped newc cpio archive."""
    names = []
    for top, dirs, files in os.walk(folder):
        names += [os.path.relpath(os.path.join(top, n), folder) for n in dirs + files]
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input="\n".join(["."] + names).encode() + b"\n",
                          stdout=subprocess.PIPE, cwd=folder, check=True)
    return gzip.compress(cpio.stdout, compresslevel=1)
