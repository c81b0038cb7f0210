"""What a boot brings back: the guest's /run/results, which init writes to
the results disk as one tar archive as the device powers off; and a
sweep's result decoded from it, the one place that reads the power cut
runner's "states" file (its lines: virtual_device/guest/sweep.cpp).
"""

import dataclasses
import re
import tarfile

from . import states
from .errors import failed
from .states import RULES, State, settled, unchecked


@dataclasses.dataclass
class Results:
    """A boot's results: the exit status the guest gave, and the files of
    its /run/results by their paths in it ("states", "out/0", "kept" ...);
    stop, when a signal stopped the sweep and the guest brought back what
    it had: (the exit status it gives, its words, "stopped by SIGINT")."""
    status: int
    files: dict
    stop: tuple = None


def read_results(path):
    """The results on the results disk at path; None when the guest left
    no status there (it stopped before the script ended)."""
    files = {}
    try:
        with tarfile.open(path, "r:") as archive:
            for member in archive:
                if member.isfile():
                    files[member.name.partition("/")[2]] = archive.extractfile(member).read()
    except (tarfile.TarError, OSError):
        pass
    status = files.get("status", b"").strip()
    if not (status.isascii() and status.isdigit()):
        return None
    files.update(outputs(files.pop("outs", b"")))
    return Results(int(status), files)


def outputs(packed):
    """The judged runs' outputs by their paths, "out/I", from the runner's
    "outs": records of "I LENGTH", a newline and the bytes, a run's records
    (BOOT's output, then CHECK's) in the order written."""
    found, at = {}, 0
    while at < len(packed):
        end = packed.find(b"\n", at)
        head = packed[at:end].split(b" ") if end >= 0 else []
        if len(head) != 2 or not all(f.isdigit() for f in head) or end + 1 + int(head[1]) > len(packed):
            raise failed("the device's outputs of its runs cannot be read")
        start, at = end + 1, end + 1 + int(head[1])
        name = f"out/{int(head[0])}"
        found[name] = found.get(name, b"") + packed[start:at]
    return found


@dataclasses.dataclass
class Closure:
    """What a closure (-n all) found besides its states: the cuts that led
    to each state, by its name; and where it ended before no state was new
    (unclosed: "states" past --max-states, "cuts" past the most cuts of a
    path, "memory" past the device's, "" when it closed), its states then,
    its most cuts, and the state that it could not take, whose last cut's
    writes made it."""
    paths: dict
    unclosed: str = ""
    found: int = 0
    deepest: int = 0
    last: str = ""


@dataclasses.dataclass
class Sweep:
    """A sweep's result: status, the power cut runner's (0 when it checked
    every state; else the device's or the script's, and no states); the
    cut states in the sweep's order (those not checked too, status None);
    the seconds the guest took for them, for SCRIPT's recorded run and
    for the judged runs among them; the guest's writers file (None when it
    left none), and the SCRIPT states whose BOOT states are another's, by
    the other's name: writers.read() takes both.  A sweep
    that stopped early (--maxfail, a signal) has the first state it did
    not check as stopped ("" for a whole sweep), and stop, the exit status
    it gives and its words; again, the SCRIPT states that took BOOT's
    recording at another (at two cuts)."""
    status: int
    states: list = dataclasses.field(default_factory=list)
    seconds: float = 0.0
    script_seconds: float = 0.0
    run_seconds: float = 0.0
    writers: bytes = None
    same_as: dict = dataclasses.field(default_factory=dict)
    stopped: str = ""
    stop: tuple = (0, "")
    again: int = 0
    closure: "Closure" = None

    @property
    def counts(self):
        """The number of states that each rule of RULES settled."""
        found = states.count_by(self.states, lambda s: s.rule)
        return {rule: found[rule] for rule in RULES}


