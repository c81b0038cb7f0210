"""A sweep told: its runs of states on standard output, the report of
-o REPORT (one line a state), and the last line with its exit status.
The picture, -o NAME.svg, is picture.py's."""

import hashlib

from .states import RULES, excerpt, runs, span


def print_runs(states, out):
    """Runs of states with the same status and output, each with its output
    indented, its first and last 3 lines when longer."""
    for group in runs(states, lambda s: (s.status, s.output)):
        out.write(b"pages %s: status %d\n" % (span(group[0].name, group[-1].name).encode(), group[0].status))
        out.writelines(b"    " + line + b"\n" for line in excerpt(group[0].output))


def write_report(states, path):
    """One line a state: its cut, what the last cut left of its page, the
    status, the output's SHA-256 and the state whose run gave them."""
    sums = {}
    with open(path, "w") as f:
        for s in states:
            if id(s.output) not in sums:
                sums[id(s.output)] = hashlib.sha256(s.output).hexdigest()
            cut = s.name if s.kind == "whole" else s.name[:-len(s.kind) - 1]
            f.write(f"{cut}\t{s.kind}\t{s.status}\t{sums[id(s.output)]}\t{s.by}\n")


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
