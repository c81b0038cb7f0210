"""The power cut sweep's picture (scripts/device.sh -c CHECK -o NAME.svg),
without a device: virtual_device/host/picture.py draws made-up sweeps, and the
SVG it writes is read back with xml.etree and checked against the states
as this suite sees them: a rectangle for each run of the same status and
output where the states have room, colours by status as the legend gives
them, the failing runs named, no failing state lost among hundreds of
thousands, and a grid of two cuts as large as its states.  The command
line's -o and -r are tried too, in what device.sh refuses before it
starts anything; the guest's results of a sweep, read back as states,
with a line the host cannot read failing the run; the report's two forms,
the runs form expanded with the model's order of states back to the
per-state one; and a made-up sweep of two cuts told as rectangles of
SCRIPT's states by BOOT's, which expanded with the model's order give
exactly its failing states.
"""

import collections
import io
import os
import re
import unittest
import xml.etree.ElementTree as ET

from device import model
from device.harness import Folder, assert_bad_input
from virtual_device import host
from virtual_device.host import junit, parts, picture, writers
from virtual_device.host.table import Table

SVG = "{http://www.w3.org/2000/svg}"
State = collections.namedtuple("State", "name status output")
OLD = b"command=\nstatus=OKAY\nrecovery=recovery\n--show_text\n"
NEW = b"command=boot-recovery\nstatus=OKAY\n" + b"".join(b"--locale=%02d\n" % i for i in range(30))


def one_cut(pages, failing):
    """A sweep of one cut: the old record before page 33 and the new one
    after, and CHECK's status and output where it fails, by name."""
    return [State(name, *failing.get(name, (0, OLD if model.parse(name).k < 33 else NEW)))
            for name in model.names(pages)]


def uniform_runs(states):
    """(first index, states) of each run of the same status and output."""
    out, start = [], 0
    for i, s in enumerate(states):
        if i and (s.status, s.output) != (states[i - 1].status, states[i - 1].output):
            out.append((start, states[start:i]))
            start = i
    out.append((start, states[start:]))
    return out


class Drawn:
    """The picture's parts, read back."""

    def __init__(self, text):
        self.text = text
        self.root = ET.fromstring(text.encode())
        self.groups = {g.get("id"): g for g in self.root.iter(SVG + "g") if g.get("id")}
        self.frame = next(r for r in self.groups["states"].iter(SVG + "rect") if r.get("fill") == "none")
        self.rects = [r for r in self.groups["states"].iter(SVG + "rect") if r.get("fill") != "none"]
        self.fills = {}  # status: fill, from the legend
        for entry in self.groups["legend"]:
            status = int(re.match(r"status (\d+)", entry.find(SVG + "text").text).group(1))
            self.fills[status] = entry.find(SVG + "rect").get("fill")

    def words(self, group):
        return ["".join(t.itertext()) for t in self.groups[group].iter(SVG + "text")]

    def all_words(self):
        return ["".join(t.itertext()) for t in self.root.iter(SVG + "text")]


def box(rect):
    return tuple(float(rect.get(a)) for a in ("x", "y", "width", "height"))


def title(element):
    return element.find(SVG + "title").text


def assert_plain(test, drawn):
    """SVG 1.1 with no script, no style sheet, nothing fetched: only the
    picture's own pattern is referred to."""
    test.assertEqual(drawn.root.tag, SVG + "svg")
    test.assertEqual(drawn.root.get("version"), "1.1")
    tags = {e.tag for e in drawn.root.iter()}
    test.assertFalse(tags & {SVG + "script", SVG + "style", SVG + "image", SVG + "foreignObject"}, tags)
    for e in drawn.root.iter():
        for name, value in e.attrib.items():
            test.assertNotIn("href", name)
            test.assertNotRegex(value, r"url\((?!#limit\)|#other\))|javascript|http")
    test.assertNotIn("font-face", drawn.text)


