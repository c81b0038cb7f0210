"""A sweep told: its runs of states on standard output, the report of
-o REPORT (one line a state), and the last line with its exit status.
The picture, -o NAME.svg, is picture.py's; the JUnit file, -o NAME.xml,
junit.py's.  With the guest's writers (writers.py), the runs and the
report name the command each cut was writing, its partition and page."""

import hashlib

from .states import RULES, excerpt, runs, span
from .writers import report_fields, run_words


def print_runs(states, out, names=None):
    """Runs of states with the same status and output, each with its output
    indented, its first and last 3 lines when longer; with names (a
    writers.Writers), each naming the writes its states cut."""
    for group in runs(states, lambda s: (s.status, s.output)):
        during = f", {run_words(names, group)}" if names else ""
        name = span(group[0].name, group[-1].name) + during
        out.write(b"states %s: status %d\n" % (name.encode(errors="surrogateescape"), group[0].status))
        out.writelines(b"    " + line + b"\n" for line in excerpt(group[0].output))


def write_report(states, path, names=None):
    """One line a state: its cut, what the last cut left of its page, the
    status, the output's SHA-256 and the state whose run gave them; with
    names (a writers.Writers), then its last cut's writer and place."""
    sums = {}
    with open(path, "w") as f:
        for s in states:
            if id(s.output) not in sums:
                sums[id(s.output)] = hashlib.sha256(s.output).hexdigest()
            cut = s.name if s.kind == "whole" else s.name[:-len(s.kind) - 1]
            more = "".join("\t" + field for field in report_fields(names, s.name)) if names else ""
            f.write(f"{cut}\t{s.kind}\t{s.status}\t{sums[id(s.output)]}\t{s.by}{more}\n")


def verdict(sweep):
    """The sweep's last line and its exit status."""
    states, seconds, counts = sweep.states, sweep.seconds, sweep.counts
    failing = [g for g in runs(states, lambda s: s.status != 0) if g[0].status]
    rules = f"{counts[RULES[0]]} ran" + "".join(f", {counts[r]} settled by {r}" for r in RULES[1:] if counts[r])
    cost = f"{len(states)} states checked in {seconds:.1f} s, {seconds / len(states):.3f} s each: {rules}"
    count = sum(len(g) for g in failing)
    if count:
        names = "".join(" " + span(g[0].name, g[-1].name) for g in failing)
        return f"the check failed at {count} of {len(states)} cut states:{names} ({cost})", 1
    return f"the check passed at all {len(states)} cut states ({cost})", 0
