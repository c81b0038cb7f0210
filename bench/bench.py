"""Benchmarks of the two tools, each figure beside its reference from the
same run: throughput against dd and cat; file sizes, the system calls of a
short run and peak memory against the floor, bench/floor.cpp, a program that
only writes a line, built with the very commands that build zq_flash; and a
dump on the virtual device (scripts/device.sh) through its standard output
against cat of the same image on the host.

Run through bench/run.sh, which names the folders.
"""

import argparse
import ctypes
import glob
import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
IMAGE_MIB = 256
DEVICE_MIB = 64  # the virtual device's dump
PAGE = 512
ROUNDS = 10

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, stdin=None, stdout=None):
    """Runs cmd; returns the seconds it took."""
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdin=stdin, stdout=stdout if stdout is not None else subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=False)
    seconds = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    return seconds


libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long
PTRACE_TRACEME, PTRACE_CONT, PTRACE_SETOPTIONS = 0, 7, 0x4200
PTRACE_O_TRACEEXIT, PTRACE_EVENT_EXIT = 0x40, 6


def peak_memory(cmd, stdin=None, stdout=None, preexec=None):
    """The executable's own peak resident set (VmHWM) in KiB, read when it
    exits, under ptrace.  A child's ru_maxrss would also count the memory of
    the forked Python before the exec."""
    def setup():
        if preexec:
            preexec()
        if libc.ptrace(PTRACE_TRACEME, 0, None, None) != 0:
            raise OSError(ctypes.get_errno(), "ptrace")

    proc = subprocess.Popen(cmd, stdin=stdin, stdout=stdout if stdout is not None else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=setup)
    pid, peak = proc.pid, None
    os.waitpid(pid, 0)  # stopped right after the exec
    libc.ptrace(PTRACE_SETOPTIONS, pid, None, PTRACE_O_TRACEEXIT)
    libc.ptrace(PTRACE_CONT, pid, None, None)
    while True:
        _, status = os.waitpid(pid, 0)
        if not os.WIFSTOPPED(status):
            break
        sig = os.WSTOPSIG(status)
        if sig == signal.SIGTRAP and status >> 16 == PTRACE_EVENT_EXIT:
            with open(f"/proc/{pid}/status") as f:
                peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
            sig = 0
        libc.ptrace(PTRACE_CONT, pid, None, sig or None)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0 or peak is None:
        sys.exit(f"{cmd[0]} failed ({proc.returncode})")
    return peak