class OneCut(unittest.TestCase):
    """A strip of the states in the sweep's order."""

    def test_a_rewrite_as_the_example_sweeps_it(self):
        # The four states inside the record's pages fail, each with its own
        # output; one's output holds bytes that XML cannot.
        failing = {"32-torn": (1, NEW[:40]), "33": (1, NEW[:90]), "33-torn": (1, NEW[:150]),
                   "34": (1, b"\x00\x1b<&>\xff\xfe\n")}
        states = one_cut(96, failing)
        drawn = Drawn(picture.svg(states, "update.sh checked by check.sh"))
        assert_plain(self, drawn)
        x0, _, across, _ = box(drawn.frame)
        runs = uniform_runs(states)
        names = ["states 0-32", "states 32-torn", "states 33", "states 33-torn", "states 34", "states 34-torn to 96"]
        self.assertEqual(len(runs), len(names))
        self.assertEqual(len(drawn.rects), len(runs))
        rects = sorted(drawn.rects, key=lambda r: float(r.get("x")))
        for rect, (start, run), name in zip(rects, runs, names):
            x, _, w, _ = box(rect)
            self.assertAlmostEqual(x, x0 + start * across / len(states), delta=0.01)
            self.assertAlmostEqual(w, len(run) * across / len(states), delta=0.01)
            self.assertEqual(rect.get("fill"), drawn.fills[run[0].status])
            self.assertTrue(title(rect).startswith(name + ": "), title(rect))
            self.assertIn(name, drawn.words("labels"))
        self.assertNotEqual(drawn.fills[0], drawn.fills[1])
        self.assertIn("    --locale=00", title(rects[2]).splitlines())
        self.assertIn("    \ufffd\ufffd<&>\ufffd\ufffd", title(rects[4]).splitlines())
        self.assertIn("status 0, sound: 189 states", drawn.words("legend"))
        self.assertIn("status 1: 4 states", drawn.words("legend"))
        self.assertIn("193 cut states of 96 pages; CHECK failed at 4: 32-torn to 34", drawn.all_words())

    def test_two_hundred_thousand_states_stay_small_and_lose_no_failure(self):
        failing = {"250": (1, b"early"), "40000-torn": (1, b"one"), "40001": (1, b"one"), "99999": (2, b"two"),
                   "110000": (124, b""), "120000-torn": (124, b"")}
        states = one_cut(131168, failing)
        self.assertEqual(len(states), 262337)
        text = picture.svg(states, "restore.sh checked by check.sh")
        self.assertLess(len(text.encode()), 100_000)
        drawn = Drawn(text)
        assert_plain(self, drawn)
        x0, _, across, _ = box(drawn.frame)
        for i, s in enumerate(states):
            if s.status:
                middle = x0 + (i + 0.5) * across / len(states)
                self.assertTrue(any(r.get("fill") == drawn.fills[s.status] and box(r)[0] <= middle
                                    <= box(r)[0] + box(r)[2] for r in drawn.rects), s.name)
        # The strip is tiled: each failing run one rectangle, the passes
        # between them one each.
        self.assertAlmostEqual(sum(box(r)[2] for r in drawn.rects), across, delta=0.05)
        by_fill = collections.Counter(r.get("fill") for r in drawn.rects)
        self.assertEqual(by_fill, {drawn.fills[0]: 6, drawn.fills[1]: 2, drawn.fills[2]: 1, drawn.fills[124]: 2})
        self.assertEqual(drawn.fills[124], "url(#limit)")
        self.assertIsNotNone(drawn.root.find(f"{SVG}defs/{SVG}pattern[@id='limit']"))
        labels = drawn.words("labels")
        for name in ("states 250", "states 40000-torn to 40001", "states 99999", "states 110000 (time limit)",
                     "states 120000-torn (time limit)"):
            self.assertIn(name, labels)
        self.assertIn("status 124, time limit: 2 states", drawn.words("legend"))

    def test_every_failing_status_its_own_colour(self):
        statuses = [0, 1, 2, 3, 5, 8, 13, 21, 42, 77, 99, 124, 126, 127, 255]
        states = [State(str(i), s, b"") for i, s in enumerate(statuses)]
        drawn = Drawn(picture.svg(states, "many"))
        self.assertEqual(sorted(drawn.fills), sorted(statuses))
        self.assertEqual(len(set(drawn.fills.values())), len(statuses))
        self.assertEqual([r.get("fill") for r in sorted(drawn.rects, key=lambda r: float(r.get("x")))],
                         [drawn.fills[s] for s in statuses])


