"""The host's side of the virtual ARM device, which scripts/device.sh runs:
the options and the table, preparing, the flash and the initramfs, the
boot with its streams, time limit and signals, and the power cut sweep.
It is one program, with the suites and the benchmark calling its
functions, so that what a run does is said in one place; the guest's side
is in virtual_device/guest/.  What it does, and the
channels of a boot: doc/virtual-device.md and doc/power-cuts.md.
"""

import dataclasses
import gzip
import re
import hashlib
import os
import selectors
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile

from . import picture

HOST = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HOST))
HERE = os.path.join(ROOT, "virtual_device")
GUEST = os.path.join(HERE, "guest")
PREPARE = "scripts/prepare_device.sh"
ME = "device"
FAILED = 125  # the device itself failed: the status is not the script's
RESULTS_SIZE = 256 << 20  # sparse: it takes only what the guest writes
LOG_FLASHES = 3  # the power cut log's sparse disk, in sizes of the flash
MEMORY_MIB = 256  # the guest's
STOP_WAIT = 10  # seconds a device that listens is given to power off

USAGE = """\
usage: scripts/device.sh [-f FLASH] [-t TABLE] [-d DIR] [-T SECONDS] [SCRIPT [ARG...]]
       scripts/device.sh [OPTION...] -c CHECK [-a] [-m MODEL,...] [-b BOOT [-n 2]] [-o REPORT] [-o NAME.svg]
                         SCRIPT [ARG...]
       scripts/device.sh [OPTION...] [-c CHECK] [-m MODEL,...] [-b BOOT] -k STATE SCRIPT [ARG...]

Boots the virtual ARM device and runs SCRIPT there under sh, or a shell
(or the commands read from standard input, when it is not a terminal).
Exits with their status; 2: bad input, 124: the time limit, 125: the
device failed, 128+N: signal N.
  -f FLASH      the flash image, kept (without -f, a fresh one)
  -t TABLE      the partitions, in /proc/mtd's form (demo/proc/mtd)
  -d DIR        the host's folder DIR at /host on the device
  -T SECONDS    the time limit of the script or the shell; in a sweep, of each run
                of SCRIPT, BOOT and CHECK (124 at a state where it is over)
  -c CHECK      the power cut sweep: CHECK at every cut point of SCRIPT, run
                once for states that agree on the pages it read
  -a            with -c, CHECK run at every state: for a CHECK whose result
                depends on more than the flash (the time, random numbers, CUT)
  -m MODEL,...  the flash models of the page being written at the cut: half
                (the default), prefix, erased, unreadable, erase-blocks
  -b BOOT       BOOT runs after each cut, then CHECK judges the flash it left
  -n 2          with -b, BOOT's own writes cut too (-n 1: not, the default)
  -o REPORT     with -c, one line a cut state in REPORT (a picture: NAME.svg)
  -k STATE      cut state STATE (33, 33-torn, 33-erased, 33-torn/12 ...) of
                SCRIPT kept in FLASH.cut-STATE, then CHECK or a shell
  -h            this text
Preparing the device once: scripts/prepare_device.sh.
Everything else: doc/virtual-device.md and doc/power-cuts.md."""


class Ended(Exception):
    """The run ends with status, after the line "device: text" (none when
    text is empty)."""

    def __init__(self, status, text=""):
        super().__init__(text)
        self.status, self.text = status, text


def bad(text):
    """Bad input: nothing has been started."""
    return Ended(2, text)


def failed(text):
    return Ended(FAILED, text)


def say(text, fd=2):
    os.write(fd, f"{ME}: {text}\n".encode(errors="surrogateescape"))


def readable_file(path):
    return os.path.isfile(path) and os.access(path, os.R_OK)


# ---------------------------------------------------------------- the options
@dataclasses.dataclass
class Options:
    flash: str = ""
    table: str = os.path.join(ROOT, "demo", "proc", "mtd")
    share: str = ""
    limit: int = 0
    check: str = ""
    every: bool = False  # -a
    report: str = ""
    picture: str = ""  # -o NAME.svg
    keep: str = ""
    models: tuple = ("half",)
    boot: str = ""
    depth: str = ""  # -n
    script: str = ""
    args: list = dataclasses.field(default_factory=list)


