"""The cut state, the host's one account of it: its name, the order in
which a sweep goes through the states, and how a sequence of them is
shown (runs of neighbours, a run's name, the rectangles that a set of
states of two cuts makes, the excerpt of CHECK's output).

A state's name is one cut, "K" (K recorded pages, or entries, reached the
flash whole and none of the rest) or "K-KIND" (the same, with page K+1 as
the flash model KIND leaves a page being written: "torn", "prefix64",
"erased" ...), or two cuts, SCRIPT's and then BOOT's: "S/J", as in
"33-torn/12-erased", or a path of more, each power-up after the one before
cut in turn: "S/J/K".  At each level the sweep's order is K, then K's torn
states in the order of their models, then K+1.  The driver takes the same
names (doc/page-device.md) and the guest's runner walks them in the same
order (virtual_device/guest/power-cut.sh); doc/power-cuts.md is their
contract.
"""

import bisect
import collections
import collections.abc
import dataclasses
import itertools
import re
import typing

# The flash models (doc/power-cuts.md): the driver's, with the names of the
# torn states each gives a cut point, in the sweep's order, and
# erase-blocks, which is a way of recording.
MODELS = ("half", "prefix", "erased", "unreadable", "erase-blocks")
KINDS = {"half": ("torn",), "prefix": tuple(f"prefix{b}" for b in range(64, 512, 64)),
         "erased": ("erased",), "unreadable": ("unreadable",), "erase-blocks": ()}
# One cut's name, K or K-KIND, and a state's, a path of one cut or more.
CUT = rf"[0-9]+(?:-(?:{'|'.join(k for m in MODELS for k in KINDS[m])}))?"
NAME = re.compile(rf"{CUT}(?:/{CUT})*", re.ASCII)

RULES = ("ran", "pages not read", "equal flash", "families met")  # how a state got its result
# The rule of a state that the sweep did not check (it stopped first, or a
# part of it brought nothing back): its status is None.  At two cuts, a
# state of SCRIPT's whose family no part reached stands for all of it, a
# state "S" of its own.
NOT_CHECKED = "not checked"


def kinds_of(models):
    """The torn states' names after "K-" of the models, in the sweep's order."""
    return tuple(kind for m in MODELS if m in models for kind in KINDS[m])


def is_name(text):
    """Whether text is a cut state's name (a path of one cut or more)."""
    return NAME.fullmatch(text) is not None


class Cut(typing.NamedTuple):
    """One cut of a state: K whole pages (entries), then what the cut left
    of the next one ("torn", "erased", "prefix64" ...; "" for nothing)."""
    k: int
    kind: str


def cut(part):
    """One cut's name, "33-torn", as its Cut."""
    k, _, kind = part.partition("-")
    return Cut(int(k), kind)


def cuts(name):
    """A state's name as its cuts, SCRIPT's first, then BOOT's:
    "33-torn/12" is [Cut(33, "torn"), Cut(12, "")]."""
    return [cut(part) for part in name.split("/")]


def cut_name(name, which):
    """The name of a state's column (which 0): its cuts but the last, SCRIPT's
    at two cuts; or of its last cut, BOOT's (1), "" when it has one alone."""
    head, slash, last = name.rpartition("/")
    if which == 0:
        return head if slash else name
    return last if slash else ""


def up_to(name, until, kinds):
    """The states after name in the sweep's order, at its level, up to the
    one of until whole pages (entries) of that level."""
    head, slash, last = name.rpartition("/")
    k, kind = cut(last)
    prefix = head + slash
    at = kinds.index(kind) + 1 if kind else 0
    names = [f"{prefix}{k}-{later}" for later in kinds[at:]]
    for whole in range(k + 1, until):
        names.append(f"{prefix}{whole}")
        names += [f"{prefix}{whole}-{later}" for later in kinds]
    names.append(f"{prefix}{until}")
    return names


def after(name, kinds):
    """The name of the state after name in its level's order."""
    head, slash, last = name.rpartition("/")
    k, torn = divmod(place(cut(last), kinds) + 1, len(kinds) + 1)
    return f"{head}{slash}{k}" + (f"-{kinds[torn - 1]}" if torn else "")


def place(c, kinds):
    """A cut's place in its level's order: K x (T+1), then its torn states
    (ValueError for a kind not of kinds)."""
    return c.k * (len(kinds) + 1) + (kinds.index(c.kind) + 1 if c.kind else 0)


def between(first, last, kinds):
    """The names of the states from first to last, of one level (and, at
    the second, of one family), in the sweep's order; [] when last comes
    before first or is of another level or family."""
    head, slash, start = first.rpartition("/")
    end_head, _, end = last.rpartition("/")
    if end_head != head:
        return []
    names = []
    for at in range(place(cut(start), kinds), place(cut(end), kinds) + 1):
        k, torn = divmod(at, len(kinds) + 1)
        names.append(f"{head}{slash}{k}" + (f"-{kinds[torn - 1]}" if torn else ""))
    return names


