"""The guest's walk through the cut states on the host, without a device:
whole sweeps of one, two and three cuts by sweep_sim (the walk over a
simulated driver and runs), state for state against the model of the
flash (tests/device/model.py) and a model of the runs' programs written
here, and against the same sweep with a judged run at every state (-a).
Each rule by which the walk settles a state without a run has a row that
shows it at work; random updates, BOOTs and CHECKs follow.  The states
file is read here, from its forms alone, at any depth.

SWEEP_SIM names the host build's sweep_sim.
"""

import collections
import os
import random
import subprocess
import tempfile
import unittest

from device import model

SIM = os.environ.get("SWEEP_SIM", "")
PAGE = model.PAGE


def filled(value):
    return bytes([value]) * PAGE


# ------------------------------------------------------------ the runs

def run(program, flash):
    """A program's run on flash (a model.Flash): its status and its writes,
    (page, bytes) in order.  Its steps read the flash as its own writes
    left it."""
    pages = {}

    def page(p):
        return pages[p] if p in pages else model.page_of(flash.data, p)

    writes = []
    for op, a, b in program:
        if op == "expect" and page(a) != filled(b):
            return 1, writes
        if op == "same" and page(a) != page(b):
            return 1, writes
        if op == "when" and page(a) != filled(b):
            return 0, writes
        if op == "unless" and page(a) == filled(b):
            return 0, writes
        if op in ("write", "copy"):
            target, content = (a, filled(b)) if op == "write" else (b, page(a))
            pages[target] = content
            writes.append((target, content))
    return 0, writes


def applied(flash, writes):
    data = bytearray(flash.data)
    for p, content in writes:
        data[p * PAGE:(p + 1) * PAGE] = content
    return model.Flash(bytes(data), flash.bad)


def judged(case, flash):
    """The judged run's status at a state's flash: BOOT to its end, then
    CHECK on what it left."""
    if case.boot:
        flash = applied(flash, run(case.boot, flash)[1])
    return run(case.check, flash)[0]


# ------------------------------------------------------------ the model

class Case:
    """A sweep: the flash's pages and their first bytes (a page each, 0xff
    where none is given), SCRIPT's writes (page, byte), BOOT's and CHECK's
    programs (op, A, B) steps, the flash models and the cuts."""

    def __init__(self, pages, script, check, boot=(), disk=None, models=("half",), depth=1, closure=0):
        self.pages, self.script, self.check, self.boot = pages, list(script), list(check), list(boot)
        self.disk, self.models, self.depth, self.closure = dict(disk or {}), tuple(models), depth, closure

    def start(self):
        return b"".join(filled(self.disk.get(p, 0xFF)) for p in range(self.pages))

    def text(self):
        lines = [f"flash {self.pages}", f"models {','.join(self.models)}", f"depth {self.depth}",
                 f"closure {self.closure}"]
        lines += [f"disk {p} {v}" for p, v in self.disk.items()]
        lines += [f"script {p} {v}" for p, v in self.script]
        lines += [f"boot {op} {a} {b}" for op, a, b in self.boot]
        lines += [f"check {op} {a} {b}" for op, a, b in self.check]
        return "\n".join(lines) + "\n"


def expected(case):
    """Each state's name and judged status, in the sweep's order: SCRIPT's
    states, each with the states of BOOT recorded there when there is a
    cut more, and so on (model.paths)."""
    start = model.Flash(case.start(), frozenset())
    level0 = model.log(start.data, [(p, filled(v)) for p, v in case.script])
    return [(name, judged(case, flash)) for name, flash in
            model.paths(start, level0, lambda flash: run(case.boot, flash)[1], case.depth, case.models)]


def expected_closure(case):
    """The closure's states in the order found, each (name, judged status,
    the cuts that led to it) (model.closure), and whether it closed within
    case.closure states."""
    start = model.Flash(case.start(), frozenset())
    level0 = model.log(start.data, [(p, filled(v)) for p, v in case.script])
    found, closed = model.closure(start, level0, lambda flash: run(case.boot, flash)[1], case.models, case.closure)
    return [(name, judged(case, flash), paths) for name, flash, paths in found], closed


# ------------------------------------------------------------ the states file

