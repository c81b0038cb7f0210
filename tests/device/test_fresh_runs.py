"""Every run of a power cut sweep as after a real power-up: no process and
no file that a run of SCRIPT, BOOT or CHECK leaves behind reaches a later
state, while the host's shared folder (/host) stays.

SCRIPT rewrites the boot loader record with a recovery text of 973 bytes
(96 pages), and leaves behind a file in /etc and a process that rewrites
the record's command after a while.  Three sweeps with -a run CHECK at all
of its 193 states: a clean CHECK, the reference, which prints the record,
passes on the old one or the new one and notes the state's name in /host;
the same with writers of the flash left behind (one in the background,
one in a session of its own, and one that first leaves the runs' cgroup,
whose writes the driver must refuse and the sweep count), with -T; and
the same failing when /etc/marker is there and then writing it.  The
reference must be the model's at every state, and each of the others the
reference's.  A sweep of two cuts with the rules, whose BOOT and CHECK
each fail where an earlier run's file is there, is the model's at every
state.  -k keeps one state with a BOOT that leaves a file and
writers behind, one of them outside the cgroup, for a CHECK that waits
for the writers and looks for the file.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import os
import re
import shlex
import unittest

from harness import ERASE, PAGE, RECORD_AT, RECORD_SIZE, mtd_table, pattern, printed, record
from device import model
from device.harness import Folder, GuestScript, captured, device, device_unprepared

UNPREPARED = device_unprepared()

TABLE = mtd_table((0, ERASE, "misc"))
MISC_PAGES = 96  # miscctl rewrites pages 0 to 95, three chunks
OLD_RECORD = record(b"", b"OKAY", b"recovery\n--show_text")
NEW_RECOVERY = b"recovery\n--update_package=/cache/update.zip\n" + b"\n".join(
    b"--locale=en_US-%02d-------------" % i for i in range(30))
NEW_RECORD = record(b"boot-recovery", b"OKAY", NEW_RECOVERY)


def misc_image(rec):
    data = bytearray(pattern(ERASE, variant=7))
    data[RECORD_AT:RECORD_AT + len(rec)] = rec
    return bytes(data)


OLD_MISC, NEW_MISC = misc_image(OLD_RECORD), misc_image(NEW_RECORD)

# What a writer left behind by an earlier run would do to a later state's
# record: its command is none of the record's.
SCRIPT = GuestScript("""miscctl -w -1 boot-recovery -3 @@new
: >/etc/script-mark
(sleep 0.3; miscctl -w -1 script-was-here) &
""").substitute(new=shlex.quote(NEW_RECOVERY.decode()))
CLEAN = GuestScript("""[ ! -e /etc/script-mark ] || exit 3
now=$(miscctl) || exit 2
printf '%s\\n' "$now"
echo "$CUT" >>/host/runs
[ "$now" = @@old ] || [ "$now" = @@new ] || exit 1
""").substitute(old=shlex.quote(printed(OLD_RECORD).decode().rstrip("\n")),
                new=shlex.quote(printed(NEW_RECORD).decode().rstrip("\n")))
# A run is root: it can see the cgroups in its root and leave its own, so
# that its process outlives it.  The subshell leaves before it starts the
# writer, which then writes in a later state, or after the sweep.
ESCAPE = GuestScript("""[ -e /sys/fs/cgroup/cgroup.procs ] || mount -t cgroup2 cgroup2 /sys/fs/cgroup
(echo 0 >/sys/fs/cgroup/cgroup.procs; { sleep @@delay; miscctl -w -1 escaped; } </dev/null >/dev/null 2>&1 &)
""")
# The same through the kernel's own MTD character device of misc, counted
# in bytes: 7 bytes over the record's command.
ESCAPE_KERNEL = GuestScript("""[ -e /dev/kmtd0 ] || mknod /dev/kmtd0 c 90 0
(echo 0 >/sys/fs/cgroup/cgroup.procs; { sleep 0.5; printf escaped | dd of=/dev/kmtd0 bs=1 seek=@@at conv=notrunc; } \
    </dev/null >/dev/null 2>&1 &)