class TwoCuts(unittest.TestCase):
    """A grid: SCRIPT's states across, BOOT's down."""

    def test_a_ragged_grid_with_a_failing_region(self):
        script = model.names(96)
        states = []
        for name in model.two_levels(script, lambda s: model.names(96 if model.parse(s).k < 60 else 40)):
            s, b = (model.parse(level).k for level in model.split(name))
            bad = 32 <= s <= 34 and b < 20
            states.append(State(name, 1 if bad else 0, b"bad" if bad else b"ok"))
        drawn = Drawn(picture.svg(states, "update.sh, then boot.sh, checked by check.sh"))
        assert_plain(self, drawn)
        left, top, across, down = box(drawn.frame)
        cell = across / len(script)
        self.assertAlmostEqual(down / 193, cell, delta=0.01)  # square, the longest column's 193 down
        lengths = [193 if model.parse(s).k < 60 else 81 for s in script]
        area = sum(lengths) * cell * cell  # within the coordinates' rounding
        self.assertAlmostEqual(sum(box(r)[2] * box(r)[3] for r in drawn.rects), area, delta=area * 1e-4)
        failing = [r for r in drawn.rects if r.get("fill") == drawn.fills[1]]
        first = script.index("32")
        for r in failing:
            x, y, w, h = box(r)
            self.assertGreaterEqual(x, left + first * cell - 0.01)
            self.assertLessEqual(x + w, left + (first + 6) * cell + 0.01)  # 32 to 34-torn
            self.assertLessEqual(y + h, top + 40 * cell + 0.01)  # BOOT's 0 to 19-torn
        self.assertAlmostEqual(sum(box(r)[2] * box(r)[3] for r in failing), 6 * 40 * cell * cell, delta=0.5)
        for r in drawn.rects:
            if r not in failing:
                x, y, w, h = box(r)
                columns = range(round((x - left) / cell), round((x + w - left) / cell))
                self.assertLessEqual(y + h, top + min(lengths[c] for c in columns) * cell + 0.01)
        axis = drawn.words("axis")
        self.assertTrue(any(w.startswith("SCRIPT") for w in axis) and any(w.startswith("BOOT") for w in axis))
        self.assertIn("90", axis)
        self.assertEqual(drawn.words("labels"),
                         ["SCRIPT 32 to 34-torn × BOOT 0 to 19-torn: 240 failing, status 1: bad"])
        self.assertIn(f"{len(states):,} cut states: 193 states of SCRIPT, each followed by up to 193 states of BOOT; "
                      "CHECK failed at 240: SCRIPT 32 to 34-torn × BOOT 0 to 19-torn", drawn.all_words())
        # The failing rectangle outlined on the marks of its states.
        outline, = drawn.groups["rectangles"].iter(SVG + "rect")
        self.assertEqual(title(outline), "SCRIPT 32 to 34-torn × BOOT 0 to 19-torn: 240 states")
        for got, want in zip(box(outline), (left + first * cell, top, 6 * cell, 40 * cell)):
            self.assertAlmostEqual(got, want, delta=0.01)

    def test_two_cut_names_in_one_column_each(self):
        names = ["33-torn/0", "33-torn/0-torn", "33-torn/1", "33-torn/1-erased", "34/0", "34/0-prefix64"]
        states = [State(name, 3 if name == "34/0-prefix64" else 0, b"") for name in names]
        drawn = Drawn(picture.svg(states, "models"))
        left, top, across, down = box(drawn.frame)
        self.assertAlmostEqual(across / 2, down / 4, delta=0.01)  # 2 columns, the longest 4 down
        bad = [box(r) for r in drawn.rects if r.get("fill") == drawn.fills[3]]
        self.assertEqual(len(bad), 1)
        self.assertAlmostEqual(bad[0][0], left + across / 2, delta=0.01)
        self.assertAlmostEqual(bad[0][1], top + down / 4, delta=0.01)
        self.assertEqual(sorted(title(r) for r in drawn.rects), [
            "SCRIPT 33-torn to 34, BOOT 0: status 0, sound, 2 states",
            "SCRIPT 33-torn, BOOT 0-torn to 1-erased: status 0, sound, 3 states",
            "SCRIPT 34, BOOT 0-prefix64: status 3, 1 state"])


class HugeTwoCuts(unittest.TestCase):
    """Two cuts past the states a picture marks one by one: 8,193 of
    SCRIPT's states, each with a family of 2,049 states that the columns
    share, two of them failing in a band of SCRIPT's states: the picture
    draws the rectangles of each status, named in their tooltips, with
    the legend's counts, from the families alone."""

    def test_rectangles_drawn(self):
        outer, inner = model.names(4096), model.names(1024)
        sound = [host.State(f"0/{j}", 0, b"") for j in inner]
        failing = [host.State(f"100/{j}", int(j.startswith("7")), b"torn\n") for j in inner]
        columns = [host.states.Column(s, failing if 100 <= model.parse(s).k < 120 else sound,
                                      "100" if 100 <= model.parse(s).k < 120 else "0", host.RULES[1])
                   for s in outer]
        states = host.Columns(columns)
        self.assertGreater(len(states), picture.MARKED_PAST)
        svg = picture.svg(states, "huge", None)
        root = ET.fromstring(svg)
        tips = [t.text for t in root.iter("{http://www.w3.org/2000/svg}title")]
        bad = sum(1 for j in inner if j.startswith("7")) * 40
        self.assertIn(f"status 1: {bad:,} states", svg)
        self.assertIn(f"status 0, sound: {len(states) - bad:,} states", svg)
        self.assertTrue(any(t.startswith("SCRIPT 100 to 119-torn × BOOT 7 to 7-torn") and t.endswith(": status 1")
                            for t in tips), tips[:5])