def option(opts, letter, value):
    """One option, checked as it comes."""
    if letter == "d":
        if not os.path.isdir(value):
            raise bad(f"no folder {value} to share")
        if not os.access(value, os.R_OK | os.W_OK | os.X_OK):
            raise bad(f"cannot read and write {value}")
        opts.share = value
    elif letter == "T":
        if not value.isascii() or not value.isdigit() or value.startswith("0"):
            raise bad(f"-T takes whole seconds from 1, not {value}")
        opts.limit = int(value)
    elif letter == "m":
        models = value.split(",")
        unknown = [m for m in models if m not in MODELS]
        if unknown:
            raise bad(f"-m takes {', '.join(MODELS)}, not {unknown[0] or 'an empty name'}")
        opts.models = tuple(m for m in MODELS if m in models)
    elif letter == "o":
        kind, what = ("picture", "pictures") if value.endswith(".svg") else ("report", "tables")
        if getattr(opts, kind):
            raise bad(f"-o takes one table and one picture (NAME.svg), not two {what}")
        setattr(opts, kind, value)
    else:
        setattr(opts, {"f": "flash", "t": "table", "c": "check", "k": "keep", "b": "boot", "n": "depth"}[letter], value)


def parse_options(argv):
    """The options as POSIX getopts reads them, then the power cut
    options' checks; raises Ended for -h and for bad input."""
    opts = Options()
    i = 0
    while i < len(argv) and argv[i].startswith("-") and argv[i] != "-":
        word = argv[i]
        i += 1
        if word == "--":
            break
        at = 1
        while at < len(word):
            letter = word[at]
            at += 1
            if letter == "h":
                print(USAGE)
                raise Ended(0)
            if letter == "a":
                opts.every = True
                continue
            if letter not in "ftdTcokmbn":
                raise bad(f"unknown option -{letter} (-h for help)")
            if at < len(word):
                value, at = word[at:], len(word)
            elif i < len(argv):
                value = argv[i]
                i += 1
            else:
                raise bad(f"-{letter} needs an argument (-h for help)")
            option(opts, letter, value)
    if i < len(argv):
        opts.script, opts.args = argv[i], argv[i + 1:]
        if not readable_file(opts.script):
            raise bad(f"no script {opts.script}")
    check_power_cut_options(opts)
    return opts


def check_power_cut_options(opts):
    if (opts.report or opts.picture) and not opts.check:
        raise bad("-o REPORT needs -c CHECK")
    if opts.every and (not opts.check or opts.keep):
        raise bad("-a is for a sweep (-c CHECK without -k)")
    if (opts.check or opts.keep) and not opts.script:
        raise bad("-c and -k need a SCRIPT to cut")
    if opts.keep and (opts.report or opts.picture):
        raise bad("-o REPORT is for a sweep, not -k")
    if opts.check and not readable_file(opts.check):
        raise bad(f"no check {opts.check}")
    if opts.keep and not STATE_NAME.fullmatch(opts.keep):
        raise bad("-k takes a cut state's name: K, K-MODEL (K-torn, K-prefix64 ... K-prefix448, K-erased,"
                  " K-unreadable) or S/J with each part of those forms")
    if "/" in opts.keep and not opts.boot:
        raise bad(f"-k {opts.keep} names a cut of BOOT: it needs -b BOOT")
    if opts.models != ("half",) and not (opts.check or opts.keep):
        raise bad("-m is for a sweep or -k")
    if opts.boot and not (opts.check or opts.keep):
        raise bad("-b BOOT is for a sweep or -k")
    if opts.boot and not readable_file(opts.boot):
        raise bad(f"no boot script {opts.boot}")
    if opts.depth and not opts.boot:
        raise bad("-n needs -b BOOT")
    if opts.depth not in ("", "1", "2"):
        raise bad(f"-n takes 1 or 2, not {opts.depth}")
    if opts.depth and opts.keep:
        raise bad("-n is for a sweep: -k names the cuts in STATE")
    for path in (opts.report, opts.picture):
        if path and not os.path.isdir(os.path.dirname(path) or "."):
            raise bad(f"no folder for {path}")


# The flash models (doc/power-cuts.md): the driver's, with the names of the
# torn states each gives a cut point, in the sweep's order, and erase-blocks,
# which is a way of recording.
MODELS = ("half", "prefix", "erased", "unreadable", "erase-blocks")
KINDS = {"half": ("torn",), "prefix": tuple(f"prefix{b}" for b in range(64, 512, 64)),
         "erased": ("erased",), "unreadable": ("unreadable",), "erase-blocks": ()}
_KIND = "torn|prefix(?:64|128|192|256|320|384|448)|erased|unreadable"
STATE_NAME = re.compile(rf"[0-9]+(?:-(?:{_KIND}))?(?:/[0-9]+(?:-(?:{_KIND}))?)?", re.ASCII)


def kinds_of(models):
    """The torn states' names after "K-" of the models, in the sweep's order."""
    return tuple(kind for m in MODELS if m in models for kind in KINDS[m])


# ------------------------------------------------------------------ the table
@dataclasses.dataclass
class Table:
    size: int  # the flash's, in bytes
    erasesize: int
    parts: str  # the driver's partition list, SIZE(NAME)[ro],...
    places: list  # (offset, size) of each partition, in bytes


