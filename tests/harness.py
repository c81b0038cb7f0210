"""Runs the built tools from the outside against throw-away flash fixtures.

A Flash is a private root holding a partition table at proc/mtd and partition
images at dev/mtdN.  A tool runs there in one of two ways:

- on image files: the images are regular files, so the tools work in bytes.
  The host executables run chrooted into the root, in a user namespace of
  their own where the caller is root, so no privileges are needed; the
  target executables run under qemu-arm -L ROOT, which serves the root's
  files to the guest as /proc/mtd and /dev/mtdN.
- on emulated flash page devices (page=True): flash_emulator serves the
  table and the images as character devices that count in 512-byte pages,
  injects faults and records every device call and every write to stderr.

The environment says which executables to run: TOOLS_DIR (the build folder),
TOOLS_QEMU (the qemu-arm command line for target executables, empty for host
ones), FLASH_EMULATOR (the emulator; page tests are skipped without it),
TOOLS_STRACE_DIR (where qemu's system call logs go, for the audit) and
TOOLS_DYNAMIC=1 for dynamically linked host executables (the sanitizer build).
"""

import ctypes
import errno
import fcntl
import os
import resource
import shlex
import shutil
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
STRACE_DIR = os.environ.get("TOOLS_STRACE_DIR", "")
DYNAMIC = os.environ.get("TOOLS_DYNAMIC") == "1"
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


def qemu_prefix(root, log=True):
    """qemu-arm and its options.  Without log, no system call log is kept:
    qemu's log file would take the number of a standard stream that the
    tool was started without, and the tool's writes would land in it."""
    prefix = list(QEMU)
    if STRACE_DIR and log:
        os.makedirs(STRACE_DIR, exist_ok=True)
        prefix += ["-d", "strace", "-D", os.path.join(STRACE_DIR, uuid.uuid4().hex + ".log")]
    if root is not None:
        prefix += ["-L", root]
    return prefix


class Flash:
    """A root with a partition table and partition images; table None means
    there is no /proc/mtd at all."""

    def __init__(self, table=None, devices=None):
        self.dir = tempfile.TemporaryDirectory(prefix="flash-")
        self.root = self.dir.name
        os.makedirs(os.path.join(self.root, "proc"))
        os.makedirs(os.path.join(self.root, "dev"))
        os.makedirs(os.path.join(self.root, "bin"))
        if table is not None:
            with open(os.path.join(self.root, "proc", "mtd"), "w") as f:
                f.write(table)
        self.devices = sorted((devices or {}).keys())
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
        with open(self.path(number), "rb") as f:
            return f.read()

    def write_image(self, number, data):
        with open(self.path(number), "wb") as f:
            f.write(data)

    def file(self, name):
        return os.path.join(self.root, name)

    def run(self, tool, *args, stdin=b"", page=False, faults=(), fsize_limit=None,
            stdout=None, env=None, pipe_reads=None, stdin_file=None, closed=(), cpu_limit=None,
            watch=None, private_root=True):
        """Runs tool with args.  stdin is bytes, read from a regular file (so
        each read delivers all it asks for), or pipe_reads a list of byte
        strings that each arrive as one separate read of a pipe.  stdout may be
        an open file to write to instead of a pipe, and stdin_file one to read
        from.  closed lists standard descriptors that the tool starts without,
        and cpu_limit caps its processor seconds, so that a runaway loop fails
        instead of hanging the suite.  watch names the file (a path, or
        "stdin" or "stdout") that file faults apply to: the tool then runs
        under the emulator, on plain files, with paths taken from its working
        folder, the root.  Without private_root a tool on images runs from
        the root as its working folder but sees the machine's own / (for
        miscctl -f, which needs no partition table).  The Result's argv0 is
        the program's name as invoked."""
        exe = tool_path(tool)
        log_path = None
        executable = None
        chroot_to = None
        if page or watch:
            if not EMULATOR:
                raise unittest.SkipTest("flash_emulator is not built")
            log_path = os.path.join(self.root, "calls.log")
            cmd = [EMULATOR, "--log", log_path]
            if page and os.path.exists(os.path.join(self.root, "proc", "mtd")):
                cmd += ["--mtd", os.path.join(self.root, "proc", "mtd")]
            for number in self.devices if page else ():
                cmd += ["--device", f"{number}={self.path(number)}"]
            if watch:
                cmd += ["--file", watch if watch in ("stdin", "stdout") else self.file(watch)]
            for fault in faults:
                cmd += ["--fault", fault]
            cmd.append("--")
            cmd += (qemu_prefix(None, log=not closed) + ["-0", exe] if is_target() else []) + [exe]
            argv0 = exe
        elif is_target():
            cmd = qemu_prefix(self.root if private_root else None, log=not closed) + ["-0", exe, exe]
            argv0 = exe
        elif not private_root:
            cmd = [exe]
            argv0 = exe
        else:
            why_no_private_root = private_root_unavailable()
            if why_no_private_root:
                raise unittest.SkipTest(why_no_private_root)
            argv0 = executable = "/bin/" + tool
            shutil.copy(exe, self.root + executable)
            if DYNAMIC:
                copy_shared_libraries(exe, self.root)
            cmd = [argv0]
            chroot_to = self.root

        def setup():
            if cpu_limit is not None:
                resource.setrlimit(resource.RLIMIT_CPU, (cpu_limit, cpu_limit))
            if fsize_limit is not None:
                # With SIGXFSZ ignored a write past the limit fails with EFBIG.
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize_limit, fsize_limit))
            if chroot_to:
                # subprocess would report any exception here only as "Exception
                # occurred in preexec_fn": the cause goes back through a pipe
                # of its own (closed on exec), and stderr stays the tool's.
                try:
                    enter_private_root(chroot_to)
                except BaseException as e:
                    os.write(setup_failure[1], str(e).encode())
                    os._exit(127)
            for fd in closed:
                os.close(fd)

        full_env = {"PATH": "/usr/bin:/bin"}
        if DYNAMIC:
            full_env.update((k, os.environ[k]) for k in SANITIZER_OPTIONS if k in os.environ)
        full_env.update(env or {})
        setup_failure = os.pipe() if chroot_to else None
        own_stdin = None
        if stdin_file is None and pipe_reads is None:
            stdin_file = own_stdin = tempfile.TemporaryFile()
            own_stdin.write(stdin)
            own_stdin.seek(0)
        proc = subprocess.Popen(cmd + list(args), executable=executable, cwd=self.root, env=full_env,
                                stdin=stdin_file or subprocess.PIPE, stdout=stdout or subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=setup)
        if setup_failure:
            os.close(setup_failure[1])
        if pipe_reads is not None:
            out, err = feed_in_reads(proc, pipe_reads)
        else:
            out, err = proc.communicate(timeout=300)
        if own_stdin:
            own_stdin.close()
        if setup_failure:
            with open(setup_failure[0], "rb") as f:
                failure = f.read().decode()
            if failure:
                raise OSError(f"setting up the private root {chroot_to} failed: {failure}")
        log = []
        if log_path and os.path.exists(log_path):
            with open(log_path) as f:
                log = f.read().splitlines()
            os.unlink(log_path)
        result = Result(proc.returncode, out or b"", err, log)
        result.argv0 = argv0
        return result


