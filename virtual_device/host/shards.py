"""A sweep kept and swept elsewhere in parts: -o NAME.rec keeps SCRIPT's
recording (the flash and the log as it left them, the driver's index, the
scripts, the table and how the sweep cuts); --shard I/N sweeps part I of N
of it into NAME.part on any machine with the device; --merge joins the N
parts into the one sweep's results.  The files' forms and a CI matrix
that runs them are in doc/power-cuts.md ("Sweeps on many machines")."""

import contextlib
import dataclasses
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import uuid

from .boot import boot_parts
from .errors import bad, failed, say
from .initramfs import Cuts, Run
from .parts import Frame, Parts, joined, part_boots, shares, state_namer, write_index
from .qemu import Disks, qemu_command
from .results import Results
from .states import MODELS

FORM = "raw-flash-tools power cut recording 1"
# The recording's files: its disks (sparse), index and results, and the
# scripts and table that its sweep takes.
DISKS = ("flash.img", "log.img", "index.img")
RESULTS = ("writers", "total", "script_centiseconds", "table")


def keep_recording(session, opts, flash, work, record):
    """-o NAME.rec: the recording that record (the Results of the boot in
    work, with "parts" and "index") left, kept with what its parts need;
    the file appears whole or not at all."""
    pages = int(record.files["parts"].split()[1])
    folder = os.path.join(work, "rec")
    os.mkdir(folder)
    index_bytes = write_index(record.files["index"], folder)
    os.replace(os.path.join(work, "log.img"), os.path.join(folder, "log.img"))
    if subprocess.run(["cp", "--sparse=always", flash, os.path.join(folder, "flash.img")]).returncode != 0:
        raise failed(f"cannot copy {flash} into the recording")
    for path, name in ((opts.script, "script"), (opts.check, "check"), (opts.boot, "boot"), (opts.table, "table")):
        if path:
            shutil.copy(path, os.path.join(folder, name))
    for name in RESULTS[:-1]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(record.files.get(name, b""))
    meta = {"form": FORM, "recording": str(uuid.uuid4()), "script": os.path.basename(opts.script),
            "check": os.path.basename(opts.check), "boot": os.path.basename(opts.boot), "args": opts.args,
            "models": list(opts.models), "every": opts.every, "depth": int(opts.depth or 1), "limit": opts.limit,
            "pages": pages, "index_bytes": index_bytes}
    with open(os.path.join(folder, "meta.json"), "w") as f:
        json.dump(meta, f)
    names = sorted(os.listdir(folder))
    partial = f"{opts.recording}.partial"
    if subprocess.run(["tar", "--sparse", "-c", "-f", partial, "-C", folder, *names]).returncode != 0:
        with contextlib.suppress(OSError):
            os.remove(partial)
        raise failed(f"cannot write {opts.recording}")
    os.replace(partial, opts.recording)
    total = int(record.files.get("total", b"0"))
    say(f"the recording of {meta['script']} is kept in {opts.recording}: {total:,} cut states of {pages:,} pages;"
        " --shard I/N sweeps part I of N of it", session.err)
    return 0


def read_recording(path, folder):
    """NAME.rec unpacked into folder: its meta; a file that is no
    recording is bad input."""
    if subprocess.run(["tar", "-x", "-f", path, "-C", folder], stderr=subprocess.DEVNULL).returncode != 0:
        raise bad(f"{path} is no recording (-o NAME.rec makes one)")
    try:
        with open(os.path.join(folder, "meta.json")) as f:
            meta = json.load(f)
    except (OSError, ValueError):
        meta = None
    needed = DISKS + RESULTS + ("script", "check") + (("boot",) if valid(meta) and meta["boot"] else ())
    # Regular files only: no link of the archive's reaches outside it.
    if not valid(meta) or not all(os.path.isfile(p) and not os.path.islink(p)
                                  for p in (os.path.join(folder, n) for n in needed)):
        raise bad(f"{path} is no recording (-o NAME.rec makes one)")
    return meta


# The fields of a recording's meta, and of a part's, by their types.
FIELDS = {"form": str, "recording": str, "script": str, "check": str, "boot": str, "args": list, "models": list,
          "every": bool, "depth": int, "limit": int, "pages": int, "index_bytes": int}
PART_FIELDS = {"part": int, "parts": int}


def valid(meta, part=False):
    """Whether meta is a recording's (or a part's) of this form."""
    fields = dict(FIELDS, **PART_FIELDS) if part else FIELDS
    if not (isinstance(meta, dict) and all(isinstance(meta.get(k), t) for k, t in fields.items())):
        return False
    stop = meta.get("stop")
    return (meta["form"] == FORM and all(isinstance(a, str) for a in meta["args"])
            and all(m in MODELS for m in meta["models"]) and meta["depth"] in (1, 2) and meta["pages"] >= 0
            and (not part or 1 <= meta["part"] <= meta["parts"])
            and (stop is None or (isinstance(stop, list) and len(stop) == 2 and isinstance(stop[0], int)
                                  and isinstance(stop[1], str))))