def sweep_of(results, models, maxfail=0):
    """The sweep that results bring back, of the flash models models and
    stopped after maxfail failing runs (0: not)."""
    if results.status != 0:
        return Sweep(results.status)
    decoder = decoded(results.files, states.kinds_of(models))
    found = decoder.states
    times = [results.files.get(f, b"0").strip()
             for f in ("centiseconds", "script_centiseconds", "total", "run_milliseconds")]
    if ("centiseconds" not in results.files or not (found or decoder.stopped)
            or not all(t.isascii() and t.isdigit() for t in times)):
        raise failed("the device did not bring back the sweep's results")
    stop = (0, "")
    if decoder.stopped:
        stop = results.stop or (1, f"stopped after {maxfail} failing run{'s' if maxfail > 1 else ''}"
                                   f", --maxfail {maxfail}")
    return Sweep(0, found, int(times[0]) / 100, int(times[1]) / 100, int(times[3]) / 1000,
                 results.files.get("writers"), decoder.same_as, decoder.stopped, stop, decoder.again,
                 getattr(decoder, "closure", None))


class Unreadable(Exception):
    """A line of the states file that is none of its forms, or names a run,
    a family or a state that it cannot."""


# The forms of the states file's lines (virtual_device/guest/sweep.cpp),
# by the Decoder's method for each: a run, a range of states settled, the
# marks of a family's start and of the sweep's stop, and a join's mark of
# states that no part checked (parts.joined: "@ unchecked FIRST LAST").
NAME = states.NAME.pattern
LINES = (("ran", re.compile(rf"({NAME}) ([0-9]+)", re.ASCII)),
         ("settled", re.compile(rf"({NAME}) ({NAME}) (pages|equal|met) ([0-9]+|{NAME}/)", re.ASCII)),
         ("family", re.compile(rf"@ family ({NAME}) ([0-9]+)( again)?", re.ASCII)),
         ("stop", re.compile(rf"@ stopped ({NAME})", re.ASCII)),
         ("unchecked", re.compile(rf"@ unchecked ({NAME}) ({states.CUT})", re.ASCII)),
         ("open", re.compile(rf"@ open (states|cuts|memory) ([0-9]+) ([0-9]+) ({NAME})", re.ASCII)))
SETTLED_BY = {"pages": RULES[1], "equal": RULES[2], "met": RULES[3]}


def decode_states(files, kinds):
    """The states of a sweep's states file, in the sweep's order, each
    settled state with its run's result; kinds: the torn states' names of
    the sweep's models.  A line it cannot read fails the run."""
    return decoded(files, kinds).states


def decoded(files, kinds):
    """The Decoder that has read a sweep's states file (a ClosureDecoder
    for a closure's, which leaves "paths" beside it)."""
    decoder = (ClosureDecoder if "paths" in files else Decoder)(files, kinds)
    number, line = 0, ""
    try:
        for number, line in enumerate(files.get("states", b"").decode(errors="replace").splitlines(), 1):
            form, match = next((form, m) for form, pattern in LINES if (m := pattern.fullmatch(line)))
            getattr(decoder, form)(*match.groups())
        number, line = number + 1, "(its end)"
        decoder.finish()
    except (StopIteration, Unreadable, ValueError):
        raise failed(f"cannot read line {number} of the sweep's results: {line!r}")
    return decoder


