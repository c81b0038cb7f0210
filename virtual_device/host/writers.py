"""Who was writing at each cut: the guest's writers file read back (its
lines: doc/power-cuts.md, "Who wrote"), and each cut state named by the
command whose write it cut, with the partition and the page within it.

The file has a line for each run of recorded entries that one process
wrote on consecutive pages: LEVEL FIRST COUNT PAGE PID CMDLINE, LEVEL "-"
for SCRIPT's recording and SCRIPT's state S for BOOT's recording after S;
CMDLINE's arguments apart by spaces, and in them a space, a backslash and
a control byte as a backslash and 3 octal digits.  A command is told as a
shell would quote it, and shortened in its middle past LONGEST characters
in what a person reads; the report has it whole.
A state K-KIND is cut during entry K+1; a whole state K lies between
entries K and K+1 and is named by entry K+1's writer ("before" it); the
last state of a level, after every entry, is "after the last write".
"""

import bisect
import dataclasses
import re

from . import states
from .errors import failed
from .states import cuts, runs

PAGE = 512
LINE = re.compile(rf"(-|{states.NAME.pattern}) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)(?: (.*))?", re.ASCII | re.DOTALL)
PART_NAME = re.compile(r"\(([^)]*)\)")  # a name in the driver's list, SIZE(NAME)[ro],...
SHOWN = 3  # the runs of one command's writes that a run of states names at most
LONGEST = 100  # characters of a command in the lines a person reads, past which its middle is left out
SAFE = re.compile(r"[A-Za-z0-9_@%+=:,./-]+")  # an argument a shell takes as it stands
OCTAL = re.compile(r"\\([0-7]{3})")
WHO = ("SCRIPT", "BOOT")


@dataclasses.dataclass(frozen=True)
class Command:
    """A process that wrote, of SCRIPT's recording or BOOT's (who): the
    ordinal-th process to write there, with its command line.  One of
    BOOT's is the same command after each of SCRIPT's states when it has
    the same place and command line there; pid and label (its command
    line, with "#2" ... when the line comes again) are not compared."""
    who: str
    ordinal: int
    cmdline: str
    pid: int = dataclasses.field(default=0, compare=False)
    label: str = dataclasses.field(default="", compare=False)


# States after every entry of their level: no command was cut there.
AFTER = {who: Command(who, 0, "", label="after the last write") for who in WHO}


@dataclasses.dataclass(frozen=True)
class Place:
    """Where an entry wrote: its command, the partition's number (-1: none
    of the table's) and name, and the page within it (of the flash, for
    none)."""
    command: Command
    part: int
    name: str
    page: int

    def where(self):
        """"misc page 33", "mtd3" for a partition with no name."""
        return f"{self.name or ('flash' if self.part < 0 else f'mtd{self.part}')} page {self.page}"


class Level:
    """One recording's lines (first, count, page, pid, cmdline), in the
    order of their entries, with their commands and the table's places."""

    def __init__(self, who, rows, table):
        rows.sort()
        self.rows, self.firsts = rows, [r[0] for r in rows]
        self.last = max((r[0] + r[1] - 1 for r in rows), default=0)
        self.who, self.table = who, table
        keys = list(dict.fromkeys((pid, line) for _, _, _, pid, line in rows))
        seen = {}
        self.commands = {}
        for ordinal, (pid, line) in enumerate(keys, 1):
            seen[line] = seen.get(line, 0) + 1
            label = (shortened(line) or "?") + (f" #{seen[line]}" if seen[line] > 1 else "")
            self.commands[pid, line] = Command(who, ordinal, line, pid, label)

    def place(self, entry):
        """The Place of entry (counted from 1); None after the last entry,
        an unknown command's in a gap between lines."""
        if entry > self.last:
            return None
        i = bisect.bisect_right(self.firsts, entry) - 1
        if i < 0 or entry >= self.rows[i][0] + self.rows[i][1]:
            return Place(Command(self.who, -1, "?", label="an unrecorded writer"), -1, "", 0)
        first, _, page, pid, line = self.rows[i]
        return self.table.place(self.commands[pid, line], page + entry - first)