def made_up_two_cuts():
    """A sweep of two cuts, its states host.State's: 40 whole pages of
    SCRIPT, BOOT writing nothing up to SCRIPT's 4 and 30 or 12 pages after,
    and CHECK failing in regions that make rectangles of each kind: one
    split where a column's set of BOOT states changes, several runs of
    BOOT's in one, one a column between passing ones, more BOOT runs than
    a line names, three failing statuses."""
    outer = model.names(40)

    def inner(s):
        k = model.parse(s).k
        return ["0"] if k < 5 else model.names(30 if k < 20 else 12)

    def result(name):
        (s, s_kind), (j, j_kind) = (model.parse(level) for level in model.split(name))
        if 10 <= s <= 14 and (3 <= j <= 6 or (s <= 12 and name.endswith("/8-torn"))):
            return 1, b"mixed record\n"
        if 25 <= s <= 27 and s_kind == "torn" and j >= 10:
            return 124, b"Killed\n"
        if s == 35 and s_kind == "whole" and j_kind == "torn":
            return 2, b"unreadable\n"
        return 0, b"old\n" if s < 10 else b"new\n"

    names = model.two_levels(outer, inner)
    states = [host.State(name, *result(name), by=names[i - i % 3]) for i, name in enumerate(names)]
    return outer, inner, states


def expanded(rectangle, outer, inner):
    """The states "S/J" of a rectangle, its runs taken along the model's
    orders of SCRIPT's states (outer) and of BOOT's at S (inner(S))."""
    first = outer.index(rectangle.script.first)
    script = outer[first:first + rectangle.script.count]
    assert script[-1] == rectangle.script.last, (rectangle, script)
    names = []
    for s in script:
        for b in rectangle.boot:
            at = inner(s).index(b.first)
            boot = inner(s)[at:at + b.count]
            assert len(boot) == b.count and boot[-1] == b.last, (rectangle, s, boot)
            names += [f"{s}/{j}" for j in boot]
    return names


