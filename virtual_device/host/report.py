"""A sweep told: its runs of states on standard output, the report of
-o REPORT (one line a state, or one a run of states), and the last line
with its exit status.  A sweep of two cuts is told by rectangles of
SCRIPT's states by BOOT's (states.cover).  The picture, -o NAME.svg, is
picture.py's; the JUnit file, -o NAME.xml, junit.py's.  With the guest's
writers (writers.py), the runs, the rectangles and the report name the
command each cut was writing, its partition and page."""

import hashlib

from .states import (RULES, Grid, column_runs, cover, excerpt, failing_count, rectangle_words, runs, span,
                     states_word, two_cuts, up_to)
from .writers import rectangle_writes, report_fields, run_words

FORMS = ("states", "runs")  # the report's forms, of -r FORM
RUNS_PAST = 1_000_000  # states: past this, the report's form is runs unless -r says
# States of two cuts past which the picture is not drawn: it goes through
# every state.
TOLD_PAST = 10_000_000
LISTED = 4  # rectangles named in the grouped output of a result and in the failing line


def print_runs(states, out, report="", names=None):
    """Runs of states with the same status and output, each with its output
    indented, its first and last 3 lines when longer; with names (a
    writers.Writers), each naming the writes its states cut.  Two cuts:
    each status and output once, with its rectangles (report: where every
    state is told, for those left out)."""
    if two_cuts(states):
        print_rectangles(states, out, report, names)
        return
    for group in runs(states, lambda s: (s.status, s.output)):
        during = f", {run_words(names, group)}" if names else ""
        name = span(group[0].name, group[-1].name) + during
        out.write(b"states %s: status %d\n" % (name.encode(errors="surrogateescape"), group[0].status))
        out.writelines(b"    " + line + b"\n" for line in excerpt(group[0].output))


def print_rectangles(states, out, report, names=None):
    """Each status and output of a sweep of two cuts, in the order they
    first come: the states that gave it, as rectangles, the first LISTED
    named, then the output indented.  With names (a writers.Writers), each
    rectangle names the writes it cut: SCRIPT's of its SCRIPT states, and
    BOOT's of its BOOT states as BOOT wrote after its first SCRIPT state
    (named_rectangle)."""
    grid = Grid(states) if names else None
    for (status, output), found in cover(states, lambda s: (s.status, s.output)).items():
        lines = [f"status {status} at {states_word(sum(r.count for r in found))}:"]
        lines += ["  " + named_rectangle(r, names, grid) for r in found[:LISTED]] + left_out(found, report)
        out.write("".join(line + "\n" for line in lines).encode())
        out.writelines(b"    " + line + b"\n" for line in excerpt(output))


def named_rectangle(rectangle, names, grid, count=True):
    """A rectangle's words (states.rectangle_words), and with names the
    writes it cut (writers.rectangle_writes): "SCRIPT 32-torn to 127-torn ×
    BOOT 96-torn to 127-torn: 8,192 states, during zq_flash -w -f /dev/mtd4
    (system pages 0 to 95); BOOT during zq_flash -w -f /dev/mtd4 (system
    pages 64 to 95)"."""
    words = rectangle_words(rectangle, count)
    return f"{words}, {rectangle_writes(names, grid, rectangle)}" if names else words


def left_out(found, report):
    """The line for the rectangles past the first LISTED, if any: how many,
    their states, and where every state is told."""
    more = found[LISTED:]
    if not more:
        return []
    where = f"every state is in {report}" if report else "-o REPORT tells every state"
    return [f"  ... and {len(more):,} more rectangle{'s' if len(more) > 1 else ''}, "
            f"{states_word(sum(r.count for r in more))}: {where}"]


def not_checked(sweep, kinds):
    """The states that a sweep that stopped early did not check, in the
    sweep's order (kinds: its torn states' names): their names at one cut;
    None at two cuts, whose families not reached have no count yet."""
    if not sweep.total:
        return None
    last = (sweep.total - 1) // (len(kinds) + 1)
    return [sweep.stopped] + ([] if sweep.stopped == str(last) else up_to(sweep.stopped, last, kinds))


def not_checked_words(sweep, unchecked):
    """The states not checked (not_checked's), named: "28-torn to 200, 345
    states", or "the states from 12-torn/3 on"."""
    if unchecked is None:
        return f"the states from {sweep.stopped} on"
    return f"{span(unchecked[0], unchecked[-1])}, {states_word(len(unchecked))}"


