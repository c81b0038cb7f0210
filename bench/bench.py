"""Benchmarks of the two tools, each figure beside its reference from the
same run: throughput against dd and cat, stripped sizes and peak memory
against the same programs written in plain C (bench/c_equivalent).

Run through bench/run.sh, which names the folders.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
IMAGE_MIB = 256
PAGE = 512
ROUNDS = 5

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def run(cmd, stdin=None, stdout=None, preexec=None):
    """Runs cmd; returns (seconds, peak resident set in KiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdin=stdin, stdout=stdout if stdout is not None else subprocess.DEVNULL,
                            stderr=subprocess.PIPE, preexec_fn=preexec)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed ({proc.returncode}): {err.decode(errors='replace')}")
    return seconds, usage.ru_maxrss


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
    source = os.path.join(scratch, "in.img")
    target = os.path.join(scratch, "out.img")
    make_image(source, IMAGE_MIB)
    shutil.copyfile(source, target)
    warm(source)
    pages = str(IMAGE_MIB * MIB // PAGE)

    def dump(method):
        cmd = {"zq_flash": [os.path.join(tools, "zq_flash"), "-r", pages, "-f", source],
               "dd": ["dd", f"if={source}", "of=/dev/null", "bs=16k", "status=none"],
               "cat": ["cat", source]}[method]
        with open(os.devnull, "wb") as null:
            return run(cmd, stdout=null)

    def restore(method):
        os.sync()  # each restore starts with no dirty pages of the last one
        with open(source, "rb") as src:
            if method == "dd":
                return run(["dd", f"if={source}", f"of={target}", "bs=16k", "conv=notrunc", "status=none"])
            fd = os.open(target, os.O_WRONLY)  # like the tool's open: no truncation
            try:
                if method == "zq_flash":
                    return run([os.path.join(tools, "zq_flash"), "-w", "-f", target], stdin=src)
                return run(["cat"], stdin=src, stdout=fd)
            finally:
                os.close(fd)

    best = {}
    peak = {}
    for _ in range(ROUNDS):
        for kind, action in (("dump", dump), ("restore", restore)):
            for method in ("zq_flash", "dd", "cat"):
                seconds, rss = action(method)
                key = (kind, method)
                best[key] = min(best.get(key, seconds), seconds)
                peak[key] = max(peak.get(key, 0), rss)
    with open(source, "rb") as a, open(target, "rb") as b:
        if a.read() != b.read():
            sys.exit("the restored image differs from its source")
    rate = {key: IMAGE_MIB / seconds for key, seconds in best.items()}
    return rate, peak


def configure_and_build(source, build, extra):
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", source, "-B", build] + extra, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j2"], check=True, stdout=subprocess.DEVNULL)


def stripped_size(strip, path, scratch):
    copy = os.path.join(scratch, os.path.basename(path) + ".stripped")
    subprocess.run([strip, "-o", copy, path], check=True)
    return os.path.getsize(copy)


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
    return max(run(["/bin/miscctl"] + args, preexec=enter)[1] for _ in range(ROUNDS))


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
        rate, peak = throughput(host, scratch)
        for kind in ("dump", "restore"):
            for ref, label in (("dd", "dd bs=16k"), ("cat", "cat")):
                row(f"zq_flash {kind}, {IMAGE_MIB} MiB image", rate[(kind, "zq_flash")], label,
                    rate[(kind, ref)], "MiB/s")

        if have_target:
            strip = "arm-linux-gnueabi-strip"
            place, ours_dir, c_dir = "ARM target", target, c_target
        else:
            strip = "strip"
            place, ours_dir, c_dir = "host (no target build)", host, c_host
        for tool in ("miscctl", "zq_flash"):
            row(f"{tool} stripped, {place}", stripped_size(strip, os.path.join(ours_dir, tool), scratch),
                "plain C", stripped_size(strip, os.path.join(c_dir, tool), scratch), "bytes")

        ours = miscctl_peak(os.path.join(host, "miscctl"), scratch)
        theirs = miscctl_peak(os.path.join(c_host, "miscctl"), scratch)
        if ours is not None:
            row("miscctl peak RSS, -w with every field full", ours, "plain C", theirs, "KiB")
        c_rate, c_peak = throughput(c_host, scratch)
        for kind in ("dump", "restore"):
            row(f"zq_flash {kind}, {IMAGE_MIB} MiB image", rate[(kind, "zq_flash")], "plain C",
                c_rate[(kind, "zq_flash")], "MiB/s")
        for kind in ("dump", "restore"):
            row(f"zq_flash peak RSS, {kind} of {IMAGE_MIB} MiB", peak[(kind, "zq_flash")], "plain C",
                c_peak[(kind, "zq_flash")], "KiB")

    widths = [max(len(r[i]) for r in rows + [HEADER]) for i in range(4)]
    for r in [HEADER, tuple("-" * w for w in widths)] + rows:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |")


HEADER = ("measure", "ours", "reference, same run", "ratio")

if __name__ == "__main__":
    main()
