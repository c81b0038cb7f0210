"""Sweeps that stop early, through scripts/device.sh as a user runs them:
--maxfail N at one cut (in both forms of the report) and at two, and a
sweep stopped by SIGINT or SIGTERM, or by SIGHUP with the terminal
gone.  Each tells the states it checked as a whole sweep would, each
as a model of the flash gives it, marks the rest as not checked in the
grouped output, the report and the last line, and never passes; a
--maxfail that no sweep reaches changes nothing.

The script writes PAGES pages of "x" over mtd0's pattern; CHECK fails
where page FAILING's first byte is new, and BOOT, for two cuts, writes
pages of its own that CHECK does not read.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import os
import re
import signal
import time
import unittest

from harness import ERASE, PAGE, mtd_table, pattern
from device import model
from device.harness import Folder, GuestScript, assert_bad_input, device_unprepared, run_device, started
from virtual_device.host.states import span

UNPREPARED = device_unprepared()

TABLE = mtd_table((0, ERASE, "scratch"))
OLD = pattern(ERASE, variant=3)
PAGES, FAILING = 40, 20
NEW = b"x" * (PAGES * PAGE)
SCRIPT = GuestScript("yes x | tr -d '\\n' | head -c @@size | zq_flash -w -f /dev/mtd0\n").substitute(
    size=PAGES * PAGE)
CHECK = GuestScript("""if [ "$(zq_flash -r 1 -s @@page -f /dev/mtd0 | head -c 1)" = x ]; then
    echo new; exit 1
fi
echo old
@@more""")
BOOT_PAGES = 4
BOOT = GuestScript("yes y | tr -d '\\n' | head -c @@size | zq_flash -w -s 200 -f /dev/mtd0\n").substitute(
    size=BOOT_PAGES * PAGE)


def expected(state):
    """(status, output) of CHECK at a state (of one cut, or SCRIPT's part
    of two: BOOT's pages are not CHECK's)."""
    flash = model.cut(OLD[:PAGES * PAGE], NEW, state.split("/")[0])
    return (1, b"new\n") if flash[FAILING * PAGE] == ord("x") else (0, b"old\n")


def name_of(fields):
    """The state of a line of the report's states form."""
    return fields[0] if fields[1] == "whole" else f"{fields[0]}-{fields[1]}"