class Rectangles(unittest.TestCase):
    """The states of two cuts where CHECK failed, as rectangles: expanded,
    exactly the failing states, each once; one rectangle a run of
    SCRIPT's states as long as it can be."""

    def test_cover_expands_to_the_failing_states(self):
        outer, inner, states = made_up_two_cuts()
        failing = [s.name for s in states if s.status]
        found = host.cover(states, lambda s: s.status != 0)[True]
        got = [name for r in found for name in expanded(r, outer, inner)]
        self.assertEqual(sorted(got), sorted(failing))
        self.assertEqual(len(got), len(set(got)))
        # Each column in one rectangle at most, and neighbouring rectangles
        # with other BOOT states: no two could be one.
        columns = [s for r in found for s in outer[outer.index(r.script.first):][:r.script.count]]
        self.assertEqual(len(columns), len(set(columns)))
        for a, b in zip(found, found[1:]):
            if outer.index(b.script.first) == outer.index(a.script.last) + 1:
                self.assertNotEqual(a.boot, b.boot)
        self.assertEqual(len(found), 6)
        self.assertEqual(host.rectangle_words(found[0]), "SCRIPT 10 to 12-torn × BOOT 3 to 6-torn, 8-torn: 54 states")
        self.assertEqual(host.rectangle_words(found[1], count=False), "SCRIPT 13 to 14-torn × BOOT 3 to 6-torn")
        self.assertEqual(host.rectangle_words(found[-1]), "SCRIPT 35 × BOOT 0-torn, 1-torn, 2-torn, 3-torn and 8 more "
                         "ranges: 12 states")

    def test_every_result_as_rectangles(self):
        outer, inner, states = made_up_two_cuts()
        results = host.cover(states, lambda s: (s.status, s.output))
        self.assertEqual(len(results), 5)
        for (status, output), found in results.items():
            got = [name for r in found for name in expanded(r, outer, inner)]
            self.assertEqual(sorted(got), sorted(s.name for s in states if (s.status, s.output) == (status, output)))

    def test_failing_line(self):
        outer, inner, states = made_up_two_cuts()
        count = sum(1 for s in states if s.status)
        text, status = host.verdict(host.Sweep(0, states, 2.0), "report")
        self.assertEqual(status, 1)
        *lines, last = text.split("\n")
        self.assertRegex(last, rf"^the check failed at {count} of {len(states):,} cut states, in the 6 rectangles "
                         r"of SCRIPT's states by BOOT's above \([0-9,]+ states checked in 2\.0 s")
        self.assertEqual(lines, ["  SCRIPT 10 to 12-torn × BOOT 3 to 6-torn, 8-torn: 54 states",
                                 "  SCRIPT 13 to 14-torn × BOOT 3 to 6-torn: 32 states",
                                 "  SCRIPT 25-torn × BOOT 10-12: 5 states",
                                 "  SCRIPT 26-torn × BOOT 10-12: 5 states",
                                 "  ... and 2 more rectangles, 17 states: every state is in report"])
        # Every failing state counted in the lines.
        self.assertEqual(sum(int(re.search(r"([0-9,]+) states?(?::|$)", line).group(1)) for line in lines), count)

    def test_one_rectangle_in_the_line(self):
        names = model.two_levels(model.names(3), model.names(2))
        failing = ("1/1", "1/1-torn", "1-torn/1", "1-torn/1-torn")
        states = [host.State(name, int(name in failing), b"") for name in names]
        text, _ = host.verdict(host.Sweep(0, states, 1.0, run_seconds=0.7))
        self.assertRegex(text, r"^the check failed at 4 of 35 cut states: SCRIPT 1 to 1-torn × BOOT 1 to 1-torn "
                         r"\(35 states checked in 1\.0 s: 35 ran, 0\.020 s a run\)$")
        out = io.BytesIO()
        host.print_runs(states, out)
        self.assertEqual(out.getvalue().decode(), "status 0 at 31 states:\n"
                         "  SCRIPT 0 to 0-torn × BOOT 0-2: 10 states\n"
                         "  SCRIPT 1 to 1-torn × BOOT 0 to 0-torn, 2: 6 states\n"
                         "  SCRIPT 2-3 × BOOT 0-2: 15 states\n"
                         "status 1 at 4 states:\n"
                         "  SCRIPT 1 to 1-torn × BOOT 1 to 1-torn: 4 states\n")

    def test_printed_runs_and_picture_name_a_few(self):
        outer, inner, states = made_up_two_cuts()
        out = io.BytesIO()
        host.print_runs(states, out)
        text = out.getvalue().decode()
        heads = re.findall(r"^status (\d+) at ([0-9,]+) states?:$", text, re.M)
        self.assertEqual([int(status) for status, _ in heads], [0, 0, 1, 124, 2])
        self.assertEqual(sum(int(n.replace(",", "")) for _, n in heads), len(states))
        self.assertIn("status 124 at 15 states:\n  SCRIPT 25-torn × BOOT 10-12: 5 states\n"
                      "  SCRIPT 26-torn × BOOT 10-12: 5 states\n  SCRIPT 27-torn × BOOT 10-12: 5 states\n"
                      "    Killed\n", text)
        drawn = Drawn(picture.svg(states, "made up"))
        words = drawn.all_words()
        self.assertIn(f"{len(states):,} cut states: 81 states of SCRIPT, each followed by up to 61 states of BOOT; "
                      "CHECK failed at 113, in 6 rectangles of SCRIPT's states by BOOT's", words)
        self.assertIn("    SCRIPT 10 to 12-torn × BOOT 3 to 6-torn, 8-torn: 54 states", words)
        self.assertIn("    ... and 2 more rectangles, 17 states: the report (-o REPORT) tells every state", words)
        # An outline for each of BOOT's runs in a rectangle.
        self.assertEqual(len(list(drawn.groups["rectangles"].iter(SVG + "rect"))), 18)