""").substitute(at=RECORD_AT)
LEFTOVER = ESCAPE.substitute(delay="0.5") + ESCAPE_KERNEL + """(sleep 0.4; miscctl -w -1 evil) &
setsid sh -c 'sleep 0.6; miscctl -w -1 daemon' </dev/null >/dev/null 2>&1 &
""" + CLEAN
MARKER = "[ ! -e /etc/marker ] || exit 9\n: >/etc/marker\n" + CLEAN


def expected(state):
    """(status, output) of the clean CHECK at a cut state."""
    rec = model.cut(OLD_MISC, NEW_MISC, state)[RECORD_AT:RECORD_AT + RECORD_SIZE]
    return (0 if rec in (OLD_RECORD, NEW_RECORD) else 1), printed(rec)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Sweeps(unittest.TestCase):
    """The three sweeps, each on a flash with the old record and a shared
    folder of its own."""

    CHECKS = {"clean": (CLEAN, 0), "leftover": (LEFTOVER, 60), "marker": (MARKER, 0)}

    @classmethod
    def setUpClass(cls):
        cls.dir = Folder.of_class(cls, "fresh-runs-")
        table, script = cls.dir.files(("mtd", TABLE), ("update.sh", SCRIPT))
        cls.swept = {}
        for what, (text, limit) in cls.CHECKS.items():
            check, flash = cls.dir.files((f"{what}.sh", text), (f"{what}.img", OLD_MISC))
            share = cls.dir.folder(f"{what}.host")
            cuts = device.Cuts(limit=limit, every=True)
            result, _, err = captured(table, lambda s: s.sweep(flash, script, check, cuts=cuts), share=share)
            with open(flash, "rb") as f:
                after = f.read()
            cls.swept[what] = (result.status, result.states, err.decode(errors="replace"), share, after)

    def swept_states(self, what):
        status, states, err, _, _ = self.swept[what]
        self.assertEqual(status, 0, err)
        return [(s.name, s.status, s.output) for s in states]

    def test_reference_as_the_model(self):
        want = [(state, *expected(state)) for state in model.names(MISC_PAGES)]
        self.assertEqual(self.swept_states("clean"), want)
        self.assertEqual([s[0] for s in want if s[1]], ["32-torn", "33", "33-torn", "34"])

    def test_leftovers_change_no_state(self):
        reference = self.swept_states("clean")
        for what in ("leftover", "marker"):
            with self.subTest(what):
                got = self.swept_states(what)
                self.assertEqual([s[0] for s in got], [s[0] for s in reference])
                for state, want in zip(got, reference):
                    self.assertEqual(state, want)

    def test_processes_left_are_said(self):
        for what in self.CHECKS:
            with self.subTest(what):
                err = self.swept[what][2]
                self.assertIn("device: the script left processes running; they were ended before the cut states\n",
                              err)
                said = "device: 193 of the runs left processes running; each run's were ended at its end\n"
                if what == "leftover":
                    self.assertIn(said, err)
                else:
                    self.assertNotIn("of the runs left", err)
                    self.assertNotIn("outside the runs' cgroup", err)

    def test_writes_from_outside_refused_and_said(self):
        # Each run's two writers that left the cgroup, one through the page
        # devices and one through the kernel's own MTD device, write once
        # each, and are refused; those of the last runs may not have
        # written yet when the sweep ends.
        err = self.swept["leftover"][2]
        said = re.findall(r"^device: (\d+) writes to the flash from processes outside the runs' cgroup were refused$",
                          err, re.MULTILINE)
        self.assertEqual(len(said), 1, err)
        self.assertTrue(1 <= int(said[0]) <= 2 * len(model.names(MISC_PAGES)), err)

    def test_host_folder_kept(self):
        names = "".join(f"{state}\n" for state in model.names(MISC_PAGES))
        for what in self.CHECKS:
            with self.subTest(what), open(os.path.join(self.swept[what][3], "runs")) as f:
                self.assertEqual(f.read(), names)

    def test_flash_as_the_script_left_it(self):
        # A writer that outlived the sweep would reach the flash file.
        for what in self.CHECKS:
            with self.subTest(what):
                self.assertTrue(self.swept[what][4] == NEW_MISC, "the flash is not the script's")


# Two cuts, swept with the rules: SCRIPT writes 8 pages of "x" over mtd0's
# pattern, BOOT 2 pages of its own, and each run of BOOT and of CHECK fails
# with 9 when a file of an earlier run is in its root, then writes one.
# CHECK fails with 1 where page 4 is new.
TWO_TABLE = mtd_table((0, ERASE, "scratch"))
TWO_OLD = pattern(ERASE, variant=3)
TWO_PAGES, TWO_READ, TWO_BOOT = 8, 4, 2
TWO_SCRIPT = f"yes x | tr -d '\\n' | head -c {TWO_PAGES * PAGE} | zq_flash -w -f /dev/mtd0\n"
TWO_BOOT_SCRIPT = ("[ ! -e /etc/boot-marker ] || exit 9\n: >/etc/boot-marker\n"
                   f"yes y | tr -d '\\n' | head -c {TWO_BOOT * PAGE} | zq_flash -w -s 100 -f /dev/mtd0\n")
TWO_CHECK = ("[ ! -e /etc/marker ] || exit 9\n: >/etc/marker\n"
             f"[ \"$(zq_flash -r 1 -s {TWO_READ} -f /dev/mtd0 | head -c 1)\" != x ]\n")


@unittest.skipIf(UNPREPARED, UNPREPARED)
class TwoCutsRenewed(unittest.TestCase):
    def test_roots_renewed_at_two_cuts(self):
        """Every state as the model: no run sees a file of an earlier one,
        also after the states of level 2 that look for families that meet."""
        with Folder("fresh-runs-") as d:
            table, script, boot, check, flash = d.files(
                ("mtd", TWO_TABLE), ("write.sh", TWO_SCRIPT), ("boot.sh", TWO_BOOT_SCRIPT), ("check.sh", TWO_CHECK),
                ("flash.img", TWO_OLD))
            cuts = device.Cuts(boot=boot, depth=2)
            result, _, err = captured(table, lambda s: s.sweep(flash, script, check, cuts=cuts))
            self.assertEqual(result.status, 0, err)
            new = b"x" * (TWO_PAGES * PAGE)

            def status(name):
                page = model.cut(TWO_OLD[:TWO_PAGES * PAGE], new, name.split("/")[0])[TWO_READ * PAGE]
                return 1 if page == ord("x") else 0

            order = model.two_levels(model.names(TWO_PAGES), model.names(TWO_BOOT))
            self.assertEqual([(s.name, s.status) for s in result.states], [(n, status(n)) for n in order])


RECOVERED = record(b"boot-recovery", b"RECOVERED", NEW_RECOVERY)
BOOT = ESCAPE.substitute(delay="0.3") + """(sleep 0.3; miscctl -w -1 evil) &
: >/etc/boot-mark
miscctl -w -2 RECOVERED
"""
WAITING_CHECK = """sleep 1
[ ! -e /etc/boot-mark ] || exit 9
[ ! -e /etc/script-mark ] || exit 3
miscctl
"""


@unittest.skipIf(UNPREPARED, UNPREPARED)
class KeepOne(unittest.TestCase):
    def test_kept_state_without_leftovers(self):
        """-k 96 with BOOT: BOOT's writer and file are gone before CHECK,
        and its writer outside the cgroup writes nothing; CHECK sees the
        record as BOOT left it."""
        with Folder("fresh-runs-") as d:
            table, flash, script, boot, check = d.files(("mtd", TABLE), ("start.img", OLD_MISC), ("u.sh", SCRIPT),
                                                        ("boot.sh", BOOT), ("check.sh", WAITING_CHECK))
            run = device.Run(script, check=check, keep="96", cuts=device.Cuts(boot=boot))
            status, out, err = captured(table, lambda s: s.keep(flash, run, d.name))
            err = err.decode(errors="replace")
            self.assertEqual(status, 0, err)
            self.assertTrue(out.replace(b"\r", b"").endswith(printed(RECOVERED)), out)
            self.assertIn("device: 1 of the runs left processes running; each run's were ended at its end\n", err)
            # BOOT's writer outside the cgroup writes while CHECK waits.
            self.assertIn("device: 1 write to the flash from a process outside the runs' cgroup was refused\n", err)
            with open(f"{flash}.cut-96", "rb") as f:
                self.assertTrue(f.read()[:MISC_PAGES * PAGE] == misc_image(RECOVERED)[:MISC_PAGES * PAGE],
                                "the kept flash is not as BOOT left it")


if __name__ == "__main__":
    unittest.main()