def read_table(path):
    """The table, checked by the reader that the guest and the demo use too
    (virtual_device/guest/mtd_table.awk); raises Ended(2) with its line."""
    if not readable_file(path):
        raise bad(f"no table {path}")
    awk = subprocess.run(["awk", "-v", f"who={ME}", "-v", f"table={path}", "-f",
                          os.path.join(GUEST, "mtd_table.awk"), path],
                         stdout=subprocess.PIPE, env=dict(os.environ, LC_ALL="C"))
    if awk.returncode != 0:
        raise Ended(2)
    size, erasesize, parts, *places = awk.stdout.decode(errors="surrogateescape").splitlines()
    return Table(int(size), int(erasesize), parts, [tuple(map(int, p.split())) for p in places])


def images_for(table, table_path, flash):
    """A flash given is used as it is, and must hold the table.  For a new
    one, the images ROOT/dev/mtdN of a table at ROOT/proc/mtd, laid in at
    their offsets: (offset, image) each."""
    if flash and os.path.exists(flash):
        if not os.path.isfile(flash):
            raise bad(f"{flash} is not a file")
        if not os.access(flash, os.W_OK):
            raise bad(f"cannot write {flash}")
        have = os.path.getsize(flash)
        if have < table.size:
            raise bad(f"the table needs {table.size} bytes of flash; {flash} holds {have}")
        return []
    if flash and not os.path.isdir(os.path.dirname(flash) or "."):
        raise bad(f"no folder for {flash}")
    folder = os.path.dirname(os.path.abspath(table_path))
    dev = os.path.join(os.path.dirname(folder), "dev")
    if os.path.basename(folder) != "proc" or not os.path.isdir(dev):
        return []
    images = []
    for n, (offset, size) in enumerate(table.places):
        image = os.path.join(dev, f"mtd{n}")
        if os.path.isfile(image):
            if os.path.getsize(image) > size:
                raise bad(f"{image} is larger than mtd{n}")
            images.append((offset, image))
    return images


def make_flash(path, table, images):
    """A new flash: a sparse file of the table's size with the images laid
    in; an existing one stays as it is."""
    if os.path.exists(path):
        return
    with open(path, "wb") as f:
        f.truncate(table.size)
        for offset, image in images:
            f.seek(offset)
            with open(image, "rb") as i:
                shutil.copyfileobj(i, f)


# ----------------------------------------------------------------- preparing
@dataclasses.dataclass
class Device:
    target: str  # the target build folder, with the tools and device/
    kernel: str  # its device/ABI folder
    abi: str


def target_dir():
    return os.environ.get("TOOLS_TARGET_DIR") or os.path.join(ROOT, "build-target")


def module_sources():
    folder = os.path.join(HERE, "module")
    return [f for f in sorted(os.listdir(folder)) if f == "Kbuild" or f.endswith((".c", ".h"))]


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
    for tool in ("miscctl", "zq_flash"):
        if not os.access(os.path.join(target, tool), os.X_OK):
            return f"no {tool} in {target}"
    device = find_kernel(target)
    if device is None:
        return f"no kernel in {os.path.join(target, 'device')}"
    module = os.path.join(device.kernel, "module")
    ko = os.path.join(module, "page_flash.ko")
    if not os.path.isfile(ko):
        return "the page_flash module is not built"
    built = os.path.getmtime(ko)
    for f in module_sources():
        copy = os.path.join(module, f)
        if not same_file(os.path.join(HERE, "module", f), copy) or os.path.getmtime(copy) > built:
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
        default = os.path.join(ROOT, "build-target")
        tools = all(os.access(os.path.join(target, t), os.X_OK) for t in ("miscctl", "zq_flash"))
        if not tools and os.path.abspath(target) != default:
            raise bad(f"no miscctl and zq_flash in {target}")
        say(f"preparing the device first ({missing}): {PREPARE}")
        env = dict(os.environ, me=ME, TOOLS_TARGET_DIR=target)
        if subprocess.run([os.path.join(ROOT, PREPARE)], stdin=subprocess.DEVNULL, env=env).returncode != 0:
            raise Ended(FAILED)
        missing = unprepared(target)
        if missing:
            raise failed(f"the device is still not prepared: {missing}")
    return find_kernel(target)


# -------------------------------------------------------------- the initramfs
@dataclasses.dataclass
class Run:
    """What one boot runs: a script (with its arguments), the power cut
    runner (cut: "sweep", "every" or "keep STATE"; cuts: how it cuts, a
    Cuts, None for its defaults), or else a shell."""
    script: str = ""
    args: list = dataclasses.field(default_factory=list)
    check: str = ""
    cut: str = ""
    cuts: "Cuts" = None


