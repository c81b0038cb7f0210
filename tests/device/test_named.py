"""Each cut state named by its writer, without a device: made-up sweeps
with a made-up writers file (the guest's /run/results/writers, its lines
in doc/power-cuts.md) of several commands, read by the host side
(virtual_device/host/) and told in every output: the report's writer
fields, the grouped runs, the failing states by command, -k's line, the
picture's command strips and title, and -o NAME.xml's JUnit file, read
back with xml.etree.  Each state's writer, partition and page is worked
out here from the writers lines and the table alone.  The command line's
refused -o inputs are tried too.
"""

import collections
import io
import os
import unittest
import xml.etree.ElementTree as ET

from device import model
from device.harness import Folder, assert_bad_input
from virtual_device import host
from virtual_device.host import cli, junit, options, picture, writers
from virtual_device.host.table import Table

SVG = "{http://www.w3.org/2000/svg}"
State = collections.namedtuple("State", "name status output by", defaults=("",))
# Four partitions; the flash's pages 0 to 511 "boot loader", 512 to 767
# "misc", 768 to 1791 "system", 1792 on "user data".
TABLE = Table(0x100000, 0x20000, "256k(boot loader),128k(misc),512k(system),128k(user data)",
              [(0, 0x40000), (0x40000, 0x20000), (0x60000, 0x80000), (0xE0000, 0x20000)])
PARTS = ["boot loader", "misc", "system", "user data"]
# SCRIPT's recording: miscctl -w writes misc pages 0 to 31; zq_flash -w
# system pages 0 to 39 in two runs (an erase ends the first); miscctl -w
# again, another process, misc pages 32 to 63.
SCRIPT_LINES = [("-", 1, 32, 512, 41, "miscctl -w -1 new"),
                ("-", 33, 24, 768, 57, "zq_flash -w -f /dev/mtd2"),
                ("-", 57, 16, 792, 57, "zq_flash -w -f /dev/mtd2"),
                ("-", 73, 32, 544, 63, "miscctl -w -1 new")]
ENTRIES = 104
LABELS = {41: "miscctl -w -1 new", 57: "zq_flash -w -f /dev/mtd2", 63: "miscctl -w -1 new #2"}


def file_of(lines):
    return "".join(f"{level} {first} {count} {page} {pid} {cmd}\n" for level, first, count, page, pid, cmd in
                   lines).encode()


def writer_of(lines, level, name):
    """The model: (pid, command line, partition number, name, page within
    it) of the entry that a level's state name cuts or lies before, None
    after the level's last entry."""
    cut = model.parse(name)
    entry = cut.k + 1
    for at, first, count, page, pid, cmd in lines:
        if at == level and first <= entry < first + count:
            flash_page = page + entry - first
            for number, (offset, size) in enumerate(TABLE.places):
                if offset <= flash_page * 512 < offset + size:
                    return pid, cmd, number, PARTS[number], flash_page - offset // 512
    return None


