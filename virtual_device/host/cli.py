"""scripts/device.sh: the command line read, the session it asks for set
up (the table, the device prepared, the flash), and the run it asks for:
a script, a shell, piped commands, a sweep told on the streams, or -k."""

import dataclasses
import os
import signal
import tempfile

from . import picture, writers
from .boot import Signals
from .errors import Ended, say
from .initramfs import Cuts, Run
from .junit import junit, write_junit
from .options import MAX_STATES, MOST_CUTS, parse_options
from .parts import PART_STATES, cores
from .places import target_dir
from .prepare import prepared
from .report import RUNS_PAST, not_checked_words, print_runs, report_form, verdict, write_report
from .results import sweep_of
from .session import Session, read_commands
from .shards import keep_recording, merged_sweep, sweep_shard
from .states import Columns, checked_only
from .table import images_for, make_flash, read_table


def printed_sweep(opts, session, flash):
    """-c: the sweep, told (told_sweep); with -o NAME.rec, SCRIPT's
    recording kept instead, for parts swept elsewhere."""
    closure = opts.depth == "all"
    cuts = Cuts(opts.limit, opts.models, opts.boot, MOST_CUTS if closure else int(opts.depth or 1), opts.every,
                opts.maxfail, opts.jobs or cores(), 1 if opts.jobs else PART_STATES, bool(opts.recording),
                (opts.max_states or MAX_STATES) if closure else 0)
    if opts.recording:
        return session.record(flash, Run(opts.script, opts.args, opts.check, cuts=cuts),
                              lambda work, found: keep_recording(session, opts, flash, work, found))
    return told_sweep(opts, session.sweep(flash, opts.script, opts.check, opts.args, cuts), session.table)


def told_sweep(opts, sweep, table):
    """A sweep's runs of states on standard output, the report, the
    picture, the JUnit file, the failing states by command and the last
    line; 0 when CHECK passed at every state.  A sweep that stopped early
    tells the states it checked, and those it did not, as partial, with
    its stop's status."""
    if sweep.status != 0:
        return sweep.status
    names = writers.read(sweep.writers, table, sweep.same_as)
    unchecked = not_checked_words(sweep.states) if sweep.stopped else ""
    # The files first: after a hang-up the terminal may be gone, and what
    # a stopped sweep has is kept all the same.
    said = []
    if opts.report:
        form = report_form(opts.form, len(sweep.states))
        write_report(sweep.states, opts.report, form, names, sweep.closure and sweep.closure.paths)
        if form != "states" and not opts.form:
            said.append(f"{len(sweep.states):,} cut states, more than {RUNS_PAST:,}: {opts.report} holds them as"
                        " runs (-r states: one line a state)")
    if opts.picture and isinstance(sweep.states, Columns) and len(sweep.states) > picture.MARKED_PAST:
        said.append(f"{len(sweep.states):,} cut states of two cuts, more than {picture.MARKED_PAST:,}: "
                    f"{opts.picture} draws their rectangles of each status")
    title = sweep_title(opts) + (f" (partial: {sweep.stop[1]} at {sweep.stopped})" if sweep.stopped else "")
    if opts.picture:
        with open(opts.picture, "w", encoding="utf-8") as f:
            f.write(picture.svg(sweep.states, title, names, opts.models, sweep.closure is not None))
    if opts.junit:
        write_junit(opts.junit, junit(sweep, names, title, opts.script, opts.boot, unchecked))
    text, status = verdict(sweep, opts.report, names)
    if names and status:
        said += writers.failing_lines(checked_only(sweep.states), names, last=sweep.closure is not None)
    said += text.split("\n")
    try:
        with os.fdopen(1, "wb", closefd=False) as out:
            print_runs(sweep.states, out, opts.report, names, sweep.closure)
            if sweep.stopped:
                out.write(f"not checked ({sweep.stop[1]}): {unchecked}\n".encode())
        for words in said:
            say(words)
    except OSError:
        if sweep.stop[0] <= 128:
            raise
    return status


def sweep_title(opts):
    """The sweep named: SCRIPT, BOOT when there is one, CHECK and the flash
    models."""
    boot = f", then {os.path.basename(opts.boot)} after each cut," if opts.boot else ""
    models = ", ".join(opts.models)
    return (f"{os.path.basename(opts.script)}{boot} checked by {os.path.basename(opts.check)}; "
            f"flash model{'s' if len(opts.models) > 1 else ''} {models}")


def end_on_signal(signum, frame):
    raise Ended(128 + signum, f"stopped by {signal.Signals(signum).name}")


def merged(opts):
    """--merge: the parts joined, told as one sweep."""
    meta, results = merged_sweep([opts.script] + opts.args)
    with tempfile.TemporaryDirectory(prefix="device.") as work:
        path = os.path.join(work, "table")
        with open(path, "wb") as f:
            f.write(results.files.get("table", b""))
        table = read_table(path)
    told = dataclasses.replace(opts, script=meta["script"], check=meta["check"], boot=meta["boot"],
                               models=tuple(meta["models"]), args=[])
    return told_sweep(told, sweep_of(results, told.models), table)


def run(argv):
    """The run that the command line asks for; returns its exit status or
    raises Ended.  -T limits the boot, but in a sweep each run in it."""
    opts = parse_options(argv)
    if opts.merge:
        return merged(opts)
    if opts.shard:
        for s in Signals.NAMES:
            signal.signal(s, end_on_signal)
        device = prepared(target_dir())
        return sweep_shard(lambda table: Session(device, read_table(table), opts.share), opts)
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
        sweeping = opts.check and not opts.keep
        session = Session(prepared(target_dir()), table, opts.share, 0 if sweeping else opts.limit)
        flash = opts.flash or os.path.join(work, "flash.img")
        make_flash(flash, table, images)
        if opts.keep:
            cuts = Cuts(0, opts.models, opts.boot)
            return session.keep(flash, Run(opts.script, opts.args, opts.check, opts.keep, cuts), work)
        if opts.check:
            return printed_sweep(opts, session, flash)
        return session.boot(Run(script, opts.args), flash, work, mode).status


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
