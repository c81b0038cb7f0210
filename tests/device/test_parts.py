"""Sweeps in parts (-j N), through scripts/device.sh as a user runs them:
SCRIPT recorded once, its cut points shared among devices, and their
results joined.  Each sweep gives the report, the grouped output and the
picture of the same sweep on one device, state for state (but for the
state whose run gave a result), each status as a model of the flash gives
it: at one cut, with -a, at two cuts, and stopped early by --maxfail or
SIGINT, where every state any part checked is kept, and
with erase-blocks, whose erase entries the recording carries.  The
same for a recording kept (-o NAME.rec), swept four ways with --shard
and merged; the merges refused.

The fixture is the stopped suite's: the script writes PAGES pages of "x",
CHECK fails where page FAILING's first byte is new.  The sweeps compared
have a CHECK that prints a digest of the pages it reads (zq_flash reads
32 pages at least) and fails where page P is new: at P = 5 a later part
settles its states by runs of its own, whose output no run of the first
part gives; at P = 20 the first states' run would settle states of the
next run of cut points too.  The host hands cut points out as the parts
ask: the sweeps in parts hold the part that has state 0 there (HELD), so
that the others take the cut points after its first run.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import os
import re
import signal
import time
import unittest

from harness import ERASE, PAGE, mtd_table
from device import model
from device.harness import Folder, GuestScript, assert_bad_input, device_unprepared, run_device, started
from device.test_stopped import BOOT, BOOT_PAGES, CHECK, FAILING, NEW, OLD, PAGES, SCRIPT, TABLE, expected, \
    name_of, report_lines

UNPREPARED = device_unprepared()
# Longer than the other parts take to start on their cut points.
HELD = '[ "$CUT" != 0 ] && [ "$CUT" != 0/0 ] || sleep 4\n'
DIGEST = GuestScript("""zq_flash -r 1 -s @@page -f /dev/mtd0 | sha256sum
[ "$(zq_flash -r 1 -s @@page -f /dev/mtd0 | head -c 1)" != x ]
""")


def digest_status(state, page):
    """The status of DIGEST's CHECK at a state (or SCRIPT's part of it)."""
    flash = model.cut(OLD[:PAGES * PAGE], NEW, state.split("/")[0])
    return int(flash[page * PAGE] == ord("x"))


def timeless(err):
    """The last line without its figures: the seconds, and how many states
    each rule settled, which differ from part to part."""
    return re.sub(r" \(.*\)", "", err.splitlines()[-1])


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Parts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Folder.of_class(cls, "parts-")
        cls.table, cls.script, cls.boot = cls.dir.files(("mtd", TABLE), ("write.sh", SCRIPT), ("boot.sh", BOOT))
        cls.check = cls.dir.write("check.sh", CHECK.substitute(page=FAILING, more=""))
        # Slow at every state, failing or not, so that a signal finds every part under way.
        cls.slow = cls.dir.write("slow.sh", "sleep 0.1\n" + CHECK.substitute(page=FAILING, more=""))
        cls.digests = {p: cls.dir.write(f"digest{p}.sh", DIGEST.substitute(page=p)) for p in (5, 20)}
        # Of the same names as the checks they hold, which the pictures give.
        held = cls.dir.folder("held", *((f"digest{p}.sh", HELD + DIGEST.substitute(page=p)) for p in (5, 20)))
        cls.held = {p: os.path.join(held, f"digest{p}.sh") for p in (5, 20)}
        cls.held_check = cls.dir.write("held.sh", HELD + CHECK.substitute(page=FAILING, more=""))

    def sweep(self, *args, check=None):
        """A sweep on a fresh flash with a report and a picture: its run,
        the report's lines, stdout and stderr, and the picture."""
        flash, report, svg = self.dir.write("flash.img", OLD), self.dir.path("report"), self.dir.path("p.svg")
        r = run_device("-t", self.table, "-f", flash, "-c", check or self.check, "-o", report, "-o", svg, *args,
                       self.script)
        with open(svg, "rb") as f:
            picture = f.read()
        return r, report_lines(report), r.stdout.decode(), r.stderr.decode(), picture

    def assert_same_sweep(self, whole, parted, order, page, booted=True):
        """The sweep in parts tells what the one on one device does, each
        status the model's; only the state that gave a result, and the
        writer's pid, each boot's own, may differ."""
        (r1, lines1, out1, err1, svg1), (r2, lines2, out2, err2, svg2) = whole, parted
        self.assertEqual(r2.returncode, r1.returncode, err2)
        # No part trips on its own shell, or counts runs that left processes (none did).
        self.assertEqual([line for line in err2.splitlines() if not line.startswith("device")], [])
        self.assertNotIn("left processes running", err2)
        if booted:
            self.assertIn("booting 3 devices: the first runs write.sh, the others sweep parts", err2)
        self.assertEqual([f[:4] + f[6:] for f in lines2], [f[:4] + f[6:] for f in lines1])
        self.assertEqual([name_of(f) for f in lines2], order)
        for fields in lines2:
            name = name_of(fields)
            self.assertEqual(int(fields[2]), digest_status(name, page), name)
        self.assertEqual(out2, out1)
        self.assertEqual(timeless(err2), timeless(err1))
        self.assertEqual(svg2, svg1)

    def test_one_cut_and_every_state(self):
        order = model.names(PAGES)
        for page, every in ((5, []), (20, []), (5, ["-a"])):
            with self.subTest(page=page, every=every):
                self.assert_same_sweep(self.sweep(*every, "-j", "1", check=self.digests[page]),
                                       self.sweep(*every, "-j", "3", check=self.held[page]), order, page)

    def test_two_cuts(self):
        order = model.two_levels(model.names(PAGES), model.names(BOOT_PAGES))
        args = ("-b", self.boot, "-n", "2", "-j")
        self.assert_same_sweep(self.sweep(*args, "1", check=self.digests[5]),
                               self.sweep(*args, "3", check=self.held[5]), order, 5)

    def test_erase_blocks(self):
        """Erase entries come across too: the erase-blocks recording of two
        erase blocks, in two parts, tells the sweep of one device."""
        table = self.dir.write("mtd2", mtd_table((0, 2 * ERASE, "scratch")))
        told = []
        for jobs in ("1", "2"):
            flash, report = self.dir.write("flash2.img", OLD + OLD), self.dir.path("report2")
            check = self.held[5] if jobs == "2" else self.digests[5]
            r = run_device("-t", table, "-f", flash, "-m", "erase-blocks,half", "-j", jobs, "-c", check,
                           "-o", report, self.script)
            self.assertEqual(r.returncode, 1, r.stderr)
            told.append((r.stdout, [f[:4] + f[6:] for f in report_lines(report)], timeless(r.stderr.decode())))
        self.assertEqual(told[1], told[0])
        self.assertGreater(len(told[0][1]), 2 * PAGES)

    def assert_partial(self, lines, out, err):
        """Every state in the sweep's order: those that any part checked,
        each as the model gives it, and the others marked not checked, in
        the report, the grouped output and the last line."""
        order = model.names(PAGES)
        self.assertEqual([name_of(f) for f in lines], order)
        checked = [f for f in lines if f[2] != "-"]
        self.assertTrue(0 < len(checked) < len(lines), lines)
        self.assertEqual([int(f[2]) for f in checked], [expected(name_of(f))[0] for f in checked])
        self.assertIn("not checked (", out.splitlines()[-1])
        self.assertIn("; partial, ", err.splitlines()[-1])
        return checked

    def test_maxfail_across_parts(self):
        """Two failing runs stop the sweep where CHECK starts to fail,
        while the first part is still at state 0 and a later one fails
        at every run: what every part checked is kept."""
        r, lines, out, err, _ = self.sweep("-a", "-j", "3", "--maxfail", "2", check=self.held_check)
        self.assertEqual(r.returncode, 1, err)
        checked = self.assert_partial(lines, out, err)
        self.assertGreaterEqual(sum(f[2] != "0" for f in checked), 2, checked)
        self.assertIn(["0", "whole"], [f[:2] for f in checked], "the held part's state is not kept")

    def test_maxfail_stop_never_fails_the_sweep(self):
        """--maxfail met by one part stops the others wherever they are
        (booting, taking the recording, in a run, asking for cut points):
        time and again, the sweep ends with its states and status 1, never
        125, and no run that the stop ended counts as leaving processes."""
        check = self.dir.write("early.sh", "sleep 0.05\n" + CHECK.substitute(page=2, more=""))
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                r, lines, out, err, _ = self.sweep("-a", "-j", "4", "--maxfail", "5", check=check)
                self.assertEqual(r.returncode, 1, err)
                self.assertNotIn("left processes running", err)
                checked = [f for f in lines if f[2] != "-"]
                self.assertGreaterEqual(sum(f[2] != "0" for f in checked), 5, checked)

    def test_signal_stops_every_part(self):
        with Folder("parts-", dir=self.dir.name) as work:
            flash, report = work.write("flash.img", OLD), work.path("report")
            p = started("-t", self.table, "-f", flash, "-a", "-j", "2", "-c", self.slow, "-o", report, self.script,
                        tmp=work.name)
            heard = b""
            while heard.count(b"checking") < 2:
                line = p.stderr.readline()
                self.assertTrue(line, heard)
                heard += line
            time.sleep(2)
            os.killpg(p.pid, signal.SIGINT)
            out, err = p.communicate(timeout=120)
            err = (heard + err).decode()
            self.assertEqual(p.returncode, 128 + signal.SIGINT, err)
            self.assert_partial(report_lines(report), out.decode(), err)

    def test_shards_merged_as_one_sweep(self):
        """-o NAME.rec, then --shard I/4 of it into four parts, merged in
        any order: the sweep on one device, state for state."""
        check = self.digests[5]
        whole = self.sweep("-a", "-j", "1", check=check)
        with Folder("parts-", dir=self.dir.name) as work:
            flash, rec = work.write("flash.img", OLD), work.path("sweep.rec")
            r = run_device("-t", self.table, "-f", flash, "-a", "-c", check, "-o", rec, self.script)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, b"")
            self.assertIn(f"kept in {rec}", r.stderr.decode())
            parts = [work.path(f"p{i}.part") for i in range(1, 5)]
            for i, part in enumerate(parts, 1):
                r = run_device("--shard", f"{i}/4", "-o", part, rec)
                self.assertEqual(r.returncode, 0, r.stderr)
            report, svg = work.path("report"), work.path("p.svg")
            merge = run_device("--merge", "-o", report, "-o", svg, *parts[::-1])
            with open(svg, "rb") as f:
                picture = f.read()
            merged = (merge, report_lines(report), merge.stdout.decode(), merge.stderr.decode(), picture)
            self.assert_same_sweep(whole, merged, model.names(PAGES), 5, booted=False)
            self.assert_bad_merges(work, check, parts)

    def assert_bad_merges(self, work, check, parts):
        """Parts of two recordings, a part missing or given twice: one
        line, status 2, and no report."""
        flash, other = work.write("other.img", OLD), work.path("other.rec")
        r = run_device("-t", self.table, "-f", flash, "-c", check, "-o", other, self.script)
        self.assertEqual(r.returncode, 0, r.stderr)
        stranger = work.path("other1.part")
        r = run_device("--shard", "1/4", "-o", stranger, other)
        self.assertEqual(r.returncode, 0, r.stderr)
        report = work.path("refused")
        for given, words in (([stranger] + parts[1:], "another recording"), (parts[:3], "part 4 of 4 missing"),
                             (parts + parts[:1], "both part 1 of 4")):
            with self.subTest(words=words):
                assert_bad_input(self, ["--merge", "-o", report, *given], words)
                self.assertFalse(os.path.exists(report))

    def test_bad_jobs(self):
        for value in ("0", "x", "-1", ""):
            with self.subTest(value=value):
                assert_bad_input(self, ["-t", self.table, "-j", value, "-c", self.check, self.script],
                                 "-j takes a count of devices from 1")
        for args in ([], ["-c", self.check, "-k", "3"]):
            with self.subTest(args=args):
                assert_bad_input(self, ["-t", self.table, "-j", "2", *args, self.script], "-j is for a sweep")
        rec = self.dir.write("empty.rec", "")
        for value in ("3/2", "0/2", "1", "x/2", "1/0"):
            with self.subTest(shard=value):
                assert_bad_input(self, ["--shard", value, "-o", "x.part", rec], "--shard takes I/N")
        for args, words in ((["--shard", "1/2", "-o", self.dir.path("x.part"), rec], "is no recording"),
                            (["--shard", "1/2", "-c", self.check, "-o", "x.part", rec], "--shard takes no -c"),
                            (["--merge", rec], "--merge joins the parts"),
                            (["--merge", self.dir.write("x.part", "")], "is no part of a sweep")):
            with self.subTest(args=args):
                assert_bad_input(self, args, words)


if __name__ == "__main__":
    unittest.main()