def copy_shared_libraries(exe, root):
    """Copies the libraries that ldd lists for exe, and the loader, into root."""
    listing = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    for word in listing.split():
        if word.startswith("/"):
            os.makedirs(root + os.path.dirname(word), exist_ok=True)
            shutil.copy(word, root + word)


CLONE_NEWNS, CLONE_NEWUSER = 0x20000, 0x10000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
_libc = None


def libc():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    return _libc


def check(result, what):
    if result != 0:
        code = ctypes.get_errno()
        raise OSError(code, f"{what}: {os.strerror(code)}")


def new_user_namespace(flags):
    """unshare(CLONE_NEWUSER | flags) with the caller's uid and gid mapped to
    root in the new namespace, so that chroot and mounts are allowed there and
    the caller's files stay the caller's.  False where the kernel makes no
    user namespace (it refuses one inside a chroot, or where they are turned
    off)."""
    uid, gid = os.geteuid(), os.getegid()
    if libc().unshare(ctypes.c_int(CLONE_NEWUSER | flags)) != 0:
        return False
    for name, text in (("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")):
        with open(f"/proc/self/{name}", "w") as f:
            f.write(text)
    return True


_unavailable = None


def private_root_unavailable():
    """Why this process cannot give a child a private root, or "" when it
    can: as root always, otherwise in a user namespace."""
    global _unavailable
    if _unavailable is None:
        _unavailable = ""
        if os.geteuid() != 0:
            pid = os.fork()
            if pid == 0:
                code = 255
                try:
                    code = 0 if new_user_namespace(0) else ctypes.get_errno()
                finally:
                    os._exit(code)
            _, status = os.waitpid(pid, 0)
            code = os.waitstatus_to_exitcode(status)
            if code != 0:
                _unavailable = ("a private root for the host executables needs root or a user namespace:"
                                f" {os.strerror(code) if 0 < code < 255 else 'the uid and gid maps failed'}")
    return _unavailable