@dataclasses.dataclass
class Cuts:
    """How a sweep or -k cuts: the time limit of each run (seconds, 0:
    none), the flash models, BOOT (a path or "") and BOOT's depth (1: run
    after each cut, 2: cut too)."""
    limit: int = 0
    models: tuple = ("half",)
    boot: str = ""
    depth: int = 1

    def options(self):
        """The guest's /run/power-cut/options."""
        drivers = [m for m in self.models if m != "erase-blocks"] or ["half"]
        return (f"limit={self.limit}\nrecord={'erase-blocks' if 'erase-blocks' in self.models else 1}\n"
                f"models={','.join(drivers)}\nkinds='{' '.join(kinds_of(self.models))}'\n"
                f"boot={'/run/power-cut/boot' if self.boot else ''}\n"
                f"depth={self.depth if self.boot else 0}\n")


def make_initramfs(device, table, share, run, path, work):
    """busybox, the tools, the drivers (9p's too when a folder is shared),
    the table's partitions for the driver, and what the boot runs."""
    ir = os.path.join(work, "initramfs")
    for d in ("bin", "lib", "etc", "run", "proc", "sys", "dev", "tmp"):
        os.makedirs(os.path.join(ir, d))
    root = os.path.join(device.kernel, "root")
    programs = [os.path.join(root, "bin", "busybox"), os.path.join(GUEST, "page-flash-load.sh")]
    programs += [os.path.join(device.target, t) for t in ("miscctl", "zq_flash", "flash_probe")]
    if run.cut:
        programs.append(os.path.join(GUEST, "power-cut.sh"))
    for program in programs:
        if os.path.isfile(program):
            # The guest's scripts go by their command names.
            name = os.path.join(ir, "bin", os.path.basename(program).removesuffix(".sh"))
            shutil.copy(program, name)
            os.chmod(name, 0o755)
    shutil.copy(os.path.join(GUEST, "mtd_table.awk"), os.path.join(ir, "lib"))
    shutil.copy(os.path.join(GUEST, "init.sh"), os.path.join(ir, "init"))
    os.chmod(os.path.join(ir, "init"), 0o755)
    modules = os.path.join(root, "lib", "modules", device.abi, "kernel")
    drivers = ["drivers/virtio/virtio_mmio", "drivers/block/virtio_blk", "drivers/char/virtio_console"]
    # Not loaded by init: the kernel's own NAND simulator and block layer
    # over MTD, for trying the tools on the kernel's flash stack (100 KB).
    drivers += ["drivers/mtd/nand/raw/nandsim", "drivers/mtd/mtd_blkdevs", "drivers/mtd/mtdblock"]
    if run.cut:
        # Each run of a sweep has a root of its own, an overlay (power-cut).
        drivers.append("fs/overlayfs/overlay")
    if share:
        drivers += ["fs/netfs/netfs", "fs/fscache/fscache", "net/9p/9pnet", "net/9p/9pnet_virtio", "fs/9p/9p"]
    for driver in drivers:
        shutil.copy(os.path.join(modules, driver + ".ko"), os.path.join(ir, "lib"))
    subprocess.run(["arm-linux-gnueabi-strip", "--strip-debug", "-o", os.path.join(ir, "lib", "page_flash.ko"),
                    os.path.join(device.kernel, "module", "page_flash.ko")], check=True)
    write(os.path.join(ir, "etc", "page_flash"), f"erasesize={table.erasesize}\nparts={shlex.quote(table.parts)}\n")
    write(os.path.join(ir, "etc", "device"), f"share={'yes' if share else ''}\n")
    if run.script:
        write(os.path.join(ir, "run", "args"), " ".join(["set --"] + [shlex.quote(a) for a in run.args]) + "\n")
        if run.cut:
            os.mkdir(os.path.join(ir, "run", "power-cut"))
            shutil.copy(run.script, os.path.join(ir, "run", "power-cut", "script"))
            if run.check:
                shutil.copy(run.check, os.path.join(ir, "run", "power-cut", "check"))
            cuts = run.cuts or Cuts()
            if cuts.boot:
                shutil.copy(cuts.boot, os.path.join(ir, "run", "power-cut", "boot"))
            write(os.path.join(ir, "run", "power-cut", "options"), cuts.options())
            write(os.path.join(ir, "run", "script"), f'exec power-cut {run.cut} "$@"\n')
        else:
            shutil.copy(run.script, os.path.join(ir, "run", "script"))
    pack(ir, path)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def pack(folder, path):
    """The folder as a gzipped newc cpio archive."""
    names = []
    for top, dirs, files in os.walk(folder):
        names += [os.path.relpath(os.path.join(top, n), folder) for n in dirs + files]
    cpio = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input="\n".join(["."] + names).encode() + b"\n",
                          stdout=subprocess.PIPE, cwd=folder, check=True)
    with open(path, "wb") as f:
        f.write(gzip.compress(cpio.stdout, compresslevel=1))


