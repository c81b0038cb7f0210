"""A sweep in parts (-j): the boot that records SCRIPT hands its
recording over on a disk when the sweep is worth sharing, and sweeps as
part 1; the host boots the other parts at once from that recording,
hands out SCRIPT's cut points to the parts a run at a time as they ask,
and joins their results into one sweep's, as the power cut runner would
have written them (doc/power-cuts.md, "Sweeps in parts").  A shard of a
kept recording (shards.py) is a part with a share of its own."""

import dataclasses
import os
import time

from . import index_format
from .boot import LOG_FLASHES, boot_parts, make_disks, make_results_disk
from .errors import failed, say
from .initramfs import base_path, make_initramfs
from .qemu import Disks, qemu_command
from .results import Results
from .states import kinds_of

PART_STATES = 2000  # without -j, a part for each this many states at most
RUN_POINTS = 8  # the fewest cut points that a part is handed at once, but for the last
BOOT_SECONDS = 3.0  # what a part's boot costs, until one is measured
SECTOR = 512  # a disk's size is whole sectors of it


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


class Dispenser:
    """SCRIPT's cut points handed out to the parts that ask, in the
    sweep's order: each run a share of those left, so that the parts end
    together whatever their states cost, and RUN_POINTS at least (and
    no more until one run is done).  Once a
    part stops (--maxfail), none are handed out, and the parts under way
    past it are asked to stop.  What the runs of cut points done so far
    cost, in a part's seconds and its judged runs, says what the rest
    will (rate)."""

    def __init__(self, pages, count):
        self.pages, self.count, self.handed, self.closed = pages, count, 0, False
        self.at = {}  # a part's number: its machine, and the first cut point of its run under way
        self.since = {}  # a part's number: when its run under way was handed, its cut points, runs and ms then
        self.done = [0, 0.0, 0, 0]  # cut points done, their seconds, their runs and the runs' ms

    def rate(self):
        """(seconds a cut point, runs a cut point, seconds a run) of the
        runs of cut points done so far; None before the first."""
        points, seconds, runs, ms = self.done
        if not points:
            return None
        return seconds / points, runs / points, ms / 1000 / max(runs, 1)

    def asks(self, machine, line):
        """The answer to a part's request: "next I RUNS MS" gets "take FIRST
        LAST LEFT" (LEFT: the cut points that no part has yet) or "none";
        "stopped I ..." none.  RUNS and MS: the part's judged runs so far
        and their milliseconds."""
        words = line.split()
        if len(words) not in (2, 4) or not all(w.isdigit() for w in words[1:]):
            return None
        number, counts = int(words[1]), [int(w) for w in words[2:]] or [0, 0]
        self.finished(number, counts)
        if words[0] == "stopped":
            self.closed = True
            _, where = self.at.pop(number, (None, 0))
            for other, first in self.at.values():
                if first > where:
                    other.ask_stop()
            return None
        if words[0] != "next":
            return None
        left = self.pages - self.handed
        if self.closed or not left:
            self.at.pop(number, None)
            return "none"
        first = self.handed
        # Until a run of cut points is done, runs of the fewest, so that
        # the rate so far comes soon.
        self.handed += min(left, max(RUN_POINTS, left // (2 * self.count)) if self.done[0] else RUN_POINTS)
        self.at[number] = (machine, first)
        self.since[number] = (time.monotonic(), self.handed - first, *counts)
        return f"take {first} {self.handed} {self.pages - self.handed}"

    def finished(self, number, counts):
        """A part's run of cut points under way is done: what it cost."""
        if number not in self.since:
            return
        began, points, runs, ms = self.since.pop(number)
        self.done = [self.done[0] + points, self.done[1] + time.monotonic() - began,
                     self.done[2] + counts[0] - runs, self.done[3] + counts[1] - ms]

    def worth(self, running, boot_seconds):
        """How many more parts the rest is worth booting now, with running
        parts under way: each while the time it saves is more than its
        boot; and the runs ahead and a run's seconds, for the line that
        says so."""
        rate = self.rate()
        if rate is None or self.closed:
            return 0, 0, 0.0
        ahead = self.pages - self.handed
        seconds = ahead * rate[0]
        more = 0
        # n parts end the rest in seconds / n; one more, which starts after
        # its boot, in (seconds + boot_seconds) / (n + 1).
        while running + more < self.count and (seconds / (running + more)
                                               - (seconds + boot_seconds) / (running + more + 1)) > boot_seconds:
            more += 1
        return more, round(ahead * rate[1]), rate[2]


class HandOver:
    """A sweep in parts as its first boot hands its recording over: the
    recording's (parts, pages, index bytes) once handed over (None before),
    the Dispenser of its cut points, whether the other parts were booted,
    the requests that wait for the hand-over, and whether the first boot
    ended alone, without one."""

    def __init__(self, session, run, flash, work):
        self.session, self.run, self.flash, self.work = session, run, flash, work
        self.index = os.path.join(work, "index.img")
        self.recording, self.dispenser, self.waiting, self.alone = None, None, [], False
        self.started = 1  # the parts booted so far

    def handed_over(self):
        """The recording, once the first boot has handed it over: its first
        sector says so."""
        if self.recording is None:
            with open(self.index, "rb") as f:
                words = f.read(SECTOR).split(b"\0")[0].split()
            if len(words) != 4 or words[0] != b"index":
                return None
            index_bytes, count, pages = (int(w) for w in words[1:])
            self.recording = (count, pages, index_bytes)
            self.dispenser = Dispenser(pages, count)
        return self.recording

    def boots(self, numbers, made):
        """The qemu commands of the parts numbered numbers, of a recording
        (count, pages, index bytes) made or still to be made (0, 0)."""
        found = part_boots(self.session, self.run, self.work, Parts(made, numbers), base=base_path(self.work))
        return [(qemu_command(self.session, initrd, Disks(self.flash, folder, self.work)), folder)
                for initrd, folder in found]

    def more(self):
        """More parts' boots, once the recording is handed over: as many
        as the rest of the sweep is worth at the rate so far, said in a
        line (without -j; with it, they boot beside the first)."""
        if not self.handed_over() or self.started >= self.recording[0]:
            return []
        more, runs, each = self.dispenser.worth(self.started, BOOT_SECONDS)
        if not more:
            return []
        numbers = range(self.started + 1, self.started + more + 1)
        say(f"{more} more device{'s' if more > 1 else ''}: about {runs:,} run{'s' if runs != 1 else ''} "
            f"of {each:.2f} s ahead", self.session.err)
        self.started = numbers[-1]
        return self.boots(numbers, self.recording)

    def asks(self, machine, line):
        """The Dispenser's answer once the recording is handed over; until
        then a part's request waits, and when the first boot ends without
        handing it over, each gets "none"."""
        if line is None:
            if machine.work == self.work and not self.handed_over():
                self.alone = True
                for other, _ in self.waiting:
                    other.answer("none")
                self.waiting.clear()
            return None
        if not self.handed_over():
            if self.alone:
                return "none"
            self.waiting.append((machine, line))
            return None
        for other, request in self.waiting:
            other.answer(self.dispenser.asks(other, request))
        self.waiting.clear()
        return self.dispenser.asks(machine, line)


def shared_sweep(session, run, flash, work):
    """-j: the sweep of run in work by the boot that records SCRIPT and,
    once it has handed its recording over on the disk index.img, the
    boots of the other parts at once, all handed their cut points by one
    Dispenser: one Results, joined (or the first boot's own, when it swept
    alone).  With -j N given (part_states 1), the N - 1 other parts boot
    beside the first, and their first requests wait for the hand-over."""
    make_disks(flash, work)
    shared = HandOver(session, run, flash, work)
    with open(shared.index, "wb") as f:
        f.truncate(index_format.DISK_AT + index_format.RECORD * (
            index_format.HEADER_RECORDS + (LOG_FLASHES + 1) * (os.path.getsize(flash) // SECTOR)))
    initrd = make_initramfs(session.device, run, session.table.driver_options(), bool(session.share), work)
    first = [(qemu_command(session, initrd, Disks(flash, work, handover=True)), work)]
    if run.cuts.part_states == 1:
        found, stop = boot_parts(session, first + shared.boots(range(2, run.cuts.jobs + 1), (run.cuts.jobs, 0, 0)),
                                 os.path.basename(run.script), None, shared.asks)
    else:
        found, stop = boot_parts(session, first, os.path.basename(run.script), shared.more, shared.asks)
    if not shared.handed_over():
        if stop:
            found[0].stop = (stop.status, stop.text)
        return found[0]
    frame = Frame(shared.recording[1], state_namer(run.cuts.models, run.cuts.depth if run.cuts.boot else 1))
    return joined(found[0], found, frame, stop)


def state_namer(models, depth):
    """The name of the first state of a run of cut points from its first,
    for a sweep with the flash models and depth (1 without BOOT)."""
    kinds = kinds_of(models)
    return lambda first: first_state(first, kinds, depth)


def write_index(index, folder):
    """The recording's index as folder's index.img, a disk of whole
    sectors, from byte index_format.DISK_AT on; its bytes."""
    with open(os.path.join(folder, "index.img"), "wb") as f:
        f.write(bytes(index_format.DISK_AT) + index + bytes(-len(index) % SECTOR))
    return len(index)


@dataclasses.dataclass(frozen=True)
class Parts:
    """Parts of a recording of (count parts, pages, index bytes): their
    numbers (from 1), and their share ((first, last): a shard's), when each
    sweeps its own instead of asking the host for cut points."""
    recording: tuple
    numbers: object
    share: tuple = None


def part_boots(session, run, work, parts, base=""):
    """The boots of parts, each an (initramfs, folder) in work, on the
    initramfs base when given (the first boot's)."""
    recording, share = parts.recording, parts.share
    count, _, index_bytes = recording
    boots = []
    for number in parts.numbers:
        folder = os.path.join(work, f"part{number}")
        os.mkdir(folder)
        given = f"shard='{share[0]} {share[1]}'\n" if share else ""
        part = dataclasses.replace(run, part=f"part={number}\n{given}parts={count}\n"
                                   f"index_bytes={index_bytes}\nindex_pages={recording[1]}\n")
        make_results_disk(folder)
        initrd = make_initramfs(session.device, part, session.table.driver_options(), bool(session.share), folder,
                                base)
        boots.append((initrd, folder))
    return boots


def runs_of(part, share):
    """A part's runs of cut points, each (first, last, its states lines, its
    first run's number in the part), from the lines "@ chunk FIRST LAST"
    that start them; lines before any (a part of an earlier version) are
    the run of share, its (first, last)."""
    found = [[share[0], share[1], [], 0]]
    runs = 0
    for line in part.files.get("states", b"").decode(errors="replace").splitlines():
        words = line.split(" ")
        if words[:2] == ["@", "chunk"] and len(words) == 4 and words[2].isdigit() and words[3].isdigit():
            found.append([int(words[2]), int(words[3]), [], runs])
            continue
        found[-1][2].append(words)
        runs += len(words) == 2
    return [tuple(r) for r in found if r[2] or r is not found[0]]


def renumbered(placed, local):
    """The sweep's number of a part's run local, from placed: the first
    run of each of the part's runs of cut points joined so far, as (its
    number in the part, in the sweep)."""
    for first_local, first in reversed(placed):
        if local >= first_local:
            return first + local - first_local
    return local


@dataclasses.dataclass(frozen=True)
class Frame:
    """What a join of parts knows of the whole sweep: SCRIPT's pages, and
    the first state of a run of cut points from its first (name_of)."""
    pages: int
    name_of: object


def joined(record, found, frame, stop, shares_of=None):
    """The one sweep's Results of the recording boot's record (which may
    be the first of found) and the parts' found (None for one that brought
    nothing back; shares_of, when given, the share of each, for the lines
    of a part that names no runs): their runs of cut points in the sweep's
    order, the runs numbered on.  Every state that a part checked is kept:
    a run of cut points that no part brought back, and the rest of one
    that a part stopped in (--maxfail, a signal), are "@ unchecked"
    lines."""
    pages, name_of = frame.pages, frame.name_of
    for part in found:
        if part is not None and part.status != 0:
            return Results(part.status, {})
    files = {name: record.files[name] for name in ("total", "script_centiseconds") if name in record.files}
    writers, runs_at, centiseconds, run_ms = [record.files.get("writers", b"")], {}, 0, 0
    for number, part in enumerate(found):
        if part is None:
            continue
        if "centiseconds" not in part.files:
            raise failed("a device did not bring back its part of the sweep")
        if part is not record:
            writers.append(part.files.get("writers", b""))
        centiseconds = max(centiseconds, int(part.files["centiseconds"]))
        run_ms += int(part.files.get("run_milliseconds", b"0"))
        for first, last, lines, run in runs_of(part, shares_of[number] if shares_of else (0, 0)):
            runs_at[first] = (part, last, lines, run)
    lines, stopped, runs, at, numbered = [], False, 0, 0, {}
    while at < pages:
        if at not in runs_at or runs_at[at][1] <= at:
            following = min((first for first in runs_at if first > at), default=pages)
            lines.append(f"@ unchecked {script_state(name_of(at))} {following}")
            stopped, at = True, following
            continue
        part, last, part_lines, local = runs_at[at]
        placed = numbered.setdefault(id(part), [])
        placed.append((local, runs))
        for words in part_lines:
            if words[:2] == ["@", "stopped"]:
                lines.append(f"@ unchecked {words[2]} {last}")
                stopped = True
                break
            if len(words) == 2:
                files[f"out/{runs}"] = part.files.get(f"out/{local}", b"")
                local += 1
                runs += 1
            elif len(words) == 4 and words[0] != "@" and words[3].isdigit():
                words = words[:3] + [str(renumbered(placed, int(words[3])))]
            lines.append(" ".join(words))
        at = last
    files.update(states="".join(f"{line}\n" for line in lines).encode(), writers=b"".join(writers),
                 centiseconds=str(centiseconds).encode(), run_milliseconds=str(run_ms).encode())
    return Results(0, files, (stop.status, stop.text) if stop and stopped else None)


def script_state(name):
    """The state of SCRIPT's that a run of cut points starts at, of its
    first state's name: at two cuts, its family not reached."""
    return name[:-2] if name.endswith("/0") else name