@dataclasses.dataclass
class State:
    """One cut state, by its name, with the judged run's status and output
    there.  by names the state whose run gave them (the state itself when
    it ran there), rule (one of RULES) says how."""
    name: str
    status: int
    output: bytes
    by: str = ""
    rule: str = RULES[0]

    @property
    def k(self):
        """SCRIPT's whole pages (entries)."""
        return cuts(self.name)[0].k

    @property
    def torn(self):
        """Whether SCRIPT's cut is the half model's torn state."""
        return cuts(self.name)[0].kind == "torn"

    @property
    def kind(self):
        """What the last cut left of its page: "whole", "torn", "erased" ..."""
        return cuts(self.name)[-1].kind or "whole"

    def __post_init__(self):
        self.by = self.by or self.name


def settled(name, run, rule):
    """A state that takes the result of run, a state where the judged run ran."""
    return State(name, run.status, run.output, run.by, rule)


def unchecked(name):
    """A state that the sweep did not check."""
    return State(name, None, b"", "-", NOT_CHECKED)


def fails(s):
    """Whether a state was checked and CHECK failed there."""
    return s.status not in (0, None)


def span(first, last):
    """A run's name from its ends' names: "0-32" when both are K whole
    pages of one cut, else "32-torn to 34"; one name for a run of one."""
    if first == last:
        return first
    return first + ("-" if first.isdigit() and last.isdigit() else " to ") + last


def runs(items, key):
    """The items in runs of neighbours with the same key."""
    groups = []
    for item in items:
        if groups and key(groups[-1][-1]) == key(item):
            groups[-1].append(item)
        else:
            groups.append([item])
    return groups


def states_word(count):
    """A number of states: "1 state", "8,192 states"."""
    return f"{count:,} state" + ("" if count == 1 else "s")


def cut_states(count):
    """A number of cut states: "1 cut state", "8,192 cut states"."""
    return f"{count:,} cut state" + ("" if count == 1 else "s")


def all_of(count):
    """All of count things: "all 8,192 cut states", "the 1 cut state"."""
    return f"{'all' if count > 1 else 'the'} {cut_states(count)}"


class Span(typing.NamedTuple):
    """A run of neighbouring cuts of one level: its first and last cut's
    names and how many cuts it holds; str() names it as span() does."""
    first: str
    last: str
    count: int

    def __str__(self):
        return span(self.first, self.last)


class Rectangle(typing.NamedTuple):
    """States of two cuts: a run of SCRIPT's states (a Span of SCRIPT's
    cuts), each with the same set of BOOT's states (Spans of BOOT's cuts,
    its runs of neighbours, in the sweep's order)."""
    script: Span
    boot: tuple

    @property
    def count(self):
        return self.script.count * sum(b.count for b in self.boot)


class Column(typing.NamedTuple):
    """One of SCRIPT's states in a sweep of two cuts, with its family: the
    states "S/J" of owner, the state whose BOOT states they are (script
    itself when its family was walked), in the sweep's order; rule (one of
    RULES), how script took owner's family, None for its own."""
    script: str
    family: list
    owner: str
    rule: str = None

    def state(self, s):
        """A state of the family as this column's."""
        if self.rule is None:
            return s
        return State(self.script + s.name[len(self.owner):], s.status, s.output, s.by, self.rule)

    def states(self):
        """The family's states as this column's (a generator)."""
        return (self.state(s) for s in self.family)


class Columns(collections.abc.Sequence):
    """The states of a sweep of two cuts, in its order, held as Columns:
    SCRIPT's states that take another's family share its list, so that a
    sweep of 10^10 states holds its families and a line a state of
    SCRIPT's.  Indexing and iteration give each state as its own, built on
    the way; cover() and the counts use the columns themselves."""

    def __init__(self, columns):
        self.columns = columns
        self.starts = list(itertools.accumulate((len(c.family) for c in columns), initial=0))

    def __len__(self):
        return self.starts[-1]

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError(index)
        c = bisect.bisect_right(self.starts, index) - 1
        column = self.columns[c]
        return column.state(column.family[index - self.starts[c]])

    def __iter__(self):
        return (s for column in self.columns for s in column.states())


def two_cuts(states):
    """Whether the states, of one sweep, are of two cuts."""
    return isinstance(states, Columns) or bool(states) and "/" in states[0].name


def count_by(states, key):
    """How many of the states have each value of key (a Counter); of a
    Columns, each family counted once for each way it is taken (key must
    not look at the states' names)."""
    if not isinstance(states, Columns):
        return collections.Counter(key(s) for s in states)
    known, counts = {}, collections.Counter()
    for c in states.columns:
        if (id(c.family), c.rule) not in known:
            known[id(c.family), c.rule] = collections.Counter(key(s) for s in c.states())
        counts.update(known[id(c.family), c.rule])
    return counts


def failing_count(states):
    """How many of the states failed (a status other than 0)."""
    return count_by(states, fails)[True]


def checked_count(states):
    """How many of the states the sweep checked."""
    return len(states) - count_by(states, lambda s: s.status is None)[True]