class Partitions:
    """The table's partitions by their first byte, for pages' places."""

    def __init__(self, table):
        self.places = list(table.places)
        self.starts = [offset for offset, _ in self.places]
        self.names = PART_NAME.findall(table.parts)

    def place(self, command, page):
        i = bisect.bisect_right(self.starts, page * PAGE) - 1
        if i < 0 or page * PAGE >= self.places[i][0] + self.places[i][1]:
            return Place(command, -1, "", page)
        name = self.names[i] if i < len(self.names) else ""
        return Place(command, i, name, page - self.places[i][0] // PAGE)


class Writers:
    """The writers of a sweep's states: levels by LEVEL ("-" SCRIPT's),
    and same_as, SCRIPT's states whose BOOT states are those of another
    state's recording (results.Decoder's same_as)."""

    def __init__(self, levels, same_as):
        self.levels, self.same_as = levels, same_as

    def level(self, name, which):
        """The recording of a state's cut which (0 SCRIPT's, 1 BOOT's after
        it, 2 BOOT's after that ...): that of the state its first which cuts
        name, or of the state whose states that one's are."""
        if which == 0:
            return self.levels.get("-")
        owner = ""
        for part in name.split("/")[:which]:
            owner = self.same_as.get(owner + part, owner + part) + "/"
        return self.levels.get(owner[:-1])

    def point(self, name, which):
        """A state's cut which, 0 SCRIPT's or 1 BOOT's (its last), as
        point_at gives it."""
        return self.point_at(name, name.count("/") if which else 0)

    def point_at(self, name, index):
        """A state's cut index of its path as (whole, Place or None): whether
        the cut lies between two entries, and the entry it cut or lies
        before."""
        c = cuts(name)[index]
        level = self.level(name, index)
        return not c.kind, level.place(c.k + 1) if level else None

    def place(self, name, which):
        return self.point(name, which)[1]

    def maker(self, name):
        """The command whose write made a state's last cut what it is: the
        write it cut, or for a whole one after a write, that write."""
        index = name.count("/")
        c = cuts(name)[index]
        level = self.level(name, index)
        place = level.place(c.k + 1 if c.kind or c.k == 0 else c.k) if level else None
        return place.command if place else AFTER[WHO[min(index, 1)]]

    def command(self, name, which):
        """The command a state's cut which is named by, AFTER for none."""
        place = self.place(name, which)
        return place.command if place else AFTER[WHO[which]]


def read(text, table, same_as=None):
    """The Writers of a writers file's text (bytes), None for no file; a
    line it cannot read fails the run."""
    if text is None:
        return None
    parts = Partitions(table)
    found = {}
    for number, line in enumerate(text.split(b"\n"), 1):
        if not line:
            continue
        match = LINE.fullmatch(line.decode("utf-8", "replace"))
        if not match or int(match.group(3)) < 1 or int(match.group(2)) < 1:
            raise failed(f"cannot read line {number} of the sweep's writers: {line.decode('utf-8', 'replace')!r}")
        level, first, count, page, pid = match.groups()[:5]
        found.setdefault(level, []).append((int(first), int(count), int(page), int(pid),
                                            shell_words(match.group(6) or "")))
    levels = {level: Level(WHO[level != "-"], rows, parts) for level, rows in found.items()}
    return Writers(levels, dict(same_as or {}))


# ------------------------------------------------------------------ the words
def shell_words(field):
    """A writers line's CMDLINE as a shell would quote its arguments:
    "miscctl -w -3 $'recovery\\n--switch_slot=b'"; "" for none."""
    if not field:
        return ""
    return " ".join(quoted(OCTAL.sub(lambda m: chr(int(m.group(1), 8)), arg)) for arg in field.split(" "))


def quoted(arg):
    """One argument as a shell would take it back: as it stands, in single
    quotes, or with a control character in it, in $'...'."""
    if SAFE.fullmatch(arg):
        return arg
    if all(c.isprintable() for c in arg):
        return "'" + arg.replace("'", "'\\''") + "'"
    named = {"\n": "\\n", "\t": "\\t", "\r": "\\r", "\\": "\\\\", "'": "\\'"}
    return "$'" + "".join(named.get(c, c if c.isprintable() else f"\\x{ord(c):02x}") for c in arg) + "'"


def shortened(words):
    """A command for a person to read: past LONGEST characters, its start
    and end with "..." for its middle."""
    if len(words) <= LONGEST:
        return words
    half = (LONGEST - 5) // 2
    return f"{words[:half]} ... {words[-half:]}"


def pages(places):
    """Places' partitions and pages: "misc pages 0 to 95, system page 4"."""
    spans = {}
    for p in places:
        key = (p.part, p.name)
        low, high = spans.get(key, (p.page, p.page))
        spans[key] = (min(low, p.page), max(high, p.page))
    words = []
    for (part, name), (low, high) in spans.items():
        where = Place(None, part, name, low).where()
        words.append(where if low == high else f"{where.replace(' page ', ' pages ')} to {high}")
    return ", ".join(words)


def written(places):
    """A command's places: "zq_flash -w -f /dev/mtd4 (system pages 0 to 31)"."""
    command = places[0].command
    return f"{command.label} ({pages(places)})" if command.ordinal > 0 else command.label


def spanned(points):
    """What a run of cuts (whole, Place or None) of one recording cut:
    "during X (misc pages 0 to 32), Y (...)", "before X (misc page 33)",
    "after the last write", or some writes and "and after the last write"."""
    places = [p for _, p in points if p is not None]
    words = []
    if places:
        verb = "before" if len(points) == 1 and points[0][0] else "during"
        groups = runs(places, lambda p: p.command)
        named = ", ".join(written(g) for g in groups[:SHOWN])
        more = len(groups) - SHOWN
        if more > 0:
            named += f" and {more} more run{'s' if more > 1 else ''} of writes"
        words.append(f"{verb} {named}")
    if len(places) < len(points):
        words.append("after the last write")
    return ", and ".join(words)


def run_words(names, group):
    """The writes a run of states (in the sweep's order) cut: SCRIPT's, and
    BOOT's for states of two cuts."""
    script = spanned([names.point(name, 0) for name in dict.fromkeys(s.name.split("/")[0] for s in group)])
    if "/" not in group[0].name:
        return script
    return f"{script}; BOOT {spanned([names.point(s.name, 1) for s in group])}"


def last_cut_words(names, name):
    """The writes a state's last cut cut, and whose: "BOOT during ..."."""
    return f"{WHO[min(name.count('/'), 1)]} {spanned([names.point(name, 1)])}"


def rectangle_writes(names, grid, rectangle):
    """The writes a rectangle of a sweep of two cuts (a states.Rectangle of
    the states.Grid grid) cut: SCRIPT's, those of the SCRIPT cuts it spans,
    and after a ";" BOOT's, those of its BOOT cuts in the recording of
    BOOT after its first SCRIPT state (each of its SCRIPT states has the
    same BOOT states, but each its own recording of them)."""
    script = spanned([names.point(name, 0) for name in grid.script_cuts(rectangle)])
    return f"{script}; BOOT {spanned([names.point(name, 1) for name in grid.boot_states(rectangle)])}"


def kept_words(names, name):
    """-k's line: what was being written at state name's cut(s)."""
    words = []
    for which in range(len(cuts(name))):
        whole, place = names.point_at(name, which)
        if place is None:
            said = "after the last write"
        else:
            c = place.command
            where = place.where() + (f" (mtd{place.part})" if place.part >= 0 else "")
            said = (f"{'before' if whole else 'during'} the write of {where} by {c.label}"
                    + (f" (pid {c.pid})" if c.pid else ""))
        words.append(f"{WHO[min(which, 1)]}'s cut {name.split('/')[which]} is {said}")
    return f"cut state {name}: " + "; ".join(words)


def report_fields(names, name):
    """The report's fields of a state's last cut's writer and place: PID,
    COMMAND (tabs as spaces), PARTITION (mtdN), NAME, PAGE; "-" each after
    the last write."""
    place = names.place(name, len(cuts(name)) - 1)
    if place is None or place.command.ordinal < 1:
        return ["-"] * 5
    c = place.command
    part = f"mtd{place.part}" if place.part >= 0 else "-"
    return [str(c.pid), c.cmdline.replace("\t", " ") or "-", part, (place.name or "-").replace("\t", " "),
            str(place.page)]


# ------------------------------------------------------------------ by command
def by_command(sweep_states, names, which):
    """The states by the command that cut which (0 SCRIPT's, 1 BOOT's)
    names them by, in the order of the commands, the states after the
    last write last: [(Command, states, places)].  Of a states.Columns,
    each command's states are a Columns too, each family split once."""
    if isinstance(sweep_states, states.Columns):
        found = columns_by_command(sweep_states, names, which)
    else:
        found = {}
        for s in sweep_states:
            place = names.place(s.name, which)
            entry = found.setdefault(place.command if place else AFTER[WHO[which]], ([], []))
            entry[0].append(s)
            if place:
                entry[1].append(place)
    order = sorted(found, key=lambda c: (c.ordinal <= 0, c.ordinal == 0, c.ordinal, c.cmdline))
    return [(c, *found[c]) for c in order]


def columns_by_command(sweep_states, names, which):
    """by_command's split of a Columns, {Command: (Columns, places)}: by
    SCRIPT's command, whole columns; by BOOT's, each column with the part
    of its family that the command cut, the parts of a family shared by the
    columns that take it, as a family is."""
    found, parts = {}, {}
    for c in sweep_states.columns:
        if which == 0:
            if not c.family:
                continue
            place = names.place(c.script, 0)
            split = {place.command if place else AFTER[WHO[0]]: (c.family, [place] if place else [])}
        elif id(c.family) in parts:
            # The places name pages: a family's are taken once.
            split = {command: (family, []) for command, (family, _) in parts[id(c.family)].items()}
        else:
            split = parts[id(c.family)] = family_by_command(c.family, names)
        for command, (family, places) in split.items():
            entry = found.setdefault(command, ([], []))
            entry[0].append(c._replace(family=family))
            entry[1].extend(places)
    return {command: (states.Columns(cols), places) for command, (cols, places) in found.items()}


def family_by_command(family, names):
    """A family's states by the command of BOOT's that cut each:
    {Command: (states, places)}."""
    split = {}
    for s in family:
        place = names.place(s.name, 1)
        entry = split.setdefault(place.command if place else AFTER[WHO[1]], ([], []))
        entry[0].append(s)
        if place:
            entry[1].append(place)
    return split


def command_words(command, places):
    """A command with the partitions and pages of its states' places."""
    if not command.ordinal:
        return f"states {command.label}"
    return written(places) if places else command.label


def command_name(command, places):
    """A command as the lines by command name it: "SCRIPT's ..."."""
    return f"{command.who}'s {command_words(command, places)}"


def failing_lines(sweep_states, names, listed=4, most=6, last=False):
    """The failing states by command: for SCRIPT's commands (and BOOT's,
    for two cuts), each that was cut at a failing state, how many of its
    states fail, and the first of their runs; last: by the command of each
    state's last cut alone (a closure)."""
    lines = []
    for which in [1] if last else range(2 if states.two_cuts(sweep_states) else 1):
        failing = [(c, g, p) for c, g, p in by_command(sweep_states, names, which) if states.failing_count(g)]
        for command, group, places in failing[:most]:
            bad = [r for r in states.column_runs(group, states.fails) if states.fails(r[3])]
            count = sum(r[2] for r in bad)
            spans = [states.span(r[0], r[1]) for r in bad]
            shown = ", ".join(spans[:listed]) + (f" and {len(spans) - listed} more" if len(spans) > listed else "")
            lines.append(f"{command_name(command, places)}: {count} of its {len(group)} cut states fail: {shown}")
        if len(failing) > most:
            lines.append(f"and {len(failing) - most} more of {WHO[which]}'s commands with failing states; "
                         "the report names each state's writer")
    return lines