def report_form(chosen, count):
    """The report's form: chosen (-r), else runs past RUNS_PAST states."""
    return chosen or FORMS[count > RUNS_PAST]


def write_report(states, path, form="states", names=None, stopped=("", None)):
    """The report in one of FORMS.  states: one line a state, its cut, what
    the last cut left of its page, the status, the output's SHA-256 and the
    state whose run gave them; with names (a writers.Writers), then its
    last cut's writer and place.  runs: one line a run of neighbouring states
    with the same status, output and state whose run gave them: its first
    and last state, its count of states, and those three.  A sweep that
    stopped early (stopped: its first state not checked and not_checked's
    list) ends with the states not checked, their three fields "-"."""
    sums = {}

    def sha(output):
        if id(output) not in sums:
            sums[id(output)] = hashlib.sha256(output).hexdigest()
        return sums[id(output)]

    with open(path, "w") as f:
        if form == "runs":
            for first, last, count, s in column_runs(states, lambda s: (s.status, sha(s.output), s.by)):
                f.write(f"{first}\t{last}\t{count}\t{s.status}\t{sha(s.output)}\t{s.by}\n")
        else:
            for s in states:
                f.write(state_line(s.name, s.kind, (s.status, sha(s.output), s.by), names))
        first, unchecked = stopped
        if not first:
            return
        if unchecked is None:
            f.write(f"{first}\t-\t-\t-\t-\t-\n")
        elif form == "runs":
            f.write(f"{first}\t{unchecked[-1]}\t{len(unchecked)}\t-\t-\t-\n")
        else:
            for name in unchecked:
                f.write(state_line(name, name.partition("-")[2] or "whole", ("-", "-", "-"), names))


def state_line(name, kind, fields, names):
    """A line of the report's states form: the state's cut, kind, the three
    fields, and with names its last cut's writer and place."""
    cut = name if kind == "whole" else name[:-len(kind) - 1]
    more = "".join("\t" + field for field in report_fields(names, name)) if names else ""
    return f"{cut}\t{kind}\t{fields[0]}\t{fields[1]}\t{fields[2]}{more}\n"


def verdict(sweep, report="", names=None, unchecked=None):
    """The sweep's last line and its exit status.  Two cuts that failed: the
    failing states' rectangles, in the line when one, else the first
    LISTED on lines before it (report: where every state is told), each
    with the writes it cut when names (a writers.Writers) are given, as
    print_rectangles names them; the text has a line each.  A sweep that
    stopped early (unchecked: not_checked's) says so at the line's end,
    with its stop's status even where every state checked passed."""
    text, status = checked_verdict(sweep, report, names)
    if not sweep.stopped:
        return text, status
    text += f"; partial, {sweep.stop[1]}: not checked {not_checked_words(sweep, unchecked)}"
    return text, sweep.stop[0]


def checked_verdict(sweep, report, names):
    """verdict's text and status of the states that the sweep checked."""
    states, seconds, counts = sweep.states, sweep.seconds, sweep.counts
    rules = f"{counts[RULES[0]]} ran" + "".join(f", {counts[r]} settled by {r}" for r in RULES[1:] if counts[r])
    again = f"; BOOT's recording taken again at {sweep.again} of SCRIPT's states" if sweep.again else ""
    each = seconds / max(len(states), 1)
    cost = f"{len(states)} states checked in {seconds:.1f} s, {each:.3f} s each: {rules}{again}"
    count = failing_count(states)
    checked = " checked" if sweep.stopped else ""
    if not count:
        return f"the check passed at {'the' if checked else 'all'} {len(states)} cut states{checked} ({cost})", 0
    head = f"the check failed at {count} of {len(states)} cut states{checked}"
    if not two_cuts(states):
        failing = [g for g in runs(states, lambda s: s.status != 0) if g[0].status]
        return f"{head}:{''.join(' ' + span(g[0].name, g[-1].name) for g in failing)} ({cost})", 1
    found = cover(states, lambda s: s.status != 0)[True]
    grid = Grid(states) if names else None
    if len(found) == 1:
        return f"{head}: {named_rectangle(found[0], names, grid, count=False)} ({cost})", 1
    lines = ["  " + named_rectangle(r, names, grid) for r in found[:LISTED]] + left_out(found, report)
    lines.append(f"{head}, in the {len(found):,} rectangles of SCRIPT's states by BOOT's above ({cost})")
    return "\n".join(lines), 1