def one_cut():
    sweep_states = []
    for name in model.names(ENTRIES):
        k = model.parse(name).k
        bad = 40 <= k < 50 or 80 <= k < 82  # zq_flash's system pages 8 to 17, miscctl #2's misc 40 and 41
        sweep_states.append(host.State(name, 1 if bad else 0, b"bad %d\n" % (k // 5) if bad else b"ok\n"))
    return sweep_states


class Attributed(unittest.TestCase):
    """One cut: every state's writer, partition and page."""

    def setUp(self):
        self.states = one_cut()
        self.names = writers.read(file_of(SCRIPT_LINES), TABLE)

    def test_the_report_names_each_states_writer(self):
        with Folder("named-") as d:
            host.write_report(self.states, d.path("r"), names=self.names)
            with open(d.path("r")) as f:
                lines = f.read().splitlines()
            host.write_report(self.states, d.path("plain"))
            with open(d.path("plain")) as f:
                plain = f.read().splitlines()
        self.assertEqual(len(lines), len(self.states))
        for line, old, s in zip(lines, plain, self.states):
            fields = line.split("\t")
            self.assertEqual(len(old.split("\t")), 5)
            self.assertEqual("\t".join(fields[:5]), old)
            want = writer_of(SCRIPT_LINES, "-", s.name)
            if want is None:
                self.assertEqual(fields[5:], ["-"] * 5, s.name)
            else:
                pid, cmd, number, part, page = want
                self.assertEqual(fields[5:], [str(pid), cmd, f"mtd{number}", part, str(page)], s.name)
        self.assertEqual(lines[-1].split("\t")[5:], ["-"] * 5)  # 104, after the last write

    def test_the_runs_say_what_they_cut(self):
        out = io.BytesIO()
        host.print_runs(self.states, out, names=self.names)
        heads = [line for line in out.getvalue().decode().splitlines() if not line.startswith("    ")]
        self.assertEqual(heads, [
            "states 0 to 39-torn, during miscctl -w -1 new (misc pages 0 to 31), zq_flash -w -f /dev/mtd2 "
            "(system pages 0 to 7): status 0",
            "states 40 to 44-torn, during zq_flash -w -f /dev/mtd2 (system pages 8 to 12): status 1",
            "states 45 to 49-torn, during zq_flash -w -f /dev/mtd2 (system pages 13 to 17): status 1",
            "states 50 to 79-torn, during zq_flash -w -f /dev/mtd2 (system pages 18 to 39), miscctl -w -1 new #2 "
            "(misc pages 32 to 39): status 0",
            "states 80 to 81-torn, during miscctl -w -1 new #2 (misc pages 40 to 41): status 1",
            "states 82-104, during miscctl -w -1 new #2 (misc pages 42 to 63), and after the last write: status 0"])
        out = io.BytesIO()
        host.print_runs(self.states, out)
        self.assertEqual(out.getvalue().decode().splitlines()[0], "states 0 to 39-torn: status 0")

    def test_the_failing_states_by_command(self):
        lines = writers.failing_lines(self.states, self.names)
        pids = [(writer_of(SCRIPT_LINES, "-", s.name) or [0])[0] for s in self.states]
        failing = collections.Counter(pid for pid, s in zip(pids, self.states) if s.status)
        every = collections.Counter(pids)
        self.assertEqual(failing, {57: 20, 63: 4})
        self.assertEqual(lines, [
            f"SCRIPT's zq_flash -w -f /dev/mtd2 (system pages 0 to 39): 20 of its {every[57]} cut states fail: "
            "40 to 49-torn",
            f"SCRIPT's miscctl -w -1 new #2 (misc pages 32 to 63): 4 of its {every[63]} cut states fail: "
            "80 to 81-torn"])

    def test_kept_states_say_what_was_written(self):
        for name, words in [("40-torn", "during the write of system page 8 (mtd2) by zq_flash -w -f /dev/mtd2 "
                                        "(pid 57)"),
                            ("72", "before the write of misc page 32 (mtd1) by miscctl -w -1 new #2 (pid 63)"),
                            ("104", "after the last write")]:
            with self.subTest(name):
                self.assertEqual(writers.kept_words(self.names, name),
                                 f"cut state {name}: SCRIPT's cut {name} is {words}")

    def test_junit_a_case_a_command(self):
        sweep = host.Sweep(0, self.states, 2.0)
        root = ET.fromstring(junit.junit(sweep, self.names, "update.sh checked by check.sh", "/x/update.sh"))
        suite = root.find("testsuite")
        cases = suite.findall("testcase")
        self.assertEqual([c.get("name") for c in cases], [
            "miscctl -w -1 new (misc pages 0 to 31)", "zq_flash -w -f /dev/mtd2 (system pages 0 to 39)",
            "miscctl -w -1 new #2 (misc pages 32 to 63)", "states after the last write"])
        self.assertEqual({c.get("classname") for c in cases}, {"update.sh"})
        self.assertEqual((suite.get("tests"), suite.get("failures"), suite.get("errors")), ("4", "2", "0"))
        failed = [c for c in cases if c.find("failure") is not None]
        self.assertEqual([c.get("name") for c in failed], ["zq_flash -w -f /dev/mtd2 (system pages 0 to 39)",
                                                           "miscctl -w -1 new #2 (misc pages 32 to 63)"])
        text = failed[0].find("failure").text
        self.assertIn("40 to 49-torn", text)
        self.assertIn("state 40: status 1", text)
        self.assertTrue(text.endswith("bad 8\n"), text)
        for c in cases:
            if c not in failed:
                self.assertIsNotNone(c.find("system-out"))
        plain = ET.fromstring(junit.junit(sweep, None, "t", "update.sh"))
        self.assertEqual([c.get("name") for c in plain.iter("testcase")], ["update.sh"])

    def test_the_picture_marks_each_command(self):
        root = ET.fromstring(picture.svg(self.states, "update.sh checked by check.sh; flash model half",
                                         self.names).encode())
        group = next(g for g in root.iter(SVG + "g") if g.get("id") == "writers")
        rects = group.findall(SVG + "rect")
        self.assertEqual([r.find(SVG + "title").text for r in rects], [
            "miscctl -w -1 new: misc pages 0 to 31", "zq_flash -w -f /dev/mtd2: system pages 0 to 39",
            "miscctl -w -1 new #2: misc pages 32 to 63", "after the last write"])
        frame = next(r for g in root.iter(SVG + "g") if g.get("id") == "states" for r in g.iter(SVG + "rect")
                     if r.get("fill") == "none")
        x0, across = float(frame.get("x")), float(frame.get("width"))
        # Each segment over its states: miscctl's 0 to 31-torn, 64 states.
        self.assertAlmostEqual(float(rects[1].get("x")), x0 + 64 * across / len(self.states), delta=0.01)
        words = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
        self.assertIn("states 45 to 49-torn, during zq_flash -w -f /dev/mtd2 (system pages 13 to 17): status 1: bad 9",
                      words)
        # 45 to 49-torn follows a run of its status with another output.
        striped = [r for g in root.iter(SVG + "g") if g.get("id") == "outputs" for r in g.iter(SVG + "rect")]
        self.assertEqual([r.find(SVG + "title").text.splitlines()[0] for r in striped],
                         ["states 45 to 49-torn: status 1, 10 states"])
        self.assertIn("Neighbouring runs of one status with different outputs are plain and striped in turn.",
                      words)

    def test_a_line_it_cannot_read(self):
        for line in (b"- 1 0 512 41 x", b"- one 1 512 41 x", b"3// 1 1 1 1 x", b"- 1 1 512"):
            with self.subTest(line):
                with self.assertRaises(host.Ended) as ended:
                    writers.read(file_of(SCRIPT_LINES) + line + b"\n", TABLE)
                self.assertEqual(ended.exception.status, 125)
                self.assertIn("line 5 of the sweep's writers", ended.exception.text)
        self.assertIsNone(writers.read(None, TABLE))


# A sweep of two cuts: SCRIPT writes misc pages 0 and 1 with miscctl and
# system pages 0 and 1 with zq_flash; BOOT, recorded after each of
# SCRIPT's 9 states, writes two system pages with zq_flash and misc page 9
# with miscctl, pages 4 and 5 after the states up to 1-torn, 6 and 7 after
# the others.  It fails at SCRIPT's 1 to 2 after BOOT's 0-torn to 1-torn
# and 2-torn.
BOOT_AT = {s: 4 if model.parse(s).k < 2 else 6 for s in model.names(4)}
RECTANGLE_LINES = [("-", 1, 2, 512, 41, "miscctl -w -1 new"), ("-", 3, 2, 768, 57, "zq_flash -w -f /dev/mtd2")] + [
    line for i, (s, at) in enumerate(BOOT_AT.items()) for line in
    ((s, 1, 2, 768 + at, 70 + i, f"zq_flash -w -s {at} -f /dev/mtd2"), (s, 3, 1, 521, 90 + i, "miscctl -w -2 boot"))]
FAILING_S, FAILING_J = ["1", "1-torn", "2"], {"0-torn", "1", "1-torn", "2-torn"}


def level_writes(level, cut_names):
    """The model's words of the writes that the cuts of a level's
    recording cut: each command in turn with its partition and pages,
    "before" it for one whole cut, "after the last write" for a cut after
    every entry."""
    places = [writer_of(RECTANGLE_LINES, level, c) for c in cut_names]
    named = [p for p in places if p]
    words = []
    if named:
        commands = []
        for pid, cmd, _, part, page in named:
            if commands and commands[-1][0] == (pid, cmd, part):
                commands[-1][1].append(page)
            else:
                commands.append(((pid, cmd, part), [page]))
        verb = "before" if len(cut_names) == 1 and model.parse(cut_names[0]).kind == "whole" else "during"
        words.append(verb + " " + ", ".join(
            f"{cmd} ({part} page {min(pages)})" if min(pages) == max(pages) else
            f"{cmd} ({part} pages {min(pages)} to {max(pages)})" for (_, cmd, part), pages in commands))
    if len(named) < len(places):
        words.append("after the last write")
    return ", and ".join(words)


def rectangle_writes(script_states, boot_states):
    """The model's words of a rectangle's writes: SCRIPT's of its SCRIPT
    states, BOOT's of its BOOT states in the recording after the first."""
    return f"{level_writes('-', script_states)}; BOOT {level_writes(script_states[0], boot_states)}"


class TwoCuts(unittest.TestCase):
    """BOOT's states named by BOOT's recording after their SCRIPT state,
    or, for a SCRIPT state whose BOOT states are another's, that one's."""

    def test_boot_states_by_their_recording(self):
        # SCRIPT: one entry, miscctl at misc page 0.  BOOT recorded after
        # 0 and after 1 (two entries of zq_flash at system pages 4 and 5,
        # then one of miscctl at misc page 9); 0-torn's states are 0's.
        lines = [("-", 1, 1, 512, 41, "miscctl -w -1 new"),
                 ("0", 1, 2, 772, 70, "zq_flash -w -f /dev/mtd2"), ("0", 3, 1, 521, 71, "miscctl -w -2 boot"),
                 ("1", 1, 2, 772, 80, "zq_flash -w -f /dev/mtd2"), ("1", 3, 1, 521, 81, "miscctl -w -2 boot")]
        states_file = ["@ family 0 3", "0/0 0", "0/0-torn 0/3 pages 0", "0-torn 0-torn equal 0/", "@ family 1 3",
                       "1/0 1", "1/0-torn 1/3 pages 1"]
        files = {"states": "".join(f"{line}\n" for line in states_file).encode(), "centiseconds": b"10",
                 "out/0": b"zero\n", "out/1": b"one\n", "writers": file_of(lines)}
        sweep = host.sweep_of(host.Results(0, files), ("half",))
        self.assertEqual(sweep.same_as, {"0-torn": "0"})
        names = writers.read(sweep.writers, TABLE, sweep.same_as)
        for s in sweep.states:
            script, boot = model.split(s.name)
            level = sweep.same_as.get(script, script)
            with self.subTest(s.name):
                want = writer_of(lines, level, boot)
                got = names.place(s.name, 1)
                self.assertEqual(None if got is None else (got.command.pid, got.command.cmdline, got.part,
                                                           got.name, got.page), want)
                script_place = names.place(s.name, 0)
                self.assertEqual(script_place and (script_place.name, script_place.page),
                                 writer_of(lines, "-", script) and ("misc", 0))
        self.assertEqual(writers.kept_words(names, "0-torn/1-torn"),
                         "cut state 0-torn/1-torn: SCRIPT's cut 0-torn is during the write of misc page 0 (mtd1) "
                         "by miscctl -w -1 new (pid 41); BOOT's cut 1-torn is during the write of system page 5 "
                         "(mtd2) by zq_flash -w -f /dev/mtd2 (pid 70)")
        root = ET.fromstring(junit.junit(sweep, names, "t", "update.sh", "boot.sh"))
        cases = [(c.get("classname"), c.get("name")) for c in root.iter("testcase")]
        self.assertEqual(cases, [("update.sh", "miscctl -w -1 new (misc page 0)"),
                                 ("update.sh", "states after the last write"),
                                 ("boot.sh", "zq_flash -w -f /dev/mtd2 (system pages 4 to 5)"),
                                 ("boot.sh", "miscctl -w -2 boot (misc page 9)"),
                                 ("boot.sh", "states after the last write")])
        svg = ET.fromstring(picture.svg(sweep.states, "t", names).encode())
        ids = {g.get("id") for g in svg.iter(SVG + "g")}
        self.assertTrue({"writers", "boot-writers"} <= ids, ids)

    def test_rectangles_name_their_writes(self):
        """The grouped output's rectangles and the failing line's: SCRIPT's
        commands of the SCRIPT states each spans, and BOOT's of its BOOT
        states as BOOT wrote after its first SCRIPT state."""
        boot = model.names(3)
        states = []
        for name in model.two_levels(model.names(4), boot):
            bad = model.split(name)[0] in FAILING_S and model.split(name)[1] in FAILING_J
            states.append(host.State(name, int(bad), b"bad\n" if bad else b"ok\n"))
        names = writers.read(file_of(RECTANGLE_LINES), TABLE)
        # Each rectangle: its SCRIPT states, BOOT's states, its count.
        failing = (FAILING_S, [j for j in boot if j in FAILING_J], 12)
        sound = [(["0", "0-torn"], boot, 14), (FAILING_S, ["0", "2", "3"], 9),
                 (["2-torn", "3", "3-torn", "4"], boot, 28)]
        out = io.BytesIO()
        host.print_runs(states, out, names=names)
        lines = [line[2:] for line in out.getvalue().decode().splitlines() if line.startswith("  SCRIPT ")]
        # Status 0 comes first, at 0/0.
        self.assertEqual(len(lines), 4, lines)
        for line, (s_states, j_states, count) in zip(lines, [*sound, failing]):
            with self.subTest(line):
                self.assertTrue(line.endswith(f" {count} states, {rectangle_writes(s_states, j_states)}"), line)
        self.assertEqual(lines[-1], "SCRIPT 1-2 × BOOT 0-torn to 1-torn, 2-torn: 12 states, during miscctl -w -1 "
                                    "new (misc page 1), zq_flash -w -f /dev/mtd2 (system page 0); BOOT during "
                                    "zq_flash -w -s 4 -f /dev/mtd2 (system pages 4 to 5), miscctl -w -2 boot (misc "
                                    "page 9)")
        text, status = host.verdict(host.Sweep(0, states, 1.0), names=names)
        self.assertEqual(status, 1)
        self.assertTrue(text.startswith("the check failed at 12 of 63 cut states: SCRIPT 1-2 × BOOT 0-torn to "
                                        f"1-torn, 2-torn, {rectangle_writes(*failing[:2])} ("), text)
        # Without the writers, the words of before.
        plain, _ = host.verdict(host.Sweep(0, states, 1.0))
        self.assertTrue(plain.startswith("the check failed at 12 of 63 cut states: SCRIPT 1-2 × BOOT 0-torn to "
                                         "1-torn, 2-torn ("), plain)

    def test_the_blank_of_a_ragged_grid_explained(self):
        states = [State(f"{s}/{j}", 0, b"") for s, n in (("0", 2), ("0-torn", 1), ("1", 0)) for j in model.names(n)]
        words = ["".join(t.itertext()) for t in ET.fromstring(picture.svg(states, "t").encode()).iter(SVG + "text")]
        self.assertTrue(any(w.startswith("Blank below a column: BOOT wrote fewer entries") for w in words), words)


class Title(unittest.TestCase):
    def test_the_title_names_script_boot_check_and_models(self):
        opts = options.Options(script="/a/update.sh", check="/b/check.sh", models=("half", "erased"))
        self.assertEqual(cli.sweep_title(opts), "update.sh checked by check.sh; flash models half, erased")
        opts.boot = "/c/boot.sh"
        self.assertEqual(cli.sweep_title(opts),
                         "update.sh, then boot.sh after each cut, checked by check.sh; flash models half, erased")


class Quoted(unittest.TestCase):
    """A command as a shell would quote it, from the writers file's octal
    escapes: in single quotes, in $'...' for a newline, shortened in its
    middle in the lines a person reads, whole in the report."""

    def test_commands_quoted(self):
        long = "x" * 300
        lines = [("-", 1, 1, 0, 11, "miscctl -w -3 recovery\\012--switch_slot=b"),
                 ("-", 2, 1, 1, 12, "sh -c echo\\040it\\047s"), ("-", 3, 1, 2, 13, f"zq_flash -w -f /dev/mtd2 {long}")]
        names = writers.read(file_of(lines), TABLE)
        told = [names.place(name, 0).command for name in ("0-torn", "1-torn", "2-torn")]
        self.assertEqual([c.label for c in told[:2]], ["miscctl -w -3 $'recovery\\n--switch_slot=b'",
                                                       "sh -c 'echo it'\\''s'"])
        self.assertEqual(told[2].cmdline, f"zq_flash -w -f /dev/mtd2 {long}")
        self.assertLessEqual(len(told[2].label), writers.LONGEST)
        self.assertTrue(told[2].label.startswith("zq_flash -w -f /dev/mtd2 x") and " ... " in told[2].label)
        self.assertEqual(writers.report_fields(names, "2-torn")[1], told[2].cmdline)


class CommandLine(unittest.TestCase):
    """-o NAME.xml refused as device.sh's bad input: one line, status 2,
    before anything starts."""

    def test_refused(self):
        with Folder("named-") as d:
            flash, script = d.path("new.img"), d.write("s.sh", "true\n")
            os.mkdir(d.path("dir.xml"))
            xml = d.path("j.xml")
            cases = [
                ("two JUnit files", ["-c", script, "-o", xml, "-o", xml + ".xml", script], "not two JUnit files"),
                ("no check", ["-o", xml, script], "needs -c CHECK"),
                ("with -k", ["-c", script, "-k", "3", "-o", xml, script], "not -k"),
                ("no folder", ["-c", script, "-o", d.path("no", "j.xml"), script], "no folder"),
                ("a folder", ["-c", script, "-o", d.path("dir.xml"), script], "is a folder"),
            ]
            for what, args, words in cases:
                with self.subTest(what):
                    assert_bad_input(self, ["-f", flash, *args], words)
                    self.assertEqual(sorted(os.listdir(d.name)), ["dir.xml", "s.sh"])


if __name__ == "__main__":
    unittest.main()