# ------------------------------------------------------------------- the boot
class Stop(Exception):
    """A signal or the time limit, which powers the device off."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status, self.text = status, text


def stop_on(status, text):
    def handler(signum, frame):
        # No more signals: the stop is under way.
        for s in Signals.NAMES + (signal.SIGALRM,):
            signal.signal(s, signal.SIG_IGN)
        raise Stop(status, text)
    return handler


class Signals:
    """During a boot, SIGINT, SIGTERM, SIGHUP and SIGALRM (the time limit)
    raise Stop, which powers the device off; the handlers from before come
    back after it."""

    NAMES = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self, limit):
        self.limit = limit

    def __enter__(self):
        self.before = {s: signal.getsignal(s) for s in self.NAMES + (signal.SIGALRM,)}
        for s in self.NAMES:
            signal.signal(s, stop_on(128 + s, f"stopped by {s.name}"))
        signal.signal(signal.SIGALRM, stop_on(124, f"the time limit of {self.limit} s is over"))
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        for s, handler in self.before.items():
            signal.signal(s, handler)


def commas(path):
    """qemu's option lists separate on commas: a comma in a path doubled."""
    return path.replace(",", ",,")


def disk(path, name):
    return ["-drive", f"file={commas(path)},format=raw,if=none,id={name}",
            "-device", f"virtio-blk-device,drive={name},serial={name}"]


def port(name, backend):
    return ["-chardev", f"{backend},id={name}", "-device", f"virtserialport,chardev={name},name={name}"]


def qemu_command(device, initrd, flash, results, log, control, share, shell, work):
    command = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", str(MEMORY_MIB), "-no-reboot",
               "-nic", "none", "-kernel", os.path.join(device.kernel, "root", "boot", f"vmlinuz-{device.abi}"),
               "-initrd", initrd,
               "-append", "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=0",
               *disk(flash, "flash"), *disk(results, "results"), *disk(log, "log"),
               "-device", "virtio-serial-device",
               *port("control", f"socket,path={commas(control)}")]
    if share:
        command += ["-fsdev", f"local,id=host,path={commas(os.path.abspath(share))},security_model=none",
                    "-device", "virtio-9p-device,fsdev=host,mount_tag=host"]
    if shell:
        return command + ["-nographic"]
    return command + ["-display", "none", "-monitor", "none",
                      "-chardev", f"file,id=console,path={commas(os.path.join(work, 'console'))}",
                      "-serial", "chardev:console",
                      *port("stdout", f"file,path={commas(os.path.join(work, 'stdout'))}"),
                      *port("stderr", f"file,path={commas(os.path.join(work, 'stderr'))}")]


class Boot:
    """One boot of qemu: started, waited for, or stopped."""

    def __init__(self, command, work, shell, out, err):
        self.work, self.shell, self.out, self.err = work, shell, out, err
        self.qemu, self.followers, self.connection, self.ready = None, [], None, False
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(work, "control"))
        self.listener.listen(1)
        self.command = command

    def start(self):
        """qemu, and in a script's run the followers of its files.  In a run
        of its own session, with no terminal, a Ctrl-C or a hang-up reaches
        this program, which then powers the device off, and not qemu, which
        would stop at once; the followers too outlive such a signal, to pass
        on what the device wrote before its power-off."""
        log = open(os.path.join(self.work, "qemu.log"), "ab")
        old = signal.pthread_sigmask(signal.SIG_BLOCK, Signals.NAMES + (signal.SIGALRM,))
        try:
            if self.shell:
                self.qemu = subprocess.Popen(self.command, stderr=log)
            else:
                for name in ("stdout", "stderr", "console"):
                    open(os.path.join(self.work, name), "wb").close()
                self.qemu = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                             start_new_session=True)
                for name, stream in (("stdout", self.out), ("stderr", self.err), ("console", self.err)):
                    self.followers.append(subprocess.Popen(
                        ["tail", "-c", "+1", "-s", "0.1", "-f", f"--pid={self.qemu.pid}",
                         os.path.join(self.work, name)], stdin=subprocess.DEVNULL, stdout=stream,
                        start_new_session=True))
        finally:
            log.close()
            signal.pthread_sigmask(signal.SIG_SETMASK, old)

    def wait(self, limit):
        """Until qemu ends, the time limit set once the guest said "ready";
        returns qemu's status."""
        pidfd = os.pidfd_open(self.qemu.pid)
        try:
            with selectors.DefaultSelector() as selector:
                selector.register(pidfd, selectors.EVENT_READ, "qemu")
                selector.register(self.listener, selectors.EVENT_READ, "listener")
                heard = b""
                while True:
                    for key, _ in selector.select():
                        if key.data == "qemu":
                            return self.qemu.wait()
                        if key.data == "listener":
                            self.connection, _ = self.listener.accept()
                            selector.unregister(self.listener)
                            selector.register(self.connection, selectors.EVENT_READ, "control")
                            continue
                        try:
                            data = self.connection.recv(4096)
                        except OSError:
                            data = b""
                        if not data:
                            selector.unregister(self.connection)
                        heard += data
                        if not self.ready and b"ready\n" in heard:
                            self.ready = True
                            if limit:
                                signal.setitimer(signal.ITIMER_REAL, limit)
        finally:
            os.close(pidfd)

    def power_off(self, ask=True):
        """A device that listens is asked, and given STOP_WAIT seconds; one
        still booting, with nothing of the script run yet, is stopped at
        once."""
        if self.qemu is None:
            return
        if self.ready and ask:
            try:
                self.connection.sendall(b"off\n")
                self.qemu.wait(STOP_WAIT)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.qemu.kill()
        self.qemu.wait()

    def finish(self):
        """The followers, which end after qemu with all it wrote; nothing of
        the boot is left."""
        for follower in self.followers:
            follower.wait()
        for s in (self.connection, self.listener):
            if s is not None:
                s.close()