def decode(text, names):
    """The states file's lines, its forms read here from their words alone,
    against the sweep's state names in order: each state's (name, status)
    and the rule that settled it ("ran", "pages", "equal", "met"), and how
    many families took BOOT's recording again."""
    order = {n: i for i, n in enumerate(names)}
    status, rule, runs, again = {}, {}, [], 0
    # The first and the last of the deepest states under each state.
    under, end = {}, {}
    for i, n in enumerate(names):
        parts = n.split("/")
        for depth in range(1, len(parts) + 1):
            above = "/".join(parts[:depth])
            under.setdefault(above, i)
            end[above] = i

    def span(first, last):
        return names[under[first]:end[last] + 1]

    for line in text.splitlines():
        words = line.split(" ")
        if words[0] == "@":
            again += words[1] == "family" and words[-1] == "again"
        elif len(words) == 2:
            assert words[0] in order and words[0] not in status, line
            status[words[0]], rule[words[0]] = int(words[1]), "ran"
            runs.append(int(words[1]))
        else:
            first, last, how, source = words
            for n in span(first, last):
                if source.endswith("/"):
                    # The state of the same place under the family's state.
                    level = source.count("/") - 1
                    own = "/".join(n.split("/")[:level + 1])
                    taken = status[source[:-1] + n[len(own):]]
                else:
                    taken = runs[int(source)]
                assert n not in status, line
                status[n], rule[n] = taken, how
    return [(n, status.get(n)) for n in names], rule, again


# ------------------------------------------------------------ the sweep