class Decoder:
    """The states so far, the judged runs among them, and the families (the
    states of level 2 after one of SCRIPT's) by SCRIPT's state, each a list
    of its own; columns, SCRIPT's states in order, each with the family it
    walked or took; same_as, the SCRIPT states whose states are another's,
    by the other's name."""

    def __init__(self, files, kinds):
        self.files, self.kinds = files, kinds
        self.level, self.judged, self.families, self.columns = [], [], {}, []
        # inner: the states with families of their own states, by the
        # place in columns of their first.
        self.same_as, self.entries, self.inner = {}, {}, {}
        self.stopped, self.stop_line = "", ""
        self.again = 0

    @property
    def states(self):
        """The sweep's states: a list at one cut, a states.Columns at two."""
        return states.Columns(self.columns) if self.columns else self.level

    def run(self, index):
        if int(index) >= len(self.judged):
            raise Unreadable
        return self.judged[int(index)]

    def ran(self, name, status):
        """NAME STATUS: the judged run at NAME, its output in out/I."""
        if not self.follows(name):
            raise Unreadable
        self.judged.append(State(name, int(status), self.files.get(f"out/{len(self.judged)}", b"")))
        self.level.append(self.judged[-1])

    def settled(self, first, last, rule, source):
        """FIRST LAST RULE SOURCE: the states first to last take the result
        of the run SOURCE, or of the states of the same names of the family
        SOURCE ("S/"): states of its level its whole family (with the
        families above it), a family's states its states."""
        rule = SETTLED_BY[rule]
        if source.endswith("/"):
            source = source[:-1]
            if first.count("/") > source.count("/"):
                self.family_states(first, last, source, rule)
            else:
                for name in self.names(first, last):
                    self.sub_same(name, source, rule)
            return
        run = self.run(source)
        if self.columns and first.rpartition("/")[0] != self.open_family():
            raise Unreadable
        self.level += [settled(name, run, rule) for name in self.names(first, last)]

    def names(self, first, last):
        """The names from first to last, which must follow the level's last
        state so far; Unreadable when they do not, or are none."""
        names = states.between(first, last, self.kinds)
        if not names or not self.follows(first):
            raise Unreadable
        return names

    def follows(self, name):
        """Whether name comes right after the level's last state so far (or
        the level has none of its prefix yet)."""
        if not self.level:
            return True
        last = self.level[-1].name
        if last.rpartition("/")[0] != name.rpartition("/")[0]:
            return True
        return states.place(states.cuts(name)[-1], self.kinds) == states.place(states.cuts(last)[-1], self.kinds) + 1

    def open_family(self):
        """The SCRIPT state whose family the lines now add to, or None."""
        column = self.columns[-1] if self.columns else None
        return column.script if column and column.rule is None else None

    def family(self, script_state, entries, again):
        """@ family S M [again]: BOOT recorded at the state S (again: its
        recording at an earlier state taken), M entries; S's states follow,
        or the families of its states (a family of S's level with none of
        its own states yet is of states with families of their own)."""
        if self.level and not self.columns:
            raise Unreadable
        self.opened_above(script_state)
        self.again += bool(again)
        self.entries[script_state] = int(entries)
        self.level = self.families[script_state] = []
        self.columns.append(states.Column(script_state, self.level, script_state))

    def sub_same(self, script_state, like, rule=RULES[2]):
        """S's states are S2's, with S2's results: its family's, or where
        S2's states had families of their own, each of those as S's."""
        self.opened_above(script_state)
        self.same_as[script_state] = like
        self.level = []
        if like in self.families:
            self.columns.append(states.Column(script_state, self.families[like], like, rule))
            return
        if like not in self.inner:
            raise Unreadable
        start, end = like + "/", self.inner[like]
        while end < len(self.columns) and self.columns[end].script.startswith(start):
            end += 1
        taken = self.columns[self.inner[like]:end]
        if not taken:
            raise Unreadable
        self.columns += [c._replace(script=script_state + c.script[len(like):], rule=rule) for c in taken]

    def opened_above(self, name):
        """name, a state with a family, is of the family last opened: that
        family is of states with families of their own, and none itself."""
        last = self.columns[-1] if self.columns else None
        if last and last.rule is None and not last.family and name.startswith(last.script + "/"):
            self.columns.pop()
            self.inner[last.script] = len(self.columns)
            self.families.pop(last.script)

    def family_states(self, first, last, like, rule):
        """The open family's states first to last take those of the same
        names in the family of like, an earlier state of its level."""
        script_state = first.rpartition("/")[0]
        if self.open_family() != script_state or like not in self.families or like == script_state:
            raise Unreadable
        names = [s.name for s in self.families[like]]
        wanted = self.names(first, last)
        theirs = like + wanted[0][len(script_state):]
        if theirs not in names:
            raise Unreadable
        at = names.index(theirs)
        taken = self.families[like][at:at + len(wanted)]
        if [s.name[len(like):] for s in taken] != [w[len(script_state):] for w in wanted]:
            raise Unreadable
        self.level += [settled(script_state + s.name[len(like):], s, rule) for s in taken]

    def stop(self, name):
        """@ stopped NAME: the sweep stopped before NAME, its last line: the
        states from NAME on were not checked."""
        if self.stop_line:
            raise Unreadable
        self.stopped = self.stopped or name
        self.stop_line = name

    def unchecked(self, first, last):
        """@ unchecked FIRST LAST: the states from FIRST on to LAST (at two
        cuts, a state of SCRIPT's, with its family) were not checked (a
        part of a sweep stopped, or brought none back)."""
        self.stopped = self.stopped or first
        self.not_checked(first, last)

    def finish(self):
        """After the last line: a stopped sweep's states from where it
        stopped to the last of SCRIPT's (the results' "total" says how many
        there are), as not checked."""
        total = self.files.get("total", b"").strip()
        if not self.stop_line or not total.isdigit():
            return
        self.not_checked(self.stop_line, str((int(total) - 1) // (len(self.kinds) + 1)))

    def not_checked(self, first, last):
        """The states from first to last's (with its family, at two cuts or
        more) as not checked: the rest of the family that first is of, then
        at each level below, each state after the one the family is of as
        one state, its family not reached, up to SCRIPT's last."""
        if not ("/" in first or self.columns):
            self.level += [unchecked(name) for name in self.names(first, last)]
            return
        while True:
            family, slash, _ = first.rpartition("/")
            if slash and family not in self.entries:
                first = family  # its family was never recorded: one state
                continue
            end = f"{family}/{self.entries[family]}" if slash else last
            names = states.between(first, end, self.kinds)
            if slash and self.open_family() == family:
                self.level += [unchecked(name) for name in self.names(first, end)] if names else []
            else:
                self.columns += [states.Column(name, [unchecked(name)], name) for name in names]
            if not slash:
                break
            first = states.after(family, self.kinds)
        self.level = []


PATHS_LINE = re.compile(rf"({NAME}) ([0-9]+)", re.ASCII)


class ClosureDecoder:
    """The states of a closure (-n all), in the order found, from the
    results' "paths" (a line a state: its name and the cuts that led to
    it), each with its judged run's result from the states file, or not
    checked where the closure ended before it judged them."""

    def __init__(self, files, kinds):
        self.files, self.kinds = files, kinds
        self.judged, self.results, self.entries = [], {}, {}
        self.same_as, self.stopped, self.again = {}, "", 0
        self.closure = Closure({})
        self.states = []

    def run(self, index):
        if int(index) >= len(self.judged):
            raise Unreadable
        return self.judged[int(index)]

    def ran(self, name, status):
        """NAME STATUS: the judged run at NAME, its output in out/I."""
        self.judged.append(State(name, int(status), self.files.get(f"out/{len(self.judged)}", b"")))
        self.results[name] = self.judged[-1]

    def settled(self, first, last, rule, source):
        """NAME NAME pages RUN: NAME takes the result of the run RUN."""
        if first != last or rule != "pages" or source.endswith("/"):
            raise Unreadable
        self.results[first] = settled(first, self.run(source), SETTLED_BY[rule])

    def family(self, name, entries, again):
        """@ family S M [again]: BOOT recorded at the state S, M entries."""
        self.again += bool(again)
        self.entries[name] = int(entries)

    def open(self, why, found, deepest, last):
        """@ open WHY STATES CUTS NAME: the closure ended before no state was
        new, at the state NAME."""
        self.closure = Closure({}, why, int(found), int(deepest), last)

    def stop(self, name):
        """@ stopped NAME: the sweep stopped at NAME."""
        self.stopped = self.stopped or name

    def unchecked(self, first, last):
        raise Unreadable

    def finish(self):
        """The states in the order found, from "paths"."""
        for line in self.files.get("paths", b"").decode(errors="replace").splitlines():
            match = PATHS_LINE.fullmatch(line)
            if not match:
                raise Unreadable
            name, count = match.group(1), int(match.group(2))
            self.closure.paths[name] = count
            self.states.append(self.results.pop(name, None) or unchecked(name))
        if self.results:
            raise Unreadable