def boot(device, flash, initrd, share, limit, mode, name, work, out=1, err=2):
    """Boots the device (mode "script", with the script's name, "piped" or
    "shell") and returns the results the guest wrote as it powered off
    (path: bytes; "status" among them); raises Ended at a signal or the
    time limit, or when the device failed."""
    results = os.path.join(work, "results.img")
    with open(results, "wb") as f:
        f.truncate(RESULTS_SIZE)
    # The power cut log's disk: what the flash held before the recording,
    # and room for twice its pages written.
    log = os.path.join(work, "log.img")
    with open(log, "wb") as f:
        f.truncate(LOG_FLASHES * os.path.getsize(flash))
    command = qemu_command(device, initrd, flash, results, log, os.path.join(work, "control"), share,
                           mode == "shell", work)
    with Signals(limit):
        machine = Boot(command, work, mode == "shell", out, err)
        try:
            machine.start()
            if mode == "shell":
                say("booting; leave the device's shell to power it off (Ctrl-A X stops it at once)", err)
            elif mode == "piped":
                say("booting; running the commands read from standard input on the device", err)
            else:
                say(f"booting; running {name} on the device", err)
            status = machine.wait(limit)
            signal.setitimer(signal.ITIMER_REAL, 0)
            machine.finish()
        except Stop as stop:
            machine.power_off()
            machine.finish()
            if mode == "shell" and machine.qemu is not None:
                # The shell's prompt may end the terminal's last line; after
                # a hang-up the terminal may be gone.
                try_say_newline()
            raise Ended(stop.status, stop.text + ("; the device is powered off" if machine.qemu else ""))
        except BaseException:
            machine.power_off(ask=False)
            machine.finish()
            raise
    if status > 0:
        with open(os.path.join(work, "qemu.log"), "rb") as f:
            os.write(err, f.read())
        raise failed("qemu-system-arm failed")
    found = read_results(results)
    if not found.get("status", b"").strip().isdigit():
        ran = {"shell": "its shell was left", "piped": "the commands from standard input ended"}
        raise failed(f"the device stopped before {ran.get(mode, 'the script ended')}")
    return found


def try_say_newline():
    try:
        os.write(2, b"\n")
    except OSError:
        pass


def read_results(path):
    """The files of the guest's /run/results, by their paths in it."""
    found = {}
    try:
        with tarfile.open(path, "r:") as archive:
            for member in archive:
                if member.isfile():
                    found[member.name.partition("/")[2]] = archive.extractfile(member).read()
    except (tarfile.TarError, OSError):
        pass
    return found


# ------------------------------------------------------------------ the sweep
RULES = ("ran", "pages not read", "equal flash")  # how a state got its result


@dataclasses.dataclass
class State:
    """One cut state, by its name (doc/power-cuts.md: "33", "33-torn",
    "33-torn/12-erased"); the judged run's status and output there.  by
    names the state whose run gave them (the state itself when it ran
    there), rule (one of RULES) says how."""
    name: str
    status: int
    output: bytes
    by: str = ""
    rule: str = RULES[0]

    @property
    def k(self):
        """SCRIPT's whole pages (entries)."""
        return int(self.name.split("/")[0].partition("-")[0])

    @property
    def torn(self):
        """Whether SCRIPT's cut is the half model's torn state."""
        return self.name.split("/")[0].endswith("-torn")

    @property
    def kind(self):
        """What the last cut left of its page: "whole", "torn", "erased" ..."""
        return self.name.rpartition("/")[2].partition("-")[2] or "whole"

    def __post_init__(self):
        self.by = self.by or self.name


def settled(name, run, rule):
    """A state that takes the result of run, a state where the judged run ran."""
    return State(name, run.status, run.output, run.by, rule)