def make_image(path, mib):
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        for i in range(mib):
            f.write(block[i:] + block[:i])


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def throughput(zq_flash, scratch):
    """Best rates in MiB/s of dumps to /dev/null and restores onto an image
    file, by (kind, method): zq_flash, dd with the tool's chunk size, and
    cat, taking turns in every round.  zq_flash flushes a restored image to
    its storage before it exits, and so does dd's restore (conv=fsync); cat's
    is left unflushed, to show what the flush costs."""
    source = os.path.join(scratch, "in.img")
    target = os.path.join(scratch, "out.img")
    make_image(source, IMAGE_MIB)
    shutil.copyfile(source, target)
    warm(source)
    pages = str(IMAGE_MIB * MIB // PAGE)

    def dump(method):
        if method == "zq_flash":
            cmd = [zq_flash, "-r", pages, "-f", source]
        elif method == "dd":
            cmd = ["dd", f"if={source}", "of=/dev/null", "bs=16k", "status=none"]
        else:
            cmd = ["cat", source]
        with open(os.devnull, "wb") as null:
            return run(cmd, stdout=null)

    def restore(method):
        os.sync()  # each restore starts without the dirty pages of the last one
        if method == "dd":
            return run(["dd", f"if={source}", f"of={target}", "bs=16k", "conv=notrunc,fsync", "status=none"])
        with open(source, "rb") as src:
            if method == "zq_flash":
                return run([zq_flash, "-w", "-f", target], stdin=src)
            fd = os.open(target, os.O_WRONLY)  # as the tool opens it: no truncation
            try:
                return run(["cat"], stdin=src, stdout=fd)
            finally:
                os.close(fd)

    best = {}
    for _ in range(ROUNDS):
        for kind, action in (("dump", dump), ("restore", restore)):
            for method in ("zq_flash", "dd", "cat"):
                seconds = action(method)
                key = (kind, method)
                best[key] = min(best.get(key, seconds), seconds)
    if not same_file(source, target):
        sys.exit("the restored image differs from its source")
    return {key: IMAGE_MIB / seconds for key, seconds in best.items()}


def same_file(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            block = x.read(MIB)
            if block != y.read(MIB):
                return False
            if not block:
                return True


def compile_command(build, tool):
    """The command that compiles the first source of TOOL in the folder BUILD,
    from its compile_commands.json, and the folder it runs in."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    for entry in entries:
        args = entry.get("arguments") or shlex.split(entry["command"])
        if "-o" in args and args[args.index("-o") + 1].startswith(f"CMakeFiles/{tool}.dir/"):
            return args, entry["directory"]
    sys.exit(f"no compile command for {tool} in {build}")


def link_command(build, tool):
    """The command that links TOOL in the folder BUILD (a Makefile build's
    link.txt: compiler, flags, objects, -o TOOL, libraries), and the folder
    it runs in."""
    found = glob.glob(os.path.join(build, "**", "CMakeFiles", f"{tool}.dir", "link.txt"), recursive=True)
    if not found:
        sys.exit(f"no link command for {tool} in {build} (a Makefile build has it in link.txt)")
    with open(found[0]) as f:
        args = shlex.split(f.readline())
    return args, os.path.dirname(os.path.dirname(os.path.dirname(found[0])))


def build_floor(build, out_dir):
    """Builds bench/floor.cpp in OUT_DIR with the command that compiles
    zq_flash's source in BUILD and the command that links zq_flash there,
    less the tool's objects, libraries and linker map; returns its path."""
    os.makedirs(out_dir, exist_ok=True)
    obj = os.path.join(out_dir, "floor.o")
    exe = os.path.join(out_dir, "floor")
    args, directory = compile_command(build, "zq_flash")
    args[args.index("-o") + 1] = obj
    args[args.index("-c") + 1] = os.path.join(HERE, "floor.cpp")
    subprocess.run(args, cwd=directory, check=True)
    args, directory = link_command(build, "zq_flash")
    flags = [a for a in args[:args.index("-o")]
             if not a.endswith((".o", ".obj")) and not a.startswith("-Wl,-Map=")]
    subprocess.run(flags + [obj, "-o", exe], cwd=directory, check=True)
    return exe


def sizes(binutils, path, scratch):
    """The stripped file's size (stripped as the build strips the tools) and
    text, data and bss as the size tool counts them."""
    copy = os.path.join(scratch, os.path.basename(path) + ".stripped")
    subprocess.run([binutils + "strip", "-o", copy, path], check=True)
    out = subprocess.run([binutils + "size", path], check=True, capture_output=True, text=True).stdout
    text, data, bss = (int(n) for n in out.splitlines()[1].split()[:3])
    return {"file": os.path.getsize(copy), "text": text, "data": data, "bss": bss}


def zq_flash_peaks(exe, scratch):
    """Peak memory of a dump and a restore of the whole image."""
    source = os.path.join(scratch, "in.img")
    target = os.path.join(scratch, "out.img")
    pages = str(IMAGE_MIB * MIB // PAGE)
    with open(os.devnull, "wb") as null:
        dump = peak_memory([exe, "-r", pages, "-f", source], stdout=null)
    with open(source, "rb") as src:
        restore = peak_memory([exe, "-w", "-f", target], stdin=src)
    return {"dump": dump, "restore": restore}


def misc_image(path):
    """A misc partition image of 128 KiB with a boot message in it."""
    image = bytearray(0x20000)
    for offset, text in ((16384, b"boot-recovery"), (16416, b""), (16448, b"recovery\n--wipe_data")):
        image[offset:offset + len(text)] = text
    with open(path, "wb") as f:
        f.write(image)


def misc_root(scratch, exe=None):
    """A private root for miscctl: a partition table and a misc partition,
    and a copy of EXE as bin/miscctl."""
    root = os.path.join(scratch, "root")
    for d in ("proc", "dev", "bin"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "proc", "mtd"), "w") as f:
        f.write('dev:    size   erasesize  name\nmtd0: 00020000 00020000 "misc"\n')
    misc_image(os.path.join(root, "dev", "mtd0"))
    if exe:
        shutil.copy(exe, os.path.join(root, "bin", "miscctl"))
    return root


def takes_device_option(cmd, image):
    """Whether the miscctl of CMD (its executable, maybe behind qemu-arm)
    takes -f DEVICE, the misc partition to use: it then prints the message
    of IMAGE, a misc_image; without the option it fails on "-f"."""
    proc = subprocess.run(cmd + ["-f", image], capture_output=True, check=False)
    return proc.returncode == 0 and proc.stdout.startswith(b"command=boot-recovery\n")


def miscctl_peak(exe, scratch):
    """Peak memory of the largest case: a write of all three fields, full.
    On a partition image with -f where miscctl takes it, else as root in a
    private root holding the partition table and the partition."""
    args = ["-w", "-1", "c" * 40, "-2", "s" * 40, "-3", "r" * 2000]
    image = os.path.join(scratch, "misc.img")
    misc_image(image)
    if takes_device_option([exe], image):
        return peak_memory([exe, "-f", image] + args)
    if os.geteuid() != 0:
        return None
    root = misc_root(scratch, exe)

    def enter():
        os.chroot(root)
        os.chdir("/")

    return peak_memory(["/bin/miscctl"] + args, preexec=enter)


QEMU = ["qemu-arm", "-cpu", "ti925t"]  # an ARMv4T core
# qemu's strace log has one line per system call: "PID name(arguments) = result",
# "PID name(arguments)" alone for exit_group, which does not return, or
# "PID Unknown syscall N".  Other lines, such as the notices of a signal
# ("--- SIGSEGV {...} ---"), are not calls.
CALL_LINE = re.compile(r"^\d+ (?:[A-Za-z_][A-Za-z0-9_]*\(|Unknown syscall \d+)")


def system_calls(args, scratch, root=None):
    """The number of system calls an ARM executable makes under qemu-arm in
    one run, from its first instruction to its exit (exit_group counted):
    args is the executable and its arguments, root qemu-arm's -L folder."""
    log = os.path.join(scratch, "strace.log")
    if os.path.exists(log):
        os.remove(log)
    with open(os.devnull, "wb") as null:
        run(QEMU + (["-L", root] if root else []) + ["-d", "strace", "-D", log] + args, stdout=null)
    with open(log) as f:
        return sum(1 for line in f if CALL_LINE.match(line))


def row(what, figure, reference="", ratio=None):
    """One row of the table."""
    return (what, figure, reference, "" if ratio is None else f"{ratio:.3f}")


def throughput_rows(host, scratch):
    rate = throughput(os.path.join(host, "zq_flash"), scratch)
    rows = []
    labels = {"dump": ("dd bs=16k", "cat"), "restore": ("dd bs=16k conv=fsync", "cat, unflushed")}
    for kind in ("dump", "restore"):
        for ref, label in zip(("dd", "cat"), labels[kind]):
            ours, theirs = rate[(kind, "zq_flash")], rate[(kind, ref)]
            rows.append(row(f"zq_flash {kind}, {IMAGE_MIB} MiB image", f"{ours:,.0f} MiB/s",
                            f"{label}: {theirs:,.0f} MiB/s", ours / theirs))
    return rows


def streamed(cmd, size, env=None):
    """The rate in MiB/s at which CMD's standard output brings its first
    SIZE bytes, from the first byte to the last (a device's boot left out),
    and the SHA-256 of all it wrote."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    digest, got, first, last = hashlib.sha256(), 0, None, None
    while block := proc.stdout.read1(MIB):
        now = time.perf_counter()
        first = first or now
        got += len(block)
        digest.update(block)
        if last is None and got >= size:
            last = now
    err = proc.stderr.read()
    if proc.wait() != 0 or last is None:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}, {got} bytes): {err.decode(errors='replace')}")
    return size / MIB / (last - first), digest.hexdigest()


def device_rows(target, scratch):
    """zq_flash on the virtual device dumps a partition of DEVICE_MIB to the
    host through device.sh's standard output, against cat of the same image
    file on the host, read the same way; the best of 3 rounds for cat, one
    boot for the device."""
    image = os.path.join(scratch, "device.img")
    make_image(image, DEVICE_MIB)
    table = os.path.join(scratch, "device.mtd")
    with open(table, "w") as f:
        f.write(f'dev:    size   erasesize  name\nmtd0: {DEVICE_MIB * MIB:08x} 00020000 "dump"\n')
    script = os.path.join(scratch, "dump.sh")
    with open(script, "w") as f:
        f.write(f"zq_flash -r {DEVICE_MIB * MIB // PAGE} -f /dev/mtd0\n")
    size = DEVICE_MIB * MIB
    cat, want = max(streamed(["cat", image], size) for _ in range(3))
    device = os.path.join(os.path.dirname(HERE), "scripts", "device.sh")
    ours, got = streamed([device, "-f", image, "-t", table, script], size,
                         env=dict(os.environ, TOOLS_TARGET_DIR=target))
    if got != want:
        sys.exit("the virtual device's dump differs from its image")
    return [row(f"zq_flash dump on the virtual device, {DEVICE_MIB} MiB to its stdout", f"{ours:,.1f} MiB/s",
                f"cat on the host: {cat:,.0f} MiB/s", ours / cat)]


def size_rows(binutils, place, floor, tools_dir, scratch):
    rows = []
    for name, exe in (("floor", floor), ("miscctl", os.path.join(tools_dir, "miscctl")),
                      ("zq_flash", os.path.join(tools_dir, "zq_flash"))):
        size = sizes(binutils, exe, scratch)
        what = f"{name} stripped file, {place}"
        figure = f"{size['file']:,} bytes (text {size['text']:,}, data {size['data']:,}, bss {size['bss']:,})"
        if name == "floor":
            floor_size = size["file"]
            rows.append(row(what, figure))
        else:
            rows.append(row(what, figure, f"floor: {floor_size:,} bytes", size["file"] / floor_size))
    return rows


def system_call_rows(target, floor, scratch):
    """A one-chunk dump (its source the throughput's image) and a read of the
    message, by the ARM executables."""
    floor_calls = system_calls([floor], scratch)
    zq_flash = [os.path.join(target, "zq_flash"), "-r", "1", "-f", os.path.join(scratch, "in.img")]
    miscctl = os.path.join(target, "miscctl")
    image = os.path.join(scratch, "misc.img")
    misc_image(image)
    if takes_device_option(QEMU + [miscctl], image):
        how, misc_calls = "-f IMAGE", system_calls([miscctl, "-f", image], scratch)
    else:
        how, misc_calls = "/proc/mtd", system_calls([miscctl], scratch, root=misc_root(scratch))
    return [row(what, f"{calls}", f"floor: {floor_calls}", calls / floor_calls) for what, calls in (
        ("zq_flash system calls, dump of one chunk (-r 1)", system_calls(zq_flash, scratch)),
        (f"miscctl system calls, read of the message ({how})", misc_calls))]


def peak_rows(host, floor, scratch):
    with open(os.devnull, "wb") as null:
        floor_peak = peak_memory([floor], stdout=null)
    zq_flash = zq_flash_peaks(os.path.join(host, "zq_flash"), scratch)
    peaks = [("miscctl peak RSS, -w with every field full", miscctl_peak(os.path.join(host, "miscctl"), scratch))]
    peaks += [(f"zq_flash peak RSS, {kind} of {IMAGE_MIB} MiB", zq_flash[kind]) for kind in ("dump", "restore")]
    return [row(what, f"{peak:,} KiB", f"floor: {floor_peak:,} KiB", peak / floor_peak)
            for what, peak in peaks if peak is not None]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("host_build")
    parser.add_argument("target_build")
    opts = parser.parse_args()
    host = os.path.abspath(opts.host_build)
    target = os.path.abspath(opts.target_build)
    for tool in ("miscctl", "zq_flash"):
        if not os.access(os.path.join(host, tool), os.X_OK):
            sys.exit(f"no {tool} in {host}: build it first")
    have_target = all(os.path.exists(os.path.join(target, t)) for t in ("miscctl", "zq_flash"))
    # The device's row needs the device prepared (scripts/prepare_device.sh).
    from virtual_device import host
    have_device = have_target and not host.unprepared(target)

    work = os.path.join(host, "bench")
    host_floor = build_floor(host, os.path.join(work, "floor-host"))
    target_floor = build_floor(target, os.path.join(work, "floor-target")) if have_target else None

    with tempfile.TemporaryDirectory(dir=work) as scratch:
        rows = throughput_rows(host, scratch)
        if have_target:
            rows += size_rows("arm-linux-gnueabi-", "ARM target", target_floor, target, scratch)
            rows += system_call_rows(target, target_floor, scratch)
        else:
            rows += size_rows("", "host (no target build)", host_floor, host, scratch)
        rows += peak_rows(host, host_floor, scratch)
        if have_device:
            rows += device_rows(target, scratch)

    widths = [max(len(r[i]) for r in rows + [HEADER]) for i in range(4)]
    for r in [HEADER, tuple("-" * w for w in widths)] + rows:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |")


HEADER = ("measure", "figure", "reference, same run", "ratio")

if __name__ == "__main__":
    main()