def enter_private_root(root):
    """Runs in the child: makes root its root directory, and for the
    sanitizer build gives it a private /proc there.  In a user and mount
    namespace of the child's own; as root where no user namespace can be
    made (inside a chroot) the chroot alone, or a mount namespace whose
    mounts under root are kept from the caller's namespace."""
    if new_user_namespace(CLONE_NEWNS if DYNAMIC else 0):
        # A mount namespace made with a new user namespace gets the caller's
        # shared mounts as slaves: nothing mounted here reaches the caller.
        if DYNAMIC:
            private_proc(root)
    elif os.geteuid() != 0:
        check(-1, "user namespace")
    elif DYNAMIC:
        check(libc().unshare(ctypes.c_int(CLONE_NEWNS)), "mount namespace")
        private_proc(root, unless_shared=not make_private(root))
    os.chroot(root)
    os.chdir("/")


def make_private(path):
    """Stops mounts under path from propagating, from the nearest mount point
    above it; False when there is none in sight (in a chroot "/" is often no
    mount point)."""
    while True:
        if libc().mount(b"none", path.encode(), None, ctypes.c_ulong(MS_REC | MS_PRIVATE), None) == 0:
            return True
        if ctypes.get_errno() != errno.EINVAL:
            check(-1, f"making the mounts at {path} private")
        if path == "/":
            return False
        path = os.path.dirname(path)


def is_shared(mount_point):
    """Whether the mount at mount_point propagates to other namespaces."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            if fields[4] == mount_point:
                found = fields[6:fields.index("-")]
    return any(field.startswith("shared:") for field in found)


def private_proc(root, unless_shared=False):
    """Runs in the child, in its own mount namespace, before chroot.  The
    sanitizer runtime reads its own process's entries under /proc, which the
    root's proc/ lacks, and procfs has no mtd to stand in for the table.  So
    root/proc becomes a tmpfs holding a copy of the table and the child's
    /proc/PID entry with "self" pointing at it.  unless_shared: the tmpfs is
    taken away again, with its copies, if it propagated outside."""
    proc = os.path.join(root, "proc")
    table = None
    if os.path.exists(os.path.join(proc, "mtd")):
        with open(os.path.join(proc, "mtd"), "rb") as f:
            table = f.read()
    pid = str(os.getpid())
    check(libc().mount(b"tmpfs", proc.encode(), b"tmpfs", ctypes.c_ulong(0), None), f"tmpfs on {proc}")
    if unless_shared and is_shared(proc):
        libc().umount2(proc.encode(), 0)
        raise OSError(errno.EPERM, f"no user namespace, and mounts at {proc} would show outside this"
                                   " mount namespace, as no mount point above it can be made private")
    if table is not None:
        with open(os.path.join(proc, "mtd"), "wb") as f:
            f.write(table)
    os.mkdir(os.path.join(proc, pid))
    check(libc().mount(f"/proc/{pid}".encode(), os.path.join(proc, pid).encode(), None, ctypes.c_ulong(MS_BIND),
                       None), f"/proc/{pid} on {proc}/{pid}")
    os.symlink(pid, os.path.join(proc, "self"))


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


# ---------------------------------------------------------- the virtual device
# Its suites call the host side's functions (virtual_device/device.py) on a
# prepared device, and run scripts/device.sh itself, as a user types it, for
# what only the command shows: the signals, the shell, piped commands, bad
# input and a sweep's printed lines.
import string  # noqa: E402
import sys  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEVICE_SH = os.path.join(SOURCE_DIR, "scripts", "device.sh")
sys.path.insert(0, os.path.join(SOURCE_DIR, "virtual_device"))
import device  # noqa: E402  (the host side of the virtual device)


def device_unprepared():
    """The reason to skip a case that boots the device, or None."""
    missing = device.unprepared()
    return missing and f"the virtual device is not prepared ({missing}): scripts/prepare_device.sh prepares it"


class GuestScript(string.Template):
    """A guest shell script with named placeholders, @@name, which leave the
    shell's own $ alone; the caller quotes each value (shlex.quote) or
    builds it from quoted words."""
    delimiter = "@@"


def run_device(*args, timeout=1500, **kwargs):
    """scripts/device.sh with its output streams captured."""
    return subprocess.run([DEVICE_SH, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          **kwargs)


def started(*args, tmp, **kwargs):
    """scripts/device.sh in a session of its own, as a terminal's job is,
    with its temporary files in tmp."""
    return subprocess.Popen([DEVICE_SH, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, env=dict(os.environ, TMPDIR=tmp), **kwargs)


def processes_naming(path):
    """The processes whose command line names path (qemu and tail name the
    run's temporary folder)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if path.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def captured(fn, *args, **kwargs):
    """fn(*args, out=FD, err=FD, **kwargs) with the two streams in files:
    (its result, standard output, standard error)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = fn(*args, out=out.fileno(), err=err.fileno(), **kwargs)
        out.seek(0)
        err.seek(0)
        return result, out.read(), err.read()