def simulated(case, mode, *files):
    """sweep_sim's run of case in mode: the text of each of its results'
    files."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "scenario")
        with open(path, "w") as f:
            f.write(case.text())
        subprocess.run([SIM, path, mode, folder], check=True, capture_output=True)
        texts = []
        for name in files:
            with open(os.path.join(folder, name)) as f:
                texts.append(f.read())
    return texts


def swept(case, mode, names):
    """sweep_sim's sweep of case: its states (name, status) in order, the
    number of states each rule settled, its families taken again, and its
    BOOT runs against those it would make with a run of BOOT at each
    state judged (its states file's runs and recordings)."""
    text, boot_runs = simulated(case, mode, "states", "boot_runs")
    boot_runs = int(boot_runs)
    found, rule, again = decode(text, names)
    lines = text.splitlines()
    recorded = sum(1 for line in lines if line.startswith("@ family ") and not line.endswith(" again"))
    runs = sum(1 for line in lines if len(line.split(" ")) == 2)
    boots = (boot_runs, recorded + runs if case.boot else 0)
    return found, collections.Counter(rule.values()), again, boots


def swept_closure(case, mode):
    """sweep_sim's closure of case: its states (name, status, the cuts that
    led to it; status None for one found but not judged), whether it
    closed, and its runs."""
    text, found = simulated(case, mode, "states", "paths")
    lines, paths = text.splitlines(), [line.split(" ") for line in found.splitlines()]
    status, runs = {}, []
    for line in lines:
        words = line.split(" ")
        if len(words) == 2:
            status[words[0]] = int(words[1])
            runs.append(int(words[1]))
        elif words[0] != "@":
            assert words[0] == words[1] and words[2] == "pages", line
            status[words[0]] = runs[int(words[3])]
    closed = not any(line.startswith("@ open ") for line in lines)
    return [(name, status.get(name), int(count)) for name, count in paths], closed, len(runs)


RAN, PAGES, EQUAL, MET = "ran", "pages", "equal", "met"


def resumable(models=("half",), depth=2, closure=0):
    """An update of an image (pages 1-4, from 8-11) that asks for a restore
    in the message (page 0: 0x52), writes the image and its version (page
    5), and clears the request (0x44); a BOOT that restores the image when
    asked, then clears it; a CHECK that wants the image whole and the
    version new once no restore is asked for."""
    image = [(8 + i, 0x10 + i) for i in range(4)]
    restore = [("when", 0, 0x52)] + [("copy", 8 + i, 1 + i) for i in range(4)] + [("write", 0, 0x44)]
    check = [("when", 0, 0x44)] + [("same", 1 + i, 8 + i) for i in range(4)] + [("expect", 5, 0x55)]
    script = [(0, 0x52), (1, 0x10), (2, 0x11), (5, 0x55), (3, 0x12), (4, 0x13), (0, 0x44)]
    return Case(16, script, check, restore, disk=dict(image), models=models, depth=depth, closure=closure)


@unittest.skipUnless(SIM, "SWEEP_SIM names no sweep_sim (the host build's)")
class Rules(unittest.TestCase):
    """A row for each rule: the reduced sweep, -a and the model agree state
    for state, and the rule settled some of the states."""

    def assert_sweep(self, case, *rules, again=False):
        want = expected(case)
        names = [n for n, _ in want]
        got, counts, taken_again, boots = swept(case, "sweep", names)
        every, every_counts, _, every_boots = swept(case, "every", names)
        self.assertEqual(every_boots[0], every_boots[1])
        self.assertEqual(every, want, "-a against the model")
        self.assertEqual(every_counts[RAN], len(want))
        self.assertEqual(got, want, "the reduced sweep against the model")
        for rule in rules:
            self.assertGreater(counts[rule], 0, f"no state settled by {rule}")
        self.assertLess(counts[RAN], len(want))
        if again:
            self.assertGreater(taken_again, 0, "BOOT's recording never taken again")
        if case.depth == 2:
            # The state before BOOT's writes, where it was recorded, takes
            # the recording as its run of BOOT.
            self.assertLess(boots[0], boots[1])
        return counts

    def test_three_cuts(self):
        # A cut of the power-up after the second cut: the same rules at
        # each level, with no rule of its own.
        self.assert_sweep(resumable(depth=3), PAGES, EQUAL, again=True)
        boot = [("unless", 6, 0x66), ("unless", 2, 0x99), ("write", 2, 0x77), ("write", 6, 0x66), ("write", 7, 0x11)]
        check = [("when", 7, 0xFF), ("expect", 4, 0xFF)]
        self.assert_sweep(Case(8, [(2, 0x21), (2, 0x22), (4, 0x44)], check, boot, depth=3), MET)

    def test_pages_not_read(self):
        # CHECK reads the message alone until it says the image is there.
        check = [("unless", 0, 0x44), ("expect", 3, 0x13)]
        case = Case(8, [(1, 0x11), (2, 0x12), (3, 0x13), (4, 0x14), (0, 0x44)], check)
        self.assert_sweep(case, PAGES)

    def test_equal_flash(self):
        # Page 2 written and brought back: the states after it are the
        # flash of the states before.
        check = [("expect", 2, 0xFF), ("expect", 5, 0xFF)]
        case = Case(8, [(2, 0x22), (2, 0xFF), (5, 0x55), (2, 0x22), (2, 0xFF)], check, models=("half", "erased"))
        self.assert_sweep(case, EQUAL)

    def test_families(self):
        # Two cuts: families walked, taken by equal flash and past pages
        # that no run of them read, and BOOT's recording taken again.
        self.assert_sweep(resumable(), PAGES, EQUAL, again=True)

    def test_families_of_each_model(self):
        self.assert_sweep(resumable(("half", "prefix", "erased")), PAGES, EQUAL)

    def test_families_met(self):
        # BOOT reads page 2, by which SCRIPT's states differ, and rewrites
        # it alike in each: after that write, the families meet.
        boot = [("unless", 2, 0x99), ("write", 2, 0x77), ("copy", 1, 3), ("write", 6, 0x66)]
        check = [("same", 1, 3), ("expect", 2, 0x77)]
        case = Case(8, [(2, 0x21), (2, 0x22), (1, 0x11), (2, 0x23)], check, boot, depth=2)
        self.assert_sweep(case, MET)

    def test_met_families_depend_on_what_they_met(self):
        # A BOOT that ends at once where it has run (page 6), and a CHECK
        # that reads page 4 only where BOOT ended so: the families of
        # SCRIPT's states 1 and 2 meet after runs that never read page 4,
        # which the met states depend on, and SCRIPT's next write changes
        # only that page.
        boot = [("unless", 6, 0x66), ("unless", 2, 0x99), ("write", 2, 0x77), ("write", 6, 0x66), ("write", 7, 0x11)]
        check = [("when", 7, 0xFF), ("expect", 4, 0xFF)]
        case = Case(8, [(2, 0x21), (2, 0x22), (4, 0x44)], check, boot, depth=2)
        self.assert_sweep(case, MET)

    def test_family_of_equal_flash(self):
        # BOOT rewrites page 2 when SCRIPT's first write is there, as
        # SCRIPT's second write does: the family of that second state is
        # all of the flash of a state before, and still depends on page 4,
        # which CHECK read there and SCRIPT's next write changes.
        boot = [("when", 2, 0x21), ("write", 2, 0x77)]
        check = [("expect", 4, 0xFF)]
        case = Case(8, [(2, 0x21), (2, 0x77), (4, 0x44)], check, boot, depth=2)
        self.assert_sweep(case, EQUAL)


@unittest.skipUnless(SIM, "SWEEP_SIM names no sweep_sim (the host build's)")
class Closures(unittest.TestCase):
    """The closure (-n all): its states, statuses and the cuts that led to
    each, reduced and with -a, against the model's closure."""

    def assert_closure(self, case, closes=True):
        want, closed = expected_closure(case)
        got, got_closed, runs = swept_closure(case, "sweep")
        every, _, every_runs = swept_closure(case, "every")
        self.assertEqual(closed, closes)
        self.assertEqual(got_closed, closed)
        self.assertEqual([(n, p) for n, _, p in got], [(n, p) for n, _, p in want])
        self.assertEqual([(n, s) for n, s, _ in got if s is not None],
                         [(n, s) for (n, s, _), (_, g, _) in zip(want, got) if g is not None])
        self.assertEqual(got, every)
        return runs, every_runs

    def test_resumable(self):
        # A resumed restore cut again leaves only flashes that a restore
        # leaves: the closure is SCRIPT's states; runs are saved.
        runs, every_runs = self.assert_closure(resumable(closure=1000))
        self.assertLess(runs, every_runs)

    def test_families_met(self):
        boot = [("unless", 2, 0x99), ("write", 2, 0x77), ("copy", 1, 3), ("write", 6, 0x66)]
        check = [("same", 1, 3), ("expect", 2, 0x77)]
        self.assert_closure(Case(8, [(2, 0x21), (2, 0x22), (1, 0x11), (2, 0x23)], check, boot, closure=1000))

    def test_one_that_does_not_close(self):
        # BOOT moves page 1's byte to page 2 and page 2's to page 3, ...:
        # a new flash at every power-up, until the most states.
        boot = [("copy", 2, 3), ("copy", 1, 2), ("write", 1, 0x11)]
        counter = Case(6, [(1, 0x22), (2, 0x11)], [("expect", 5, 0xFF)], boot, closure=12)
        self.assert_closure(counter, closes=False)


@unittest.skipUnless(SIM, "SWEEP_SIM names no sweep_sim (the host build's)")
class RandomSweeps(unittest.TestCase):
    """Random updates of a small flash, with random BOOTs and CHECKs, at one
    cut, two and three: the reduced sweep equals the model's states; and
    the closure of those with a BOOT, the model's closure."""

    def program(self, rng, pages, steps, writes):
        ops = ["expect", "same", "when", "unless"] + (["write", "copy"] if writes else [])
        out = []
        for _ in range(steps):
            op = rng.choice(ops)
            b = rng.randrange(pages) if op in ("same", "copy") else rng.choice([0xFF, 0x11, 0x22])
            out.append((op, rng.randrange(pages), b))
        return out

    def test_random(self):
        rng = random.Random(43)
        for number in range(int(os.environ.get("RANDOM_SWEEPS", "300"))):
            pages = rng.randrange(3, 7)
            script = [(rng.randrange(pages), rng.choice([0xFF, 0x11, 0x22])) for _ in range(rng.randrange(1, 7))]
            depth = 1 + number % 3
            boot = self.program(rng, pages, rng.randrange(1, 5), True) if depth > 1 or number % 4 == 1 else []
            if boot and rng.random() < 0.5:
                # A BOOT that ends at once where it has run to its end.
                done = (rng.randrange(pages), rng.choice([0x11, 0x22]))
                boot = [("unless", *done), *boot, ("write", *done)]
            check = self.program(rng, pages, rng.randrange(1, 4), False)
            models = rng.choice([("half",), ("half", "erased"), ("half", "prefix")])
            case = Case(pages, script, check, boot, models=models, depth=depth)
            with self.subTest(sweep=number, case=case.text()):
                want = expected(case)
                self.assertEqual(swept(case, "sweep", [n for n, _ in want])[0], want)
            if boot and number % 2 == 0:
                # The closure of the same programs, of at most 300 states.
                case.closure = 300
                with self.subTest(closure=number, case=case.text()):
                    want, closed = expected_closure(case)
                    got, got_closed, _ = swept_closure(case, "sweep")
                    self.assertEqual(got_closed, closed)
                    self.assertEqual([(n, p) for n, _, p in got], [(n, p) for n, _, p in want])
                    self.assertEqual([(n, s) for n, s, _ in got if s is not None],
                                     [(n, s) for (n, s, _), (_, g, _) in zip(want, got) if g is not None])


if __name__ == "__main__":
    unittest.main()