def following(name, kinds):
    """The state after name in the sweep's order, at its level: K's torn
    states (kinds), then K+1."""
    head, slash, last = name.rpartition("/")
    k, _, kind = last.partition("-")
    at = kinds.index(kind) + 1 if kind else 0
    return head + slash + (f"{k}-{kinds[at]}" if at < len(kinds) else str(int(k) + 1))


def sweep_states(found, kinds=("torn",)):
    """The states of a sweep's results, in its order, each settled state
    taking its run's result (power-cut's lines), and the seconds they took
    in the guest; kinds: the torn states' names of the sweep's models."""
    states, ran, subs, open_sub = [], [], {}, None
    for line in found.get("states", b"").decode().splitlines():
        words = line.split()
        if words[0] == "sub" and open_sub:
            subs[open_sub] = (subs[open_sub], len(states))
            open_sub = None
        if words[0] == "to":
            run, name = ran[int(words[2])], states[-1].name
            head = name.rpartition("/")[0]
            last = head + ("/" if head else "") + words[1]
            while name != last:
                name = following(name, kinds)
                states.append(settled(name, run, RULES[1]))
        elif words[0] == "sub" and words[2] == "=":
            a, b = subs[words[3]]
            cut = len(words[3])
            states += [settled(words[1] + s.name[cut:], s, RULES[2]) for s in states[a:b]]
        elif words[0] == "sub":
            subs[words[1]], open_sub = len(states), words[1]
        elif words[1] == "=":
            states.append(settled(words[0], ran[int(words[2])], RULES[2]))
        else:
            ran.append(State(words[0], int(words[1]), found.get(f"out/{len(ran)}", b"")))
            states.append(ran[-1])
    if "centiseconds" not in found or not states:
        raise failed("the device did not bring back the sweep's results")
    return states, int(found["centiseconds"]) / 100


def span(states):
    """The name of a run of states: "0-32", or "32-torn to 34" when an end
    is no plain number."""
    a, b = states[0], states[-1]
    if a is b:
        return a.name
    return a.name + ("-" if a.name.isdigit() and b.name.isdigit() else " to ") + b.name


def runs(states, same):
    """The states in runs of neighbours for which same(a, b) holds."""
    groups = []
    for state in states:
        if groups and same(groups[-1][-1], state):
            groups[-1].append(state)
        else:
            groups.append([state])
    return groups


def print_runs(states, out):
    """Runs of states with the same status and output, each with its output
    indented, its first and last 3 lines when longer."""
    for group in runs(states, lambda a, b: (a.status, a.output) == (b.status, b.output)):
        out.write(b"pages %s: status %d\n" % (span(group).encode(), group[0].status))
        lines = group[0].output.split(b"\n")
        if lines[-1] == b"":
            lines.pop()
        if len(lines) > 7:
            lines = lines[:3] + [b"..."] + lines[-3:]
        out.writelines(b"    " + line + b"\n" for line in lines)


def write_report(states, path):
    sums = {}
    with open(path, "w") as f:
        for s in states:
            if id(s.output) not in sums:
                sums[id(s.output)] = hashlib.sha256(s.output).hexdigest()
            cut = s.name if s.kind == "whole" else s.name[:-len(s.kind) - 1]
            f.write(f"{cut}\t{s.kind}\t{s.status}\t{sums[id(s.output)]}\t{s.by}\n")


def verdict(states, seconds):
    """The sweep's last line and its exit status."""
    failing = [g for g in runs(states, lambda a, b: a.status and b.status) if g[0].status]
    counts = {rule: 0 for rule in RULES}
    for s in states:
        counts[s.rule] += 1
    rules = f"{counts[RULES[0]]} ran" + "".join(f", {counts[r]} settled by {r}" for r in RULES[1:] if counts[r])
    cost = f"{len(states)} states checked in {seconds:.1f} s, {seconds / len(states):.3f} s each: {rules}"
    count = sum(len(g) for g in failing)
    if count:
        names = "".join(" " + span(g) for g in failing)
        return f"the check failed at {count} of {len(states)} cut states:{names} ({cost})", 1
    return f"the check passed at all {len(states)} cut states ({cost})", 0


def sweep(device, table, flash, script, check, args=(), share="", limit=0, out=1, err=2, every=False, cuts=None):
    """The sweep on a flash file (every: CHECK run at every state; cuts:
    how it cuts, Cuts(), limit the whole boot's): the script's status (its
    run's, or the device's), and the cut states with the guest's seconds
    when it ran."""
    cuts = cuts or Cuts()
    with tempfile.TemporaryDirectory(prefix="device.") as work:
        run = Run(script, list(args), check, "every" if every else "sweep", cuts)
        found = boot_run(device, table, flash, share, limit, run, work, out, err)
        status = int(found["status"])
        if status != 0:
            return status, [], 0
        states, seconds = sweep_states(found, kinds_of(cuts.models))
        return status, states, seconds


