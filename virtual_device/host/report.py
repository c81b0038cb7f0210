"""A sweep told: its runs of states on standard output, the report of
-o REPORT (one line a state, or one a run of states), and the last line
with its exit status.  A sweep of two cuts is told by rectangles of
SCRIPT's states by BOOT's (states.cover).  The picture, -o NAME.svg, is
picture.py's; the JUnit file, -o NAME.xml, junit.py's.  With the guest's
writers (writers.py), the runs, the rectangles and the report name the
command each cut was writing, its partition and page."""

import hashlib

from .states import (RULES, Columns, Grid, all_of, checked_count, column_runs, column_word, cover, cut_states, excerpt,
                     fails, failing_count, rectangle_words, runs, span, states_word, two_cuts)
from .writers import WHO, last_cut_words, rectangle_writes, report_fields, run_words

FORMS = ("states", "runs")  # the report's forms, of -r FORM
RUNS_PAST = 1_000_000  # states: past this, the report's form is runs unless -r says
LISTED = 4  # rectangles named in the grouped output of a result and in the failing line


def print_runs(states, out, report="", names=None, closure=None):
    """Runs of states with the same status and output, each with its output
    indented, its first and last 3 lines when longer; with names (a
    writers.Writers), each naming the writes its states cut.  Two cuts:
    each status and output once, with its rectangles (report: where every
    state is told, for those left out).  A closure: each status and output
    once, with its states (print_closure)."""
    if closure is not None:
        print_closure(states, out, report, names)
        return
    if two_cuts(states):
        print_rectangles(states, out, report, names)
        return
    for group in runs(states, lambda s: (s.status, s.output)):
        if group[0].status is None:
            out.write(f"states {span(group[0].name, group[-1].name)}: not checked\n".encode())
            continue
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
        if status is None:
            continue
        lines = [f"status {status} at {states_word(sum(r.count for r in found))}:"]
        lines += ["  " + named_rectangle(r, names, grid) for r in found[:LISTED]] + left_out(found, report)
        out.write("".join(line + "\n" for line in lines).encode())
        out.writelines(b"    " + line + b"\n" for line in excerpt(output))


def print_closure(states, out, report, names=None):
    """Each status and output of a closure, in the order they first come:
    its states, the first LISTED named with the writes of their last cuts,
    then the output indented."""
    found = {}
    for s in states:
        if s.status is not None:
            found.setdefault((s.status, s.output), []).append(s)
    for (status, output), group in found.items():
        lines = [f"status {status} at {states_word(len(group))}:"]
        lines += [f"  {s.name}" + (f", {last_cut_words(names, s.name)}" if names else "") for s in group[:LISTED]]
        if len(group) > LISTED:
            every = f": every state is in {report}" if report else ""
            lines.append(f"  ... and {len(group) - LISTED:,} more{every}")
        out.write("".join(line + "\n" for line in lines).encode(errors="surrogateescape"))
        out.writelines(b"    " + line + b"\n" for line in excerpt(output))


def closure_failing(states, names, report):
    """A closure's failing states, the first LISTED with the writes of
    their last cuts."""
    failing = [s for s in states if fails(s)]
    shown = ", ".join(s.name + (f" ({last_cut_words(names, s.name)})" if names else "") for s in failing[:LISTED])
    if len(failing) <= LISTED:
        return shown
    return shown + f" and {len(failing) - LISTED:,} more" + (f" (every state is in {report})" if report else "")


def unclosed_line(sweep, names):
    """The line of a closure that ended before no state was new: why, what
    it found, and the command whose write made the state it could not
    take."""
    c = sweep.closure
    why = {"states": f"at --max-states {c.found:,}", "cuts": f"within {c.deepest} cuts, the most a path has",
           "memory": "within the device's memory"}[c.unclosed]
    maker = f"{WHO[min(c.last.count('/'), 1)]}'s {names.maker(c.last).label}" if names else "BOOT"
    not_checked = sum(s.status is None for s in sweep.states)
    return (f"the closure did not close {why}: {c.found:,} states found ({not_checked:,} not checked), "
            f"{c.deepest} cuts deep; {maker} kept making new states (the next: {c.last})")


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


def not_checked_words(states):
    """The states that a sweep did not check, named, each run of them with
    its count: "28-torn to 200, 345 states"; at two cuts, with the states
    of SCRIPT's whose families it did not reach counted apart:
    "12-torn/3 to 40: 38 states and 28 of SCRIPT's states with their BOOT
    states"."""
    if not isinstance(states, Columns):
        groups = [g for g in runs(states, lambda s: s.status is None) if g[0].status is None]
        return "; ".join(f"{span(g[0].name, g[-1].name)}, {states_word(len(g))}" for g in groups)
    found, open_ = [], False
    for c in states.columns:
        family, tail = c.family, 0
        while tail < len(family) and family[-1 - tail].status is None:
            tail += 1
        if not tail:
            open_ = False
            continue
        reached = "/" in family[0].name
        if not open_ or (reached and tail < len(family)):
            found.append([None, None, 0, 0])
        run = found[-1]
        first, last = (c.state(family[-tail]).name, c.state(family[-1]).name) if reached else (c.script, c.script)
        run[0], run[1] = run[0] or first, last
        run[2 if reached else 3] += tail
        open_ = True
    words = []
    for first, last, boot, script in found:
        counts = [states_word(boot)] if boot else []
        if script:
            counts.append(f"{script:,} of SCRIPT's states with {'their' if script > 1 else 'its'} BOOT states")
        words.append(f"{span(first, last)}: {' and '.join(counts)}")
    return "; ".join(words)


