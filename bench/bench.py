"""Benchmarks of the two tools, each figure beside its reference from the
same run: throughput against dd and cat, stripped sizes and peak memory
against the same programs written in plain C (bench/c_equivalent).

Run through bench/run.sh, which names the folders.
"""

import argparse
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
IMAGE_MIB = 256
PAGE = 512
ROUNDS = 10

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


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


def throughput(tools, scratch):
    """Best rates in MiB/s of dumps to /dev/null and restores onto an image
    file, by (kind, method): each zq_flash executable of tools (name: path),
    dd with the tools' chunk size, and cat, taking turns in every round."""
    source = os.path.join(scratch, "in.img")
    target = os.path.join(scratch, "out.img")
    make_image(source, IMAGE_MIB)
    shutil.copyfile(source, target)
    warm(source)
    pages = str(IMAGE_MIB * MIB // PAGE)

    def dump(method):
        if method in tools:
            cmd = [tools[method], "-r", pages, "-f", source]
        elif method == "dd":
            cmd = ["dd", f"if={source}", "of=/dev/null", "bs=16k", "status=none"]
        else:
            cmd = ["cat", source]
        with open(os.devnull, "wb") as null:
            return run(cmd, stdout=null)

    def restore(method):
        os.sync()  # each restore starts without the dirty pages of the last one
        if method == "dd":
            return run(["dd", f"if={source}", f"of={target}", "bs=16k", "conv=notrunc", "status=none"])
        with open(source, "rb") as src:
            if method in tools:
                return run([tools[method], "-w", "-f", target], stdin=src)
            fd = os.open(target, os.O_WRONLY)  # as the tool opens it: no truncation
            try:
                return run(["cat"], stdin=src, stdout=fd)
            finally:
                os.close(fd)

    best = {}
    for _ in range(ROUNDS):
        for kind, action in (("dump", dump), ("restore", restore)):
            for method in list(tools) + ["dd", "cat"]:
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


def configure_and_build(source, build, extra):
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", source, "-B", build] + extra, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2"], check=True, stdout=subprocess.DEVNULL)


def stripped_size(strip, path, scratch):
    copy = os.path.join(scratch, os.path.basename(path) + ".stripped")
    subprocess.run([strip, "-o", copy, path], check=True)
    return os.path.getsize(copy)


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


def loaded_size(size_tool, path):
    """text + data + bss, as the size tool counts them."""
    out = subprocess.run([size_tool, path], check=True, capture_output=True, text=True).stdout
    text, data, bss = out.splitlines()[1].split()[:3]
    return int(text) + int(data) + int(bss)


def misc_root(scratch, exe):
    """A private root for miscctl: a partition table and a misc partition."""
    root = os.path.join(scratch, "root")
    for d in ("proc", "dev", "bin"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "proc", "mtd"), "w") as f:
        f.write('dev:    size   erasesize  name\nmtd0: 00020000 00020000 "misc"\n')
    with open(os.path.join(root, "dev", "mtd0"), "wb") as f:
        f.write(os.urandom(0x20000))
    shutil.copy(exe, os.path.join(root, "bin", "miscctl"))
    return root


def miscctl_peak(exe, scratch):
    """Peak memory of the largest case: a write of all three fields, full."""
    if os.geteuid() != 0:
        return None
    root = misc_root(scratch, exe)

    def enter():
        os.chroot(root)
        os.chdir("/")

    args = ["-w", "-1", "c" * 40, "-2", "s" * 40, "-3", "r" * 2000]
    return peak_memory(["/bin/miscctl"] + args, preexec=enter)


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

    work = os.path.join(host, "bench")
    os.makedirs(work, exist_ok=True)
    c_host = os.path.join(work, "c-equivalent-host")
    configure_and_build(os.path.join(HERE, "c_equivalent"), c_host, [])

    have_target = all(os.path.exists(os.path.join(target, t)) for t in ("miscctl", "zq_flash", "sysroot"))
    c_target = os.path.join(work, "c-equivalent-target")
    if have_target:
        configure_and_build(os.path.join(HERE, "c_equivalent"), c_target,
                            [f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/target/arm-linux-musleabi.cmake",
                             f"-DTARGET_ARMV4T_SYSROOT={target}/sysroot"])

    rows = []

    def row(what, ours, reference, theirs, unit):
        rows.append((what, f"{ours:,.0f} {unit}", f"{reference}: {theirs:,.0f} {unit}", f"{ours / theirs:.3f}"))

    with tempfile.TemporaryDirectory(dir=work) as scratch:
        rate = throughput({"ours": os.path.join(host, "zq_flash"),
                           "plain C": os.path.join(c_host, "zq_flash")}, scratch)
        for kind in ("dump", "restore"):
            for ref, label in (("dd", "dd bs=16k"), ("cat", "cat"), ("plain C", "plain C")):
                row(f"zq_flash {kind}, {IMAGE_MIB} MiB image", rate[(kind, "ours")], label,
                    rate[(kind, ref)], "MiB/s")

        if have_target:
            binutils = "arm-linux-gnueabi-"
            place, ours_dir, c_dir = "ARM target", target, c_target
        else:
            binutils = ""
            place, ours_dir, c_dir = "host (no target build)", host, c_host
        for tool in ("miscctl", "zq_flash"):
            ours, theirs = os.path.join(ours_dir, tool), os.path.join(c_dir, tool)
            row(f"{tool} stripped file, {place}", stripped_size(binutils + "strip", ours, scratch),
                "plain C", stripped_size(binutils + "strip", theirs, scratch), "bytes")
            row(f"{tool} text+data+bss, {place}", loaded_size(binutils + "size", ours),
                "plain C", loaded_size(binutils + "size", theirs), "bytes")

        ours = miscctl_peak(os.path.join(host, "miscctl"), scratch)
        theirs = miscctl_peak(os.path.join(c_host, "miscctl"), scratch)
        if ours is not None:
            row("miscctl peak RSS, -w with every field full", ours, "plain C", theirs, "KiB")
        ours = zq_flash_peaks(os.path.join(host, "zq_flash"), scratch)
        theirs = zq_flash_peaks(os.path.join(c_host, "zq_flash"), scratch)
        for kind in ("dump", "restore"):
            row(f"zq_flash peak RSS, {kind} of {IMAGE_MIB} MiB", ours[kind], "plain C", theirs[kind], "KiB")

    widths = [max(len(r[i]) for r in rows + [HEADER]) for i in range(4)]
    for r in [HEADER, tuple("-" * w for w in widths)] + rows:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |")


HEADER = ("measure", "ours", "reference, same run", "ratio")

if __name__ == "__main__":
    main()
