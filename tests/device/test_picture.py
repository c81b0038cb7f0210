"""The power cut sweep's picture (scripts/device.sh -c CHECK -o NAME.svg),
without a device: virtual_device/host/picture.py draws made-up sweeps, and the
SVG it writes is read back with xml.etree and checked against the states
as this suite sees them: a rectangle for each run of the same status and
output where the states have room, colours by status as the legend gives
them, the failing runs named, no failing state lost among hundreds of
thousands, and a grid of two cuts as large as its states.  The command
line's -o is tried too, in what device.sh refuses before it starts
anything; and the guest's results of a sweep, read back as states, with a
line the host cannot read failing the run.
"""

import collections
import os
import re
import unittest
import xml.etree.ElementTree as ET

from device import model
from device.harness import Folder, assert_bad_input
from virtual_device import host
from virtual_device.host import picture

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
        self.assertIn("32 to 34-torn: 240 failing", drawn.words("labels"))
        self.assertIn(f"{len(states):,} cut states: 193 states of SCRIPT, each followed by up to 193 states of BOOT; "
                      "CHECK failed at 240, under SCRIPT's 32 to 34-torn", drawn.all_words())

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


class GuestResults(unittest.TestCase):
    """The power cut runner's lines, as the host reads them back: each state
    by name in the sweep's order, with the result of the run that settled
    it; any other line ends the run as the device's failure."""

    def results(self, lines):
        files = {"states": "".join(f"{line}\n" for line in lines).encode(), "centiseconds": b"10",
                 "script_centiseconds": b"3", "out/0": b"zero\n", "out/1": b"one\n"}
        return host.sweep_of(host.Results(0, files), ("half",))

    def test_every_form_read(self):
        # 0 ran; pages not read up to 2; 2-torn ran; 3 has a flash seen before.
        sweep = self.results(["0 0", "to 2 0", "2-torn 1", "3 = 0"])
        self.assertEqual([s.name for s in sweep.states], model.names(3))
        self.assertEqual([(s.status, s.output, s.by) for s in sweep.states],
                         [(0, b"zero\n", "0")] * 5 + [(1, b"one\n", "2-torn"), (0, b"zero\n", "0")])
        self.assertEqual((sweep.seconds, sweep.script_seconds), (0.1, 0.03))

    def test_a_line_it_cannot_read(self):
        for lines in (["0 0", "to x 0"], ["0 0", "1 = 5"], ["0"], ["0 0", "sub 1 = 0"], ["0 0", "zero"]):
            with self.subTest(lines):
                with self.assertRaises(host.Ended) as ended:
                    self.results(lines)
                self.assertEqual(ended.exception.status, 125)
                self.assertEqual(ended.exception.text,
                                 f"cannot read line {len(lines)} of the sweep's results: {lines[-1]!r}")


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
