"""Runs the built tools from the outside against throw-away flash fixtures,
and holds the fixtures the suites share.

Every run goes through flash_emulator, with no privileges: how it serves a
Flash's table and images to the tool, and qemu-arm for the target, is in
doc/testing.md ("How the suites run the tools").  The environment names what
runs: TOOLS_DIR (the build folder), TOOLS_QEMU (the qemu-arm command line for
target executables, empty for host ones), FLASH_EMULATOR and
TOOLS_STRACE_DIR (where qemu's system call logs go, for the audit); the
sanitizers' *SAN_OPTIONS pass through to the tool.
"""

import dataclasses
import fcntl
import os
import resource
import shlex
import signal
import subprocess
import tempfile
import termios
import threading
import unittest
import uuid

TOOLS_DIR = os.path.abspath(os.environ.get("TOOLS_DIR", "build"))
QEMU = shlex.split(os.environ.get("TOOLS_QEMU", ""))
EMULATOR = os.path.abspath(os.environ["FLASH_EMULATOR"]) if os.environ.get("FLASH_EMULATOR") else ""
NO_EMULATOR = ("FLASH_EMULATOR names no emulator: ctest in a host build for x86-64 Linux sets it"
               " (tests/flash_emulator/)")
STRACE_DIR = os.environ.get("TOOLS_STRACE_DIR", "")
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

PAGE = 512
CHUNK = 32 * PAGE
ERASE = 0x20000
HEADING = "dev:    size   erasesize  name\n"
# The boot loader record: its place in the misc partition, its size, and the
# region miscctl reads and writes whole.
RECORD_AT = 16384
RECORD_SIZE = 1088
REGION = 49152


def mtd_table(*entries, erase=ERASE):
    """The kernel's own form of /proc/mtd; entries are (number, size, name)
    or (number, size, name, read_only), read-only ones marked "ro"."""
    return HEADING + "".join(f'mtd{n}: {e[1]:08x} {erase:08x} "{e[2]}"{" ro" if e[3:] and e[3] else ""}\n'
                             for e in entries for n in (e[0],))


def record(command=b"", status=b"", recovery=b""):
    """A boot loader record of the three fields, each padded with zeros."""
    return command.ljust(32, b"\0") + status.ljust(32, b"\0") + recovery.ljust(1024, b"\0")


def printed(rec):
    """What miscctl prints for a record: the text from the start of each
    field up to the next zero byte, which may lie in a later field."""
    return b"command=%s\nstatus=%s\nrecovery=%s\n" % tuple(rec[at:].split(b"\0")[0] for at in (0, 32, 64))


def pattern(size, variant=1):
    """size bytes of a repeatable pattern without zero bytes, so that a byte
    written where it should not be shows."""
    out = bytearray(size)
    x = variant
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out[i] = (x >> 16) % 255 + 1
    return bytes(out)


class Result:
    def __init__(self, rc, out, err, log):
        self.rc, self.out, self.err = rc, out, err
        self.calls = []          # device calls: ("read", count, result), ...
        self.stderr_writes = []  # each write to stderr, as bytes
        self.device_fds = []     # the descriptor of each device that was opened
        for line in log:
            words = line.split()
            if not words:
                continue
            kind = words[0]
            if kind == "stderr":
                self.stderr_writes.append(bytes.fromhex(words[1]) if len(words) > 1 else b"")
            elif kind == "open":
                self.calls.append(("open", words[1], words[2], "ok" if words[4] != "-1" else words[5]))
                if words[4] != "-1" and words[1] != "/proc/mtd":
                    self.device_fds.append(int(words[4]))
            elif kind in ("read", "write"):
                self.calls.append((kind, int(words[2]), int(words[4])))
            elif kind == "lseek":
                self.calls.append(("lseek", int(words[2]), int(words[5])))
            elif kind == "close":
                self.calls.append(("close",))
            elif kind in ("fsync", "fdatasync"):
                self.calls.append((kind,))

    def device_calls(self):
        """The calls on flash devices, without the partition table's open."""
        return [c for c in self.calls if not (c[0] == "open" and c[1] == "/proc/mtd")]

    def __repr__(self):
        return f"Result(rc={self.rc}, out={self.out[:200]!r}, err={self.err!r})"


def tool_path(tool):
    return os.path.join(TOOLS_DIR, tool)


def is_target():
    return bool(QEMU)


def qemu_prefix(log=True):
    """qemu-arm and its options.  Without log, no system call log is kept:
    qemu's log file would take the number of a standard stream that the
    tool was started without, and the tool's writes would land in it."""
    prefix = list(QEMU)
    if STRACE_DIR and log:
        os.makedirs(STRACE_DIR, exist_ok=True)
        prefix += ["-d", "strace", "-D", os.path.join(STRACE_DIR, uuid.uuid4().hex + ".log")]
    return prefix


def emulator_command(log=None, table=None, devices=(), watch=None, faults=(), emulator=None):
    """flash_emulator's command line up to its "--".  log: the file of its
    record of calls (None: no record); table: the file served as /proc/mtd
    (None: no /proc/mtd at all); devices: ("--device", N, path) for each
    page device /dev/mtdN (N "7:ro" for a read-only one), ("--image", N,
    path) for each served as the image file itself; watch: the file that
    the file faults act on; faults: the emulator's faults; emulator: the
    emulator to run, EMULATOR by default."""
    cmd = [emulator or EMULATOR]
    if log:
        cmd += ["--log", log]
    if table:
        cmd += ["--mtd", table]
    for option, number, path in devices:
        cmd += [option, f"{number}={path}"]
    if watch:
        cmd += ["--file", watch]
    for fault in faults:
        cmd += ["--fault", fault]
    return cmd + ["--"]