def checked_only(states):
    """The states that the sweep checked, in its order: of a Columns, its
    columns but those of SCRIPT's states whose families it did not reach,
    each family without its states not checked."""
    if not isinstance(states, Columns):
        return [s for s in states if s.status is not None]
    kept = []
    for c in states.columns:
        if c.family and c.family[-1].status is None:
            c = c._replace(family=[s for s in c.family if s.status is not None])
        if c.family:
            kept.append(c)
    return Columns(kept)


def column_runs(states, key):
    """Runs of neighbouring states with the same key, as (first, last,
    count, a state of the run) (a generator): of a Columns without building
    its states, each family's runs read once."""
    if not isinstance(states, Columns):
        for group in runs(states, key):
            yield group[0].name, group[-1].name, len(group), group[0]
        return
    known, last = {}, None
    for c in states.columns:
        if id(c.family) not in known:
            known[id(c.family)] = [(g[0].name, g[-1].name, len(g), g[0]) for g in runs(c.family, key)]
        for first, end, count, state in known[id(c.family)]:
            first, end = c.script + first[len(c.owner):], c.script + end[len(c.owner):]
            if last and key(last[3]) == key(state):
                last = (last[0], end, last[2] + count, last[3])
                continue
            if last:
                yield last
            last = (first, end, count, c.state(state))
    if last:
        yield last


def columns(states):
    """The states of a sweep of two cuts in columns, in the sweep's order:
    for each state S of SCRIPT, S and the states "S/J" of its family (as
    the family's owner names them: their BOOT cuts and results are S's), a
    generator."""
    if isinstance(states, Columns):
        return ((c.script, c.family) for c in states.columns)
    return ((script, list(c)) for script, c in itertools.groupby(states, lambda s: cut_name(s.name, 0)))


def cover(states, key):
    """The states of a sweep of two cuts, given in its order, as rectangles
    by key: for each value of key(state), in the order the values first
    come, its Rectangles in the sweep's order, each a maximal run of
    SCRIPT's states under which the BOOT states of that value are the
    same.  Expanded, they give every state of that value, each once."""
    done, open_, known = {}, {}, {}
    for script, column in columns(states):
        # A family that several of SCRIPT's states share is read once.
        if id(column) not in known:
            here = {}
            for group in runs(column, key):
                here.setdefault(key(group[0]), []).append(
                    Span(cut_name(group[0].name, 1), cut_name(group[-1].name, 1), len(group)))
            known[id(column)] = here
        here = known[id(column)]
        for value in [v for v, r in open_.items() if tuple(here.get(v, ())) != r.boot]:
            done[value].append(open_.pop(value))
        for value, boot in here.items():
            if value in open_:
                r = open_[value]
                open_[value] = r._replace(script=Span(r.script.first, script, r.script.count + 1))
            else:
                done.setdefault(value, [])
                open_[value] = Rectangle(Span(script, script, 1), tuple(boot))
    for value, r in open_.items():
        done[value].append(r)
    return done


class Grid:
    """A sweep of two cuts by its columns, so that a rectangle's cuts can
    be listed: SCRIPT's cuts in the sweep's order, each with the states of
    its family (as columns() gives them)."""

    def __init__(self, states):
        self.columns = dict(columns(states))
        self.script = list(self.columns)
        self.order = {name: i for i, name in enumerate(self.script)}

    def script_cuts(self, rectangle):
        """The names of SCRIPT's cuts that a rectangle spans, in order."""
        return self.script[self.order[rectangle.script.first]:self.order[rectangle.script.last] + 1]

    def boot_states(self, rectangle):
        """The names of the states of a rectangle's runs of BOOT's cuts
        under its first SCRIPT state, in order ("32-torn/96-torn" ...):
        each of its SCRIPT states has those cuts of BOOT."""
        first = rectangle.script.first
        boot = [cut_name(s.name, 1) for s in self.columns[first]]
        at = {name: i for i, name in enumerate(boot)}
        return [f"{first}/{name}" for b in rectangle.boot for name in boot[at[b.first]:at[b.last] + 1]]


RANGES = 4  # BOOT's runs named in a rectangle's words, at most


def column_word(name):
    """What a column's name is a path of: "SCRIPT" at two cuts, "SCRIPT/BOOT"
    at three, and so on."""
    return "/".join(["SCRIPT"] + ["BOOT"] * name.count("/"))


def rectangle_words(rectangle, count=True):
    """A rectangle as the outputs name it: "SCRIPT 32-torn to 127-torn ×
    BOOT 96-torn to 127-torn: 8,192 states" (without the count when count
    is false), BOOT's first RANGES runs named and the others counted."""
    boot = rectangle.boot
    more = len(boot) - RANGES
    words = f"{column_word(rectangle.script.first)} {rectangle.script} × BOOT "
    words += ", ".join(str(b) for b in boot[:RANGES]) + (
        f" and {more:,} more range{'s' if more > 1 else ''}" if more > 0 else "")
    return words + (f": {states_word(rectangle.count)}" if count else "")


def excerpt(output):
    """CHECK's output (bytes) as a run shows it: its lines, the first and
    last 3 of them with "..." between when there are more than 7."""
    lines = output.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    if len(lines) > 7:
        lines = lines[:3] + [b"..."] + lines[-3:]
    return lines
