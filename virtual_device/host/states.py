"""The cut state, the host's one account of it: its name, the order in
which a sweep goes through the states, and how a sequence of them is
shown (runs of neighbours, a run's name, the excerpt of CHECK's output).

A state's name is one cut, "K" (K recorded pages, or entries, reached the
flash whole and none of the rest) or "K-KIND" (the same, with page K+1 as
the flash model KIND leaves a page being written: "torn", "prefix64",
"erased" ...), or two cuts, SCRIPT's and then BOOT's: "S/J", as in
"33-torn/12-erased".  At each level the sweep's order is K, then K's torn
states in the order of their models, then K+1.  The driver takes the same
names (doc/page-device.md) and the guest's runner walks them in the same
order (virtual_device/guest/power-cut.sh); doc/power-cuts.md is their
contract.
"""

import dataclasses
import re
import typing

# The flash models (doc/power-cuts.md): the driver's, with the names of the
# torn states each gives a cut point, in the sweep's order, and
# erase-blocks, which is a way of recording.
MODELS = ("half", "prefix", "erased", "unreadable", "erase-blocks")
KINDS = {"half": ("torn",), "prefix": tuple(f"prefix{b}" for b in range(64, 512, 64)),
         "erased": ("erased",), "unreadable": ("unreadable",), "erase-blocks": ()}
# One cut's name, K or K-KIND, and a state's, of one cut or two.
CUT = rf"[0-9]+(?:-(?:{'|'.join(k for m in MODELS for k in KINDS[m])}))?"
NAME = re.compile(rf"{CUT}(?:/{CUT})?", re.ASCII)

RULES = ("ran", "pages not read", "equal flash")  # how a state got its result


def kinds_of(models):
    """The torn states' names after "K-" of the models, in the sweep's order."""
    return tuple(kind for m in MODELS if m in models for kind in KINDS[m])


def is_name(text):
    """Whether text is a cut state's name (of one cut or two)."""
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
    """The name of a state's cut of SCRIPT (which 0) or of BOOT (1), ""
    when it has none."""
    parts = name.split("/")
    return parts[which] if which < len(parts) else ""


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


def excerpt(output):
    """CHECK's output (bytes) as a run shows it: its lines, the first and
    last 3 of them with "..." between when there are more than 7."""
    lines = output.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    if len(lines) > 7:
        lines = lines[:3] + [b"..."] + lines[-3:]
    return lines