class ReportForms(unittest.TestCase):
    """-o REPORT's two forms of one sweep: one line a state, and one a run of
    states alike, which expanded along the model's order of the states
    gives the first line for line."""

    @staticmethod
    def written(states, form):
        with Folder("report-") as d:
            host.write_report(states, d.path("r"), form)
            with open(d.path("r")) as f:
                return f.read().splitlines()

    @staticmethod
    def expand(lines, order):
        """The runs form's lines as the per-state form's, along order (the
        states' names in the sweep's order)."""
        out, at = [], 0
        for line in lines:
            first, last, count, status, digest, by = line.split("\t")
            assert order[at] == first and order[at + int(count) - 1] == last, (line, order[at])
            for name in order[at:at + int(count)]:
                head, _, level = name.rpartition("/")
                k, kind = model.parse(level)
                out.append(f"{head + '/' if head else ''}{k}\t{kind}\t{status}\t{digest}\t{by}")
            at += int(count)
        assert at == len(order)
        return out

    def test_runs_expand_to_the_states(self):
        outer, inner, two = made_up_two_cuts()
        order = model.names(96, ("half", "prefix", "erased"))
        one = [host.State(name, int(model.parse(name).k in (33, 34)), b"%d" % (i // 7), by=order[i - i % 5])
               for i, name in enumerate(order)]
        for what, states, order in (("one cut", one, order),
                                    ("two cuts", two, model.two_levels(outer, inner))):
            with self.subTest(what):
                per_state, runs = self.written(states, "states"), self.written(states, "runs")
                self.assertEqual(len(per_state), len(states))
                self.assertLess(len(runs), len(per_state) / 2)
                self.assertEqual(self.expand(runs, order), per_state)

    def test_the_form_past_a_million_states(self):
        self.assertEqual([host.report_form(chosen, count) for chosen, count in (
            ("", 1_000_000), ("", 1_000_001), ("states", 5_000_000), ("runs", 3))],
            ["states", "runs", "states", "runs"])


Stop = collections.namedtuple("Stop", "status text")


class PartsJoined(unittest.TestCase):
    """A sweep in parts joined, one of its runs of cut points that no part
    brought back, another that a part stopped in: every state that a part
    checked is kept, in its place in the sweep's order, and the others are
    told as not checked, in the report, the grouped output, the picture
    and the last line."""

    def joined(self, depth, chunks):
        """The parts' chunks ((first, last, lines) each, None for one not
        brought back), each part one chunk, joined and read back."""
        found = []
        for first, last, lines in (c for c in chunks if c):
            text = "".join(f"{line}\n" for line in [f"@ chunk {first} {last}", *lines])
            found.append(host.Results(0, {"states": text.encode(), "centiseconds": b"5", "out/0": b"zero\n",
                                          "out/1": b"one\n", "total": b"%d" % (2 * chunks[-1][1] + 1)}))
        frame = parts.Frame(max(c[1] for c in chunks if c), parts.state_namer(("half",), depth))
        results = parts.joined(found[0], found, frame, Stop(130, "stopped by SIGINT"))
        return host.sweep_of(results, ("half",))

    def test_one_cut(self):
        sweep = self.joined(1, [(0, 2, ["0 0", "0-torn 2 pages 0"]), None,
                                (4, 6, ["4-torn 1", "5 6 pages 0"])])
        self.assertEqual([s.name for s in sweep.states], model.names(6))
        self.assertEqual([s.status for s in sweep.states], [0] * 5 + [None] * 4 + [1] * 4)
        self.assertEqual(sweep.stopped, "2-torn")
        text, status = host.verdict(sweep)
        self.assertEqual(status, 130)
        self.assertIn("the check failed at 4 of 9 cut states checked: 4-torn to 6", text)
        self.assertTrue(text.endswith("; partial, stopped by SIGINT: not checked 2-torn to 4, 4 states"), text)
        out = io.BytesIO()
        host.print_runs(sweep.states, out)
        self.assertIn(b"states 2-torn to 4: not checked\n", out.getvalue())
        with Folder("report-") as d:
            host.write_report(sweep.states, d.path("r"))
            with open(d.path("r")) as f:
                self.assertEqual([line.split("\t")[2] for line in f.read().splitlines()],
                                 ["0"] * 5 + ["-"] * 4 + ["1"] * 4)
        svg = picture.svg(sweep.states, "t", None)
        self.assertIn("not checked: 4 states", svg)
        ET.fromstring(svg)

    def test_two_cuts(self):
        sweep = self.joined(2, [(0, 1, ["@ family 0 1", "0/0 0", "0/0-torn 0/1 pages 0", "0-torn 1 pages 0/"]),
                                None, (2, 3, ["@ family 2-torn 1", "2-torn/0 1", "@ stopped 2-torn/0-torn"])])
        told = [(s.name, s.status) for s in sweep.states]
        self.assertEqual(told, [(f"{a}/{b}", 0) for a in ("0", "0-torn", "1") for b in model.names(1)]
                         + [("1-torn", None), ("2", None), ("2-torn/0", 1), ("2-torn/0-torn", None),
                            ("2-torn/1", None), ("3", None)])
        self.assertEqual(host.not_checked_words(sweep.states),
                         "1-torn to 2: 2 of SCRIPT's states with their BOOT states; "
                         "2-torn/0-torn to 3: 2 states and 1 of SCRIPT's states with its BOOT states")
        self.assertEqual(host.verdict(sweep)[1], 130)
        ET.fromstring(picture.svg(sweep.states, "t", None))


class Split(unittest.TestCase):
    """Without -j, the host boots more parts while the rate of the runs of
    cut points done says that each saves more than its boot costs: none
    before a run is done, as many as the cores allow for a long rest, none
    for a short one."""

    def dispenser(self, pages, seconds_a_point):
        d = parts.Dispenser(pages, 15)
        first, last, _ = (int(w) for w in d.asks(None, "next 1 0 0").split()[1:])
        began, points, runs, ms = d.since[1]
        d.since[1] = (began - seconds_a_point * (last - first), points, runs, ms)
        return d, last - first

    def test_more_parts_while_they_pay(self):
        d = parts.Dispenser(1000, 15)
        d.asks(None, "next 1 0 0")
        self.assertEqual(d.worth(1, 3.0), (0, 0, 0.0))
        d, points = self.dispenser(4000, 0.5)
        self.assertIsNone(d.asks(None, "bad"))
        d.asks(None, f"next 1 {2 * points} {200 * points}")
        more, runs, each = d.worth(1, 3.0)
        self.assertEqual(more, 14)
        self.assertEqual(runs, 2 * (4000 - d.handed))
        self.assertAlmostEqual(each, 0.1)
        short, points = self.dispenser(40, 0.01)
        short.asks(None, f"next 1 {points} 10")
        self.assertEqual(short.worth(1, 3.0)[0], 0)


class GuestResults(unittest.TestCase):
    """The power cut runner's lines, as the host reads them back: each state
    by name in the sweep's order, with the result of the run that settled
    it; any other line ends the run as the device's failure."""

    def results(self, lines):
        files = {"states": "".join(f"{line}\n" for line in lines).encode(), "centiseconds": b"10",
                 "script_centiseconds": b"3", "out/0": b"zero\n", "out/1": b"one\n", "out/2": b"two\n"}
        return host.sweep_of(host.Results(0, files), ("half",))

    def test_families_of_two_cuts(self):
        # 0's family walked; 0-torn's flash is 0's; 1's meets 0's at 1/1;
        # SCRIPT's states after 1 up to 3 take 1's.
        sweep = self.results(["@ family 0 2", "0/0 0", "0/0-torn 0/2 pages 0", "0-torn 0-torn equal 0/",
                              "@ family 1 2", "1/0 1", "1/0-torn 0", "1/1 1/2 met 0/", "1-torn 3 pages 1/"])
        states = list(sweep.states)
        self.assertEqual([s.name for s in states], model.two_levels(model.names(3), model.names(2)))
        zero, one, two = (0, b"zero\n", "0/0"), (1, b"one\n", "1/0"), (0, b"two\n", "1/0-torn")
        ran, pages_not_read, equal_flash, met = host.RULES
        family = [zero + (ran,)] + [zero + (pages_not_read,)] * 4
        own = [one + (ran,), two + (ran,)] + [zero + (met,)] * 3
        want = family + [r[:3] + (equal_flash,) for r in family] + own + [r[:3] + (pages_not_read,) for r in own] * 4
        self.assertEqual([(s.status, s.output, s.by, s.rule) for s in states], want)
        self.assertEqual(sweep.same_as, {"0-torn": "0", "1-torn": "1", "2": "1", "2-torn": "1", "3": "1"})
        # What the sweep tells, from its families, is what its states tell.
        flat = host.Sweep(0, states, sweep.seconds)
        self.assertEqual(sweep.counts, flat.counts)
        self.assertEqual(host.verdict(sweep), host.verdict(flat))
        self.assertEqual(host.cover(sweep.states, lambda s: s.status), host.cover(states, lambda s: s.status))
        self.assertEqual(junit.junit(sweep, None, "t", "u.sh"), junit.junit(flat, None, "t", "u.sh"))
        # By command too: SCRIPT's two commands, and BOOT's of 0's and 1's
        # recordings (0's for 0-torn's family, 1's for those that take it).
        lines = ["- 1 2 0 11 zq_flash -w -f /dev/mtd0", "- 3 1 5 12 miscctl -w", "0 1 2 100 21 miscctl -w -2 A",
                 "1 1 1 100 22 miscctl -w -2 B", "1 2 1 300 23 zq_flash -w -s 300 -f /dev/mtd0"]
        names = writers.read("".join(f"{line}\n" for line in lines).encode(), ONE_PARTITION, sweep.same_as)
        for which in (0, 1):
            compact, expanded = ([(c, list(g), writers.command_words(c, p)) for c, g, p in
                                  writers.by_command(told, names, which)] for told in (sweep.states, states))
            self.assertEqual(compact, expanded)
            self.assertEqual([w for _, _, w in compact], WORDS_BY_COMMAND[which])
        self.assertEqual(writers.failing_lines(sweep.states, names), writers.failing_lines(states, names))
        self.assertEqual(junit.junit(sweep, names, "t", "u.sh", "b.sh"), junit.junit(flat, names, "t", "u.sh", "b.sh"))
        with Folder("report-") as d:
            for form in host.FORMS:
                host.write_report(sweep.states, d.path("a"), form)
                host.write_report(states, d.path("b"), form)
                with open(d.path("a")) as a, open(d.path("b")) as b:
                    self.assertEqual(a.read(), b.read(), form)
        self.assertEqual([len(sweep.states), sweep.states[-1].name, *(s.name for s in sweep.states[12:14])],
                         [35, "3/2", "1/1", "1/1-torn"])

    def test_every_form_read(self):
        # 0 ran; pages not read up to 2; 2-torn ran; 3 has a flash seen before.
        sweep = self.results(["0 0", "0-torn 2 pages 0", "2-torn 1", "3 3 equal 0"])
        self.assertEqual([s.name for s in sweep.states], model.names(3))
        self.assertEqual([(s.status, s.output, s.by) for s in sweep.states],
                         [(0, b"zero\n", "0")] * 5 + [(1, b"one\n", "2-torn"), (0, b"zero\n", "0")])
        self.assertEqual((sweep.seconds, sweep.script_seconds), (0.1, 0.03))

    def test_a_line_it_cannot_read(self):
        for lines in (["0 0", "0-torn x pages 0"], ["0 0", "1 1 equal 5"], ["0"], ["0 0", "1 1 pages 0-torn/"],
                      ["0 0", "2 1 pages 0"], ["0 0", "1 2 pages 0"], ["0 0", "0-torn 1 pages 0", "0 0"],
                      ["0 0", "to 2 0"], ["0 0", "zero"]):
            with self.subTest(lines):
                with self.assertRaises(host.Ended) as ended:
                    self.results(lines)
                self.assertEqual(ended.exception.status, 125)
                self.assertEqual(ended.exception.text,
                                 f"cannot read line {len(lines)} of the sweep's results: {lines[-1]!r}")


# One partition over a flash of 1 MiB, for writers files; the commands of
# test_families_of_two_cuts's writers, SCRIPT's and BOOT's.
ONE_PARTITION = Table(0x100000, 0x20000, "1m(data)", [(0, 0x100000)])
WORDS_BY_COMMAND = (["zq_flash -w -f /dev/mtd0 (data pages 0 to 1)", "miscctl -w (data page 5)",
                     "states after the last write"],
                    ["miscctl -w -2 A (data pages 100 to 101)", "miscctl -w -2 B (data page 100)",
                     "zq_flash -w -s 300 -f /dev/mtd0 (data page 300)", "states after the last write"])


class CommandLine(unittest.TestCase):
    """-o twice: a name ending in .svg gets the picture, any other the
    table.  Refused input gets one line and exit status 2 before anything
    starts."""

    def test_refused(self):
        with Folder("picture-") as d:
            flash, script = d.path("new.img"), d.write("s.sh", "true\n")
            table, svg = d.path("r"), d.path("p.svg")
            cases = [
                ("two tables", ["-c", script, "-o", table, "-o", table + "2", script], "not two tables"),
                ("two pictures", ["-c", script, "-o", svg, "-o", svg, script], "not two pictures"),
                ("three", ["-c", script, "-o", table, "-o", svg, "-o", svg, script], "not two pictures"),
                ("picture without a check", ["-o", svg, script], "needs -c CHECK"),
                ("picture with -k", ["-c", script, "-k", "3", "-o", svg, script], "not -k"),
                ("picture in no folder", ["-c", script, "-o", d.path("no", "p.svg"), script], "no folder"),
                ("a form without a table", ["-c", script, "-r", "runs", "-o", svg, script], "-r FORM needs -o REPORT"),
                *[(f"form {form!r}", ["-c", script, "-o", table, f"--report-form={form}", script],
                   "-r takes states or runs") for form in ("", "run", "lines")],
                # Both taken: the table named is what stops the run.
                ("a table and a picture", ["-t", d.path("none"), "-c", script, "-o", table, "-o", svg,
                                           script], "no table"),
            ]
            for what, args, words in cases:
                with self.subTest(what):
                    assert_bad_input(self, ["-f", flash, *args], words)
                    self.assertEqual(sorted(os.listdir(d.name)), ["s.sh"])


if __name__ == "__main__":
    unittest.main()
