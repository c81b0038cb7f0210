"""A sweep in parts (-j): the boot that records SCRIPT hands its
recording over on a disk when the sweep is worth sharing, and sweeps the
first part of SCRIPT's cut points; the host boots the other parts at
once from that recording, and joins their results into one sweep's, as
the power cut runner would have written them (doc/power-cuts.md,
"Sweeps in parts").  A shard of a kept recording (shards.py) is one such
part."""

import dataclasses
import os

from .boot import LOG_FLASHES, boot_parts, make_disks, make_results_disk
from .errors import failed
from .initramfs import make_initramfs
from .qemu import qemu_command
from .results import Results
from .states import kinds_of

PART_STATES = 2000  # without -j, a part for each this many states at most
SECTOR = 512  # a disk's size is whole sectors of it
INDEX_AT = 65536  # the index's first byte on its disk, after the sector that says it is there
INDEX_RECORD = 16  # the driver's index is records of this many bytes


# A cgroup's CPU quota and period: cgroup v2's one file, v1's two.
QUOTAS = (("/sys/fs/cgroup/cpu.max",), ("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "/sys/fs/cgroup/cpu/cpu.cfs_period_us"))


def cores():
    """The cores this process may use: its CPU affinity, within its
    cgroup's CPU quota when it has one."""
    count = len(os.sched_getaffinity(0))
    for paths in QUOTAS:
        try:
            words = []
            for path in paths:
                with open(path) as f:
                    words += f.read().split()
            quota, period = int(words[0]) if words[0] not in ("max", "-1") else 0, int(words[1])
        except (OSError, ValueError, IndexError):
            continue
        if quota > 0:
            count = min(count, max(1, quota // period))
    return count


def shares(pages, count):
    """The cut points of each of count parts of a recording of pages, as
    (first, last): a part sweeps the torn states of cut points first to
    last - 1 and the whole states first + 1 to last (and 0, the first).
    Past a part a cut point, the rest are empty, first == last: none but
    the first sweeps anything then."""
    bounds = [min(pages, max(i, pages * i // count)) for i in range(count + 1)]
    return list(zip(bounds, bounds[1:]))


def first_state(first, kinds, depth):
    """The name of the first state that a part from cut point first
    sweeps."""
    name = "0" if not first else f"{first}-{kinds[0]}" if kinds else str(first + 1)
    return f"{name}/0" if depth == 2 else name


def shared_sweep(session, run, flash, work):
    """-j: the sweep of run in work by the boot that records SCRIPT and,
    once it has handed its recording over on the disk index.img, the
    boots of the other parts at once: one Results, joined (or the first
    boot's own, when it swept alone)."""
    make_disks(flash, work)
    index = os.path.join(work, "index.img")
    with open(index, "wb") as f:
        f.truncate(INDEX_AT + INDEX_RECORD * (2 + (LOG_FLASHES + 1) * (os.path.getsize(flash) // SECTOR)))
    initrd = make_initramfs(session.device, run, session.table.driver_options(), bool(session.share), work)
    firsts = []

    def handed_over():
        """The other parts' boots, once the first boot has handed the
        recording over: its first sector says so."""
        if firsts:
            return []
        with open(index, "rb") as f:
            words = f.read(SECTOR).split(b"\0")[0].split()
        if len(words) != 5 or words[0] != b"index":
            return []
        index_bytes, count, pages, last = (int(w) for w in words[1:])
        if shares(pages, count)[0][1] != last:
            raise failed("the first part of the sweep is not the one the host shares out")
        boots, firsts[:] = part_boots(session, run, work, (count, pages, index_bytes), range(2, count + 1))
        firsts.insert(0, "0")
        return [(qemu_command(session, flash, initrd, False, folder, work), folder) for initrd, folder in boots]

    command = qemu_command(session, flash, initrd, False, work, handover=True)
    found, stop = boot_parts(session, [(command, work)], os.path.basename(run.script), handed_over)
    if len(found) == 1:
        if stop:
            found[0].stop = (stop.status, stop.text)
        return found[0]
    return joined(found[0], found, firsts, run.cuts.maxfail, stop)


def write_index(index, folder):
    """The recording's index as folder's index.img, a disk of whole
    sectors, from byte INDEX_AT on; its bytes."""
    with open(os.path.join(folder, "index.img"), "wb") as f:
        f.write(bytes(INDEX_AT) + index + bytes(-len(index) % SECTOR))
    return len(index)


def part_boots(session, run, work, recording, numbers):
    """The boots of the parts numbered numbers (from 1) of a recording of
    (count parts, pages, index bytes), each an (initramfs, folder) in work,
    and the first state of each."""
    count, pages, index_bytes = recording
    boots, firsts = [], []
    kinds = kinds_of(run.cuts.models)
    bounds = shares(pages, count)
    for number in numbers:
        first, last = bounds[number - 1]
        folder = os.path.join(work, f"part{number}")
        os.mkdir(folder)
        part = dataclasses.replace(run, part=f"part='{first} {last} {number}'\nparts={count}\n"
                                   f"index_bytes={index_bytes}\nindex_pages={pages}\n")
        make_results_disk(folder)
        initrd = make_initramfs(session.device, part, session.table.driver_options(), bool(session.share), folder)
        boots.append((initrd, folder))
        firsts.append(first_state(first, kinds, run.cuts.depth if run.cuts.boot else 1))
    return boots, firsts


def joined(record, found, firsts, maxfail, stop):
    """The one sweep's Results of the recording boot's record (which may
    be the first of found) and the parts' found (in order; None for one
    that brought nothing back), whose first states are firsts: the parts'
    states lines one after another, their runs numbered on, up to the
    first part that stopped, or up to the run after the maxfail-th failing
    one."""
    for part in found:
        if part is not None and part.status != 0:
            return Results(part.status, {})
    files = {name: record.files[name] for name in ("total", "script_centiseconds") if name in record.files}
    writers, lines, stopped = [record.files.get("writers", b"")], [], ""
    runs = failing = centiseconds = 0
    for part, first in zip(found, firsts):
        if part is None:
            stopped = first
            break
        if "centiseconds" not in part.files:
            raise failed("a device did not bring back its part of the sweep")
        if part is not record:
            writers.append(part.files.get("writers", b""))
        centiseconds = max(centiseconds, int(part.files["centiseconds"]))
        offset = runs
        for line in part.files.get("states", b"").decode(errors="replace").splitlines():
            words = line.split(" ")
            ran = len(words) == 2 and words[0] != "stopped"
            if words[0] == "stopped" or (ran and maxfail and failing >= maxfail):
                stopped = words[-1] if words[0] == "stopped" else words[0]
                break
            if ran:
                files[f"out/{runs}"] = part.files.get(f"out/{runs - offset}", b"")
                runs += 1
                failing += words[1] != "0"
            elif (words[0] == "to" or (len(words) == 3 and words[1] == "=")) and words[2].isdigit():
                words[2] = str(int(words[2]) + offset)
            lines.append(" ".join(words))
        if stopped:
            break
    if stopped:
        lines.append(f"stopped {stopped}")
    files.update(states="".join(f"{line}\n" for line in lines).encode(), writers=b"".join(writers),
                 centiseconds=str(centiseconds).encode())
    return Results(0, files, (stop.status, stop.text) if stop and stopped else None)