def boot_run(device, table, flash, share, limit, run, work, out=1, err=2, mode="script"):
    """The initramfs for run, and its boot."""
    initrd = os.path.join(work, "initrd.gz")
    make_initramfs(device, table, share, run, initrd, work)
    return boot(device, flash, initrd, share, limit, mode, os.path.basename(run.script), work, out, err)


def run_script(device, table, flash, script, args=(), share="", limit=0, out=1, err=2):
    """A script on a flash file, its streams on out and err; its status."""
    with tempfile.TemporaryDirectory(prefix="device.") as work:
        return int(boot_run(device, table, flash, share, limit, Run(script, list(args)), work, out, err)["status"])


# -------------------------------------------------------------------- the run
def keep(opts, device, table, flash, work, out=1, err=2):
    """-k: the script on a copy of the flash, left as the cut point left it;
    then CHECK's status there, or a boot of the copy with a shell."""
    if flash == os.path.join(work, "flash.img"):
        copy = os.path.join(work, "cut.img")
    else:
        copy = f"{flash}.cut-{opts.keep.replace('/', '_')}"
    if subprocess.run(["cp", "--sparse=always", flash, copy]).returncode != 0:
        raise failed(f"cannot copy {flash} to {copy}")
    run = Run(opts.script, opts.args, opts.check, f"keep {opts.keep}", Cuts(0, opts.models, opts.boot))
    found = boot_run(device, table, copy, opts.share, opts.limit, run, work, out, err)
    if "kept" not in found:
        os.remove(copy)
        return int(found["status"])
    if copy != os.path.join(work, "cut.img"):
        say(f"the flash after cut point {opts.keep} is kept in {copy}; {flash} is as it was", err)
    if opts.check:
        return int(found["status"])
    shell = os.path.join(work, "shell")
    os.mkdir(shell)
    return shell_or_piped(device, table, copy, opts, shell)


def shell_or_piped(device, table, flash, opts, work):
    """A shell on the terminal, or the commands read from standard input."""
    if os.isatty(0):
        return int(boot_run(device, table, flash, opts.share, opts.limit, Run(), work, mode="shell")["status"])
    found = boot_run(device, table, flash, opts.share, opts.limit, Run(read_commands(work)), work, mode="piped")
    return int(found["status"])


def read_commands(work):
    """Standard input, when it is not a terminal, as the script."""
    commands = os.path.join(work, "commands")
    with open(commands, "wb") as f:
        shutil.copyfileobj(sys.stdin.buffer, f)
    return commands


def printed_sweep(opts, device, table, flash):
    """-c: the sweep's runs of states on standard output, the report, the
    last line; 0 when CHECK passed at every state."""
    cuts = Cuts(opts.limit, opts.models, opts.boot, int(opts.depth or 1))
    status, states, seconds = sweep(device, table, flash, opts.script, opts.check, opts.args, opts.share,
                                    every=opts.every, cuts=cuts)
    if status != 0:
        return status
    with os.fdopen(1, "wb", closefd=False) as out:
        print_runs(states, out)
    if opts.report:
        write_report(states, opts.report)
    if opts.picture:
        with open(opts.picture, "w", encoding="utf-8") as f:
            f.write(picture.svg(states, f"{os.path.basename(opts.script)} checked by {os.path.basename(opts.check)}"))
    line, status = verdict(states, seconds)
    say(line)
    return status


def end_on_signal(signum, frame):
    raise Ended(128 + signum, f"stopped by {signal.Signals(signum).name}")


def run(argv):
    """The run that the command line asks for; returns its exit status or
    raises Ended."""
    opts = parse_options(argv)
    table = read_table(opts.table)
    images = images_for(table, opts.table, opts.flash)
    # A signal before the boot only ends the run, which cleans up.
    for s in Signals.NAMES:
        signal.signal(s, end_on_signal)
    with tempfile.TemporaryDirectory(prefix="device.") as work:
        script, mode = opts.script, "script"
        if not script:
            mode = "shell" if os.isatty(0) else "piped"
            if mode == "piped":
                script = read_commands(work)
        device = prepared(target_dir())
        flash = opts.flash or os.path.join(work, "flash.img")
        make_flash(flash, table, images)
        if opts.keep:
            return keep(opts, device, table, flash, work)
        if opts.check:
            return printed_sweep(opts, device, table, flash)
        found = boot_run(device, table, flash, opts.share, opts.limit, Run(script, opts.args), work, mode=mode)
        return int(found["status"])


def main(argv):
    try:
        return run(argv)
    except Ended as end:
        for s in Signals.NAMES:
            signal.signal(s, signal.SIG_IGN)
        if end.text:
            try:
                say(end.text)
            except OSError:
                pass
        return end.status