def report_lines(path):
    with open(path) as f:
        return [line.rstrip("\n").split("\t") for line in f]


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Stopped(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert OLD[FAILING * PAGE] != ord("x")
        cls.dir = Folder.of_class(cls, "stopped-")
        cls.table, cls.script, cls.boot = cls.dir.files(("mtd", TABLE), ("write.sh", SCRIPT), ("boot.sh", BOOT))
        cls.check = cls.dir.write("check.sh", CHECK.substitute(page=FAILING, more=""))
        cls.slow = cls.dir.write("slow.sh", CHECK.substitute(page=FAILING, more="sleep 0.05\n"))

    def sweep(self, *args, check=None):
        """A sweep on a fresh flash, with a report: the run, its report's
        lines, stdout and stderr as text."""
        flash, report = self.dir.write("flash.img", OLD), self.dir.path("report")
        r = run_device("-t", self.table, "-f", flash, "-c", check or self.check, "-o", report, *args, self.script)
        return r, report_lines(report), r.stdout.decode(), r.stderr.decode()

    def assert_partial(self, lines, order, out, err):
        """The report's lines: the states checked, a start of order with
        the model's status each, then the rest marked not checked (at two
        cuts, the rest of the family stopped in, then each of SCRIPT's
        states after it, its family not reached, as one line); the grouped
        output and the last line say so."""
        checked = [fields for fields in lines if fields[2] != "-"]
        names = [name_of(f) for f in checked]
        self.assertEqual(names, order[:len(names)])
        self.assertLess(len(names), len(order))
        for name, fields in zip(names, checked):
            self.assertEqual(int(fields[2]), expected(name)[0], name)
        rest = lines[len(checked):]
        self.assertTrue(rest and all(f[2:5] == ["-", "-", "-"] for f in rest), rest)
        first = order[len(names)]
        if "/" in first:
            script = first.split("/")[0]
            later = list(dict.fromkeys(n.split("/")[0] for n in order[len(names):]))[1:]
            family = [n for n in order[len(names):] if n.split("/")[0] == script]
            self.assertIn([name_of(f) for f in rest], (family + later, [script] + later))
            first = name_of(rest[0])
            told = span(first, later[-1]) if later else first
        else:
            self.assertEqual([name_of(f) for f in rest], order[len(names):])
            told = f"{span(first, order[-1])}, {len(rest)} states"
        last = out.splitlines()[-1]
        self.assertTrue(last.startswith("not checked (") and f"): {told}" in last, out)
        self.assertIn("; partial, ", err.splitlines()[-1])
        self.assertIn(f"not checked {told}", err.splitlines()[-1])
        return checked

    def test_maxfail_stops_after_that_many_failing_runs(self):
        order = model.names(PAGES)
        for maxfail in (1, 3):
            with self.subTest(maxfail=maxfail):
                r, lines, out, err = self.sweep("--maxfail", str(maxfail))
                self.assertEqual(r.returncode, 1, err)
                checked = self.assert_partial(lines, order, out, err)
                # A failing run is one at its own state; the sweep stops
                # before the next run.
                ran_failing = [f for f in checked if f[2] != "0" and f[4] == name_of(f)]
                self.assertEqual(len(ran_failing), maxfail, checked)
                self.assertIn(f"stopped after {maxfail} failing run", out.splitlines()[-1])
        # The report's runs form: the states checked in runs, then one run
        # of those not checked.
        r, lines, out, err = self.sweep("--maxfail", "1", "-r", "runs")
        self.assertEqual(r.returncode, 1, err)
        counts = [int(f[2]) for f in lines]
        self.assertEqual(sum(counts), len(order))
        self.assertEqual(lines[-1], [order[-counts[-1]], order[-1], str(counts[-1]), "-", "-", "-"])
        self.assertTrue(all(f[3] != "-" for f in lines[:-1]), lines)

    def test_maxfail_not_reached_changes_nothing(self):
        whole, lines, out, err = self.sweep()
        limited, limited_lines, limited_out, limited_err = self.sweep("--maxfail", "1000")
        self.assertEqual((limited.returncode, limited_lines, limited_out), (whole.returncode, lines, out))
        timeless = [re.sub(r"in [0-9.]+ s|[0-9.]+ s a run", "", e.splitlines()[-1]) for e in (err, limited_err)]
        self.assertEqual(timeless[1], timeless[0])
        self.assertNotIn("partial", err)
        self.assertEqual([f[2] for f in lines], [str(expected(n)[0]) for n in model.names(PAGES)])

    def test_maxfail_at_two_cuts(self):
        order = model.two_levels(model.names(PAGES), model.names(BOOT_PAGES))
        r, lines, out, err = self.sweep("-b", self.boot, "-n", "2", "--maxfail", "2")
        self.assertEqual(r.returncode, 1, err)
        self.assert_partial(lines, order, out, err)

    def started_sweep(self, work):
        """An -a sweep with the slow CHECK started in a session of its own,
        once it says it checks the states: the process, what it said, and
        its report's path."""
        flash, report = work.write("flash.img", OLD), work.path("report")
        p = started("-t", self.table, "-f", flash, "-a", "-c", self.slow, "-o", report, self.script, tmp=work.name)
        heard = b""
        while b"checking" not in heard:
            line = p.stderr.readline()
            self.assertTrue(line, heard)
            heard += line
        return p, heard, report

    def test_signal_stops_with_the_states_so_far(self):
        order = model.names(PAGES)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig.name), Folder("stopped-", dir=self.dir.name) as work:
                p, heard, report = self.started_sweep(work)
                time.sleep(2)
                os.killpg(p.pid, sig)
                out, err = p.communicate(timeout=120)
                err = (heard + err).decode()
                self.assertEqual(p.returncode, 128 + sig, err)
                self.assertIn(f"partial, stopped by {sig.name}", err.splitlines()[-1])
                checked = self.assert_partial(report_lines(report), order, out.decode(), err)
                self.assertTrue(all(f[4] == name_of(f) for f in checked))

    def test_hang_up_with_the_terminal_gone(self):
        """SIGHUP with standard output and error closed, as a closed
        terminal leaves them: the report still has what was checked, and
        the status is SIGHUP's."""
        with Folder("stopped-", dir=self.dir.name) as work:
            p, _, report = self.started_sweep(work)
            p.stdout.close()
            p.stderr.close()
            time.sleep(2)
            os.killpg(p.pid, signal.SIGHUP)
            self.assertEqual(p.wait(timeout=120), 128 + signal.SIGHUP)
            lines = report_lines(report)
            self.assertEqual([name_of(f) for f in lines], model.names(PAGES))
            checked = [f for f in lines if f[2] != "-"]
            self.assertTrue(0 < len(checked) < len(lines), lines)
            self.assertEqual([int(f[2]) for f in checked], [expected(name_of(f))[0] for f in checked])

    def test_bad_maxfail(self):
        for value in ("0", "x", "-1", ""):
            with self.subTest(value=value):
                assert_bad_input(self, ["-t", self.table, "--maxfail", value, "-c", self.check, self.script],
                                 "--maxfail takes a count of failing runs from 1")
        for args in ([], ["-c", self.check, "-k", "3"]):
            with self.subTest(args=args):
                assert_bad_input(self, ["-t", self.table, "--maxfail", "1", *args, self.script],
                                 "--maxfail is for a sweep")


if __name__ == "__main__":
    unittest.main()