def emulator_log(path):
    """The lines of the emulator's record of calls at path, which is
    removed so that the next run's record is its own; none when there is
    no record."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        log = f.read().splitlines()
    os.unlink(path)
    return log


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


@dataclasses.dataclass(frozen=True)
class How:
    """How a run of Flash.run is set up: closed, the standard descriptors
    the tool starts without; limits, resource limits by resource.RLIMIT_*
    (the emulator's too, whose log stays small): a processor limit makes a
    runaway loop fail instead of hang, and a write past a file size limit
    fails with EFBIG; page, /dev/mtdN are page devices, not the image
    files; faults, the emulator's faults; watch, the file that the file
    faults act on, a path in the folder, "stdin" or "stdout"."""
    closed: tuple = ()
    limits: dict = None
    page: bool = False
    faults: tuple = ()
    watch: str = None


class Flash:
    """A folder with a partition table and partition images, served to the
    tool as /proc/mtd and /dev/mtdN; table None means there is no /proc/mtd
    at all.  The folder is the tool's working folder."""

    def __init__(self, table=None, devices=None):
        self.dir = tempfile.TemporaryDirectory(prefix="flash-")
        self.root = self.dir.name
        os.makedirs(os.path.join(self.root, "proc"))
        os.makedirs(os.path.join(self.root, "dev"))
        self.table = os.path.join(self.root, "proc", "mtd") if table is not None else None
        if table is not None:
            with open(self.table, "w") as f:
                f.write(table)
        self.devices = []
        for number, data in (devices or {}).items():
            self.write_image(number, data)

    def close(self):
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def path(self, number):
        return os.path.join(self.root, "dev", f"mtd{number}")

    def image(self, number):
        return read_file(self.path(number))

    def write_image(self, number, data):
        with open(self.path(number), "wb") as f:
            f.write(data)
        self.devices = sorted(set(self.devices) | {number})

    def file(self, name):
        return os.path.join(self.root, name)

    def emulator(self, log, how):
        """The emulator's command line up to its "--"."""
        devices = [("--device" if how.page else "--image", number, self.path(number)) for number in self.devices]
        watch = how.watch
        if watch and watch not in ("stdin", "stdout"):
            watch = self.file(watch)
        return emulator_command(log, self.table, devices, watch, how.faults)

    def run(self, tool, *args, stdin=b"", stdout=None, env=None, how=How()):
        """Runs tool (a name in TOOLS_DIR, or a path) with args under the
        emulator, set up as how says, and returns its Result; argv0 is the
        name it was run as.

        stdin: bytes, read from a regular file (so each read delivers all it
        asks for); a list of byte strings, each arriving as one read of a
        pipe; or an open file.  stdout: an open file to write to instead of a
        pipe.  env: variables besides PATH."""
        if not EMULATOR:
            raise unittest.SkipTest(NO_EMULATOR)
        exe = tool if os.path.isabs(tool) else tool_path(tool)
        log_path = os.path.join(self.root, "calls.log")
        cmd = self.emulator(log_path, how)
        cmd += (qemu_prefix(log=not how.closed) + ["-0", exe] if is_target() else []) + [exe, *args]

        def setup():
            for limit, value in (how.limits or {}).items():
                if limit == resource.RLIMIT_FSIZE:
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(limit, (value, value))
            for fd in how.closed:
                os.close(fd)

        full_env = {"PATH": "/usr/bin:/bin"}
        full_env.update((k, os.environ[k]) for k in SANITIZER_OPTIONS if k in os.environ)
        full_env.update(env or {})
        reads = stdin if isinstance(stdin, list) else None
        own_stdin = None
        if isinstance(stdin, bytes):
            own_stdin = tempfile.TemporaryFile()
            own_stdin.write(stdin)
            own_stdin.seek(0)
        proc = subprocess.Popen(cmd, cwd=self.root, env=full_env,
                                stdin=subprocess.PIPE if reads is not None else own_stdin or stdin,
                                stdout=stdout or subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=setup)
        if reads is not None:
            out, err = feed_in_reads(proc, reads)
        else:
            out, err = proc.communicate(timeout=300)
        if own_stdin:
            own_stdin.close()
        result = Result(proc.returncode, out or b"", err, emulator_log(log_path))
        result.argv0 = exe
        return result


def feed_in_reads(proc, pieces):
    """Writes each piece to the tool's stdin only once the pipe is empty again,
    so that each arrives as one read of its own."""
    collected = {}

    def drain(name, stream):
        collected[name] = stream.read() if stream else b""

    threads = [threading.Thread(target=drain, args=(n, s)) for n, s in (("out", proc.stdout), ("err", proc.stderr))]
    for t in threads:
        t.start()
    fd = proc.stdin.fileno()
    for piece in pieces:
        os.write(fd, piece)
        while proc.poll() is None and unread(fd) > 0:
            os.sched_yield()
    proc.stdin.close()
    proc.wait(timeout=120)
    for t in threads:
        t.join()
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()
    return collected.get("out", b""), collected["err"]


def unread(fd):
    buf = bytearray(4)
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return int.from_bytes(buf, "little")