def recorded_run(meta, folder):
    """The Run of a recording's sweep, its scripts in folder."""
    cuts = Cuts(meta["limit"], tuple(meta["models"]), os.path.join(folder, "boot") if meta["boot"] else "",
                meta["depth"], meta["every"])
    return Run(os.path.join(folder, "script"), meta["args"], os.path.join(folder, "check"), cuts=cuts)


def sweep_shard(session_of, opts):
    """--shard I/N: part I of N of the recording opts.script swept on one
    device, into opts.part; the status, 0 when the part was swept."""
    number, count = opts.shard
    with tempfile.TemporaryDirectory(prefix="device.") as work:
        folder = os.path.join(work, "rec")
        os.mkdir(folder)
        meta = read_recording(opts.script, folder)
        session = session_of(os.path.join(folder, "table"))
        run = recorded_run(meta, folder)
        first, last = shares(meta["pages"], count)[number - 1]
        found, stop = [Results(0, {"states": b"", "centiseconds": b"0"})], None
        if number == 1 or first < last:
            boots = part_boots(session, run, work,
                               Parts((count, meta["pages"], meta["index_bytes"]), [number], (first, last)))
            flash = os.path.join(folder, "flash.img")
            commands = [(qemu_command(session, initrd, Disks(flash, part, folder)), part) for initrd, part in boots]
            found, stop = boot_parts(session, commands, meta["script"])
            if found[0].status != 0:
                return found[0].status
        results = {name: read_bytes(os.path.join(folder, name)) for name in RESULTS}
        write_part(opts.part, dict(meta, part=number, parts=count, stop=[stop.status, stop.text] if stop else None),
                   results, found[0].files)
        say(f"part {number} of {count} of {opts.script} is in {opts.part}; --merge joins the {count} parts",
            session.err)
        return stop.status if stop else 0


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_part(path, meta, record_files, files):
    """A part's file: its meta, the recording's results, and the part's
    results; whole or not at all."""
    partial = f"{path}.partial"
    with tarfile.open(partial, "w") as archive:
        members = [("meta.json", json.dumps(meta).encode())]
        members += [(f"record/{n}", d) for n, d in record_files.items()]
        members += [(f"part/{n}", d) for n, d in files.items() if n != "status"]
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    os.replace(partial, path)


def read_part(path):
    """A part's (meta, the recording's results, the part's results); a
    file that is no part is bad input."""
    try:
        with tarfile.open(path, "r:") as archive:
            files = {m.name: archive.extractfile(m).read() for m in archive if m.isfile()}
        meta = json.loads(files.pop("meta.json"))
        if not valid(meta, part=True):
            raise ValueError
    except (OSError, tarfile.TarError, KeyError, ValueError, AttributeError):
        raise bad(f"{path} is no part of a sweep (--shard I/N -o NAME.part makes one)")
    split = {"record": {}, "part": {}}
    for name, data in files.items():
        where, _, rest = name.partition("/")
        split.setdefault(where, {})[rest] = data
    if not split["part"].get("centiseconds", b"").strip().isdigit():
        raise bad(f"{path} is no part of a sweep (--shard I/N -o NAME.part makes one)")
    return meta, split["record"], split["part"]


def merged_sweep(paths):
    """--merge: the parts of paths, all N parts of one recording, each
    once, joined: (the recording's meta, the Results of the one sweep).
    Parts of two recordings, a part missing or twice, are bad input."""
    parts = [(path, *read_part(path)) for path in paths]
    first_meta = parts[0][1]
    for path, meta, _, _ in parts:
        if meta["recording"] != first_meta["recording"]:
            raise bad(f"{path} is a part of another recording than {parts[0][0]}: no merge")
        if meta["parts"] != first_meta["parts"]:
            raise bad(f"{path} is a part of {meta['parts']}, {parts[0][0]} of {first_meta['parts']}: no merge")
    count = first_meta["parts"]
    by_number = {}
    for path, meta, record, files in parts:
        if meta["part"] in by_number:
            raise bad(f"{path} and {by_number[meta['part']][0]} are both part {meta['part']} of {count}: no merge")
        by_number[meta["part"]] = (path, meta, record, files)
    missing = [str(n) for n in range(1, count + 1) if n not in by_number]
    if missing:
        raise bad(f"part{'s' if len(missing) > 1 else ''} {', '.join(missing)} of {count} missing: no merge")
    ordered = [by_number[n] for n in range(1, count + 1)]
    name_of = state_namer(first_meta["models"], first_meta["depth"] if first_meta["boot"] else 1)
    stops = [tuple(m["stop"]) for _, m, _, _ in ordered if m["stop"]]
    stop = Stopped(*stops[0]) if stops else None
    found = [Results(0, files) for _, _, _, files in ordered]
    results = joined(Results(0, ordered[0][2]), found, Frame(first_meta["pages"], name_of), stop,
                     shares(first_meta["pages"], count))
    results.files["table"] = ordered[0][2].get("table", b"")
    return first_meta, results


@dataclasses.dataclass
class Stopped:
    """A part's stop by a signal, as the join takes it."""
    status: int
    text: str