def report_form(chosen, count):
    """The report's form: chosen (-r), else runs past RUNS_PAST states."""
    return chosen or FORMS[count > RUNS_PAST]


def write_report(states, path, form="states", names=None, paths=None):
    """The report in one of FORMS.  states: one line a state, its cut, what
    the last cut left of its page, the status, the output's SHA-256 and the
    state whose run gave them; with names (a writers.Writers), then its
    last cut's writer and place.  runs: one line a run of neighbouring states
    with the same status, output and state whose run gave them: its first
    and last state, its count of states, and those three.  The states that
    a sweep did not check have "-" for the three (at two cuts, a state of
    SCRIPT's whose family it did not reach stands for all of it: "S").  A
    closure's states form ends each line with the cuts that led to the
    state (paths, by its name)."""
    sums = {}

    def fields(s):
        if s.status is None:
            return "-", "-", "-"
        if id(s.output) not in sums:
            sums[id(s.output)] = hashlib.sha256(s.output).hexdigest()
        return s.status, sums[id(s.output)], s.by

    with open(path, "w") as f:
        if form == "runs":
            for first, last, count, s in column_runs(states, fields):
                f.write(f"{first}\t{last}\t{count}\t" + "\t".join(map(str, fields(s))) + "\n")
        else:
            for s in states:
                line = state_line(s.name, s.kind, fields(s), names)
                f.write(line if paths is None else f"{line[:-1]}\t{paths[s.name]}\n")


def state_line(name, kind, fields, names):
    """A line of the report's states form: the state's cut, kind, the three
    fields, and with names its last cut's writer and place."""
    cut = name if kind == "whole" else name[:-len(kind) - 1]
    more = "".join("\t" + field for field in report_fields(names, name)) if names else ""
    return f"{cut}\t{kind}\t{fields[0]}\t{fields[1]}\t{fields[2]}{more}\n"


def verdict(sweep, report="", names=None):
    """The sweep's last line and its exit status.  Two cuts that failed: the
    failing states' rectangles, in the line when one, else the first
    LISTED on lines before it (report: where every state is told), each
    with the writes it cut when names (a writers.Writers) are given, as
    print_rectangles names them; the text has a line each.  A sweep that
    stopped early says so at the line's end, with the states it did not
    check, and its stop's status even where every state checked passed."""
    text, status = checked_verdict(sweep, report, names)
    if sweep.closure is not None and sweep.closure.unclosed:
        text, status = f"{text}\n{unclosed_line(sweep, names)}", 1
    if not sweep.stopped:
        return text, status
    text += f"; partial, {sweep.stop[1]}: not checked {not_checked_words(sweep.states)}"
    return text, sweep.stop[0]


def checked_verdict(sweep, report, names):
    """verdict's text and status of the states that the sweep checked."""
    states, seconds, counts = sweep.states, sweep.seconds, sweep.counts
    checked = checked_count(states)
    rules = f"{counts[RULES[0]]:,} ran"
    settled = "".join(f", {counts[r]:,} settled by {r}" for r in RULES[1:] if counts[r])
    again = f"; BOOT's recording taken again at {sweep.again} states" if sweep.again else ""
    each = sweep.run_seconds / max(counts[RULES[0]], 1)
    cost = f"{checked:,} states checked in {seconds:.1f} s: {rules}, {each:.3f} s a run{settled}{again}"
    count = failing_count(states)
    partly = " checked" if sweep.stopped or sweep.closure and sweep.closure.unclosed else ""
    if not count:
        told = f"the {cut_states(checked)}" if partly else all_of(checked)
        return f"the check passed at {told}{partly} ({cost})", 0
    head = f"the check failed at {count:,} of {cut_states(checked)}{partly}"
    if sweep.closure is not None:
        return f"{head}: {closure_failing(states, names, report)} ({cost})", 1
    if not two_cuts(states):
        failing_runs = [g for g in runs(states, fails) if fails(g[0])]
        return f"{head}:{''.join(' ' + span(g[0].name, g[-1].name) for g in failing_runs)} ({cost})", 1
    found = cover(states, fails)[True]
    grid = Grid(states) if names else None
    if len(found) == 1:
        return f"{head}: {named_rectangle(found[0], names, grid, count=False)} ({cost})", 1
    lines = ["  " + named_rectangle(r, names, grid) for r in found[:LISTED]] + left_out(found, report)
    by = f"{column_word(found[0].script.first)}'s states by BOOT's"
    lines.append(f"{head}, in the {len(found):,} rectangles of {by} above ({cost})")
    return "\n".join(lines), 1
