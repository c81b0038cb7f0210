"""Power cuts on the virtual device: the sweep (device.sh -c CHECK) runs
CHECK at every cut point of a script's flash writes, -k K keeps one; the
page_flash driver records the writes and shows each cut state.

One sweep runs a script that first tries the driver's recording and cut
states directly on a partition of its own, and a recorded write of 17 MiB
on another, printing one "@case" line each,
then starts the recording again and rewrites the boot loader record with a
recovery text that crosses two page boundaries.  Its CHECK passes when the
record is the old one or the new one.  The states the sweep returns are
compared with a model of the flash at every cut point, and the flash file
with what the script left.  A second boot keeps one torn cut point with
-k; a small sweep through scripts/device.sh shows what it prints.

A restore and a record rewrite that CHECK cannot tell apart at most states
is swept with the rules and with -a: both must be a model's of the flash at
every state, and a state settled by each rule, kept with -k, must show the
pages CHECK read as the state whose run gave its result.  A sweep of a
17 MiB write shows a recording past the 16 MiB the driver once held.

Each flash model (-m) is swept on a write across an erase-block boundary,
and every state's pages as CHECK reads them compared with a model of the
pages and erase blocks; a sweep of two cuts (-b BOOT -n 2) of the record's
rewrite, with miscctl -w -2 as BOOT, is compared with a model of both cuts
at every one of its 37,249 states, and one of its states kept with -k S/J;
a CHECK or a BOOT that hangs gets 124
with -T and the sweep goes on.

The rules' edges, each sweep against the model: the demo's rewrite of the
recovery text under -m half,prefix (its torn state is the new page, its
prefix states are not), and a CHECK that writes part of a page through the
kernel's byte-counted MTD device (the rest of the page counts as read).
A resumable update with a BOOT that resumes it is swept with the rules and
with -a, both as the model, and the states of its restore are settled by
a run before it, whose reads of pages it wrote itself do not count.  The
same update on pages of its own, two cuts deep, with that BOOT and one that
clears the request too early, is swept with the rules and with -a, both as
the model of both cuts and equal state for state: the restore's states take
the first one's family, and the early clear's families meet; recorded in
erase blocks, the resuming flow is the model's too.  With a 4 MiB
image, its quarter of a billion states are told through scripts/device.sh.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import collections
import io
import os
import re
import shlex
import unittest
import xml.etree.ElementTree as ET

from harness import CHUNK, ERASE, PAGE, RECORD_AT, RECORD_SIZE, mtd_table, pattern, printed, record
from device import model
from device.harness import Folder, GuestScript, assert_bad_input, captured, device, device_unprepared, run_device
from device.model import PARAMETERS, TORN, sha

UNPREPARED = device_unprepared()

# mtd0 takes the direct cases of the driver, mtd1 the record.  The script
# adds mtd2 for a write of 17 MiB, more than the driver once held in memory,
# which the run's log disk records whole.
TABLE = mtd_table((0, ERASE, "scratch"), (1, ERASE, "misc"))
BIG_PAGES = 17 << 11
FLASH_SIZE = 3 * ERASE + BIG_PAGES * PAGE
MISC_PAGES = 96  # miscctl reads and writes pages 0 to 95, three chunks

OLD_RECOVERY = b"recovery\n--show_text"
# 973 bytes: the field starts 64 bytes into page 32, so the text runs on
# through page 33 into page 34.
NEW_RECOVERY = b"recovery\n--update_package=/cache/update.zip\n" + b"\n".join(
    b"--locale=en_US-%02d-------------" % i for i in range(30))
OLD_RECORD = record(b"", b"OKAY", OLD_RECOVERY)
NEW_RECORD = record(b"boot-recovery", b"OKAY", NEW_RECOVERY)


def misc_image(rec):
    data = bytearray(pattern(ERASE, variant=7))
    data[RECORD_AT:RECORD_AT + len(rec)] = rec
    return bytes(data)


SCRATCH = pattern(ERASE, variant=3)
OLD_MISC, NEW_MISC = misc_image(OLD_RECORD), misc_image(NEW_RECORD)
A, B = b"aaaaaaa\n" * (CHUNK // 8), b"bbbbbbb\n" * (CHUNK // 8)


# The driver's cases, run by the script on mtd0 (64 pages dumped): A then B
# written over its first chunk, 64 pages recorded.  (name, guest shell text,
# the bytes its dump must show; None for a text printed instead.)
SCRATCH_64 = SCRATCH[:2 * CHUNK]
DIRECT = [
    ("recorded", f"cat {PARAMETERS}/recorded", b"64\n"),
    ("cut_after_0", f"echo 0 >{PARAMETERS}/cut && dump", SCRATCH_64),
    ("cut_after_0_torn", f"echo 0-torn >{PARAMETERS}/cut && dump", A[:TORN] + SCRATCH_64[TORN:]),
    ("cut_after_32", f"echo 32 >{PARAMETERS}/cut && dump", A + SCRATCH_64[CHUNK:]),
    ("cut_after_32_torn", f"echo 32-torn >{PARAMETERS}/cut && dump",
     B[:TORN] + A[TORN:] + SCRATCH_64[CHUNK:]),
    ("cut_shown", f"cat {PARAMETERS}/cut", b"32-torn\n"),
    ("cut_after_all_64", f"echo 64 >{PARAMETERS}/cut && dump", B + SCRATCH_64[CHUNK:]),
    ("write_in_cut_state", f"echo 0 >{PARAMETERS}/cut && zq_flash -w -s 32 -f /dev/mtd0 </tmp/b && dump",
     SCRATCH_64[:CHUNK] + B),
    ("write_dropped_at_next_state", f"echo 0 >{PARAMETERS}/cut && dump", SCRATCH_64),
    ("past_the_log_refused", f"echo 65 >{PARAMETERS}/cut || echo refused", b"refused\n"),
    ("torn_past_the_log_refused", f"echo 64-torn >{PARAMETERS}/cut || echo refused", b"refused\n"),
    ("the_disk_again", f"echo >{PARAMETERS}/cut && dump", B + SCRATCH_64[CHUNK:]),
    ("keep_with_no_state_refused",
     f'echo keep >{PARAMETERS}/cut || dmesg | grep -c "needs a cut state, and none"', b"1\n"),
    # Last: it drops the record.  The recording takes all of a 17 MiB
    # write, and a cut state in it.
    ("record_past_16_mib",
     f"echo 1 >{PARAMETERS}/record && yes | head -c {BIG_PAGES * PAGE} | zq_flash -w -f /dev/mtd2 &&"
     f" echo 0 >{PARAMETERS}/record && echo {BIG_PAGES - 1}-torn >{PARAMETERS}/cut && cat {PARAMETERS}/recorded",
     b"%d\n" % BIG_PAGES),
]

SCRIPT = GuestScript(r"""
limit=$(cat @@parts/record_limit)
echo "@limit $limit"
page-flash-load "$(printf '0x%x(scratch),0x%x(misc),0x%x(big)' @@erase @@erase @@big)" || exit
dump() {
    zq_flash -r 64 -f /dev/mtd0
}
yes aaaaaaa | head -c 16384 >/tmp/a
yes bbbbbbb | head -c 16384 >/tmp/b
echo 1 >@@parts/record
zq_flash -w -f /dev/mtd0 </tmp/a && zq_flash -w -f /dev/mtd0 </tmp/b
echo 0 >@@parts/record
case_() {
    echo "@case $1 $( (eval "$2") 2>/dev/null | sha256sum | cut -d' ' -f1)"
}
@@cases
# What the sweep cuts: the record's rewrite, from here on.
echo 1 >@@parts/record
miscctl -w -1 boot-recovery -3 @@new
: >/tmp/script-mark
: >/root/script-mark
""").substitute(parts=shlex.quote(PARAMETERS), erase=ERASE, big=BIG_PAGES * PAGE,
                new=shlex.quote(NEW_RECOVERY.decode()),
                cases="\n".join(f"case_ {name} {shlex.quote(text)}" for name, text, _ in DIRECT))

# Passes on the old record or the new one.  Also fails when what the script
# or an earlier CHECK left in /tmp or /root is still there, or when its own
# write to the flash was kept.
CHECK = GuestScript(r"""
[ ! -e /tmp/script-mark ] && [ ! -e /root/script-mark ] || exit 3
[ ! -e /tmp/check-mark ] && [ ! -e check-mark ] || exit 4
: >/tmp/check-mark
: >check-mark
case ${CUT%-torn} in
'' | *[!0-9]*) exit 5 ;;
esac
now=$(miscctl) || exit 2
printf '%s\n' "$now"
miscctl -w -2 CHECKED || exit 6
[ "$now" = @@old ] || [ "$now" = @@new ] || exit 1
""").substitute(old=shlex.quote(printed(OLD_RECORD).decode().rstrip("\n")),
                new=shlex.quote(printed(NEW_RECORD).decode().rstrip("\n")))


def swept(pages):
    """(name, k, torn) of each cut state of a write of pages pages, in the
    sweep's order, as the sweep's states give them."""
    return [(model.name(*c), c.k, c.kind == "torn") for c in model.cuts(pages)]


def expected(state):
    """(status, output) of CHECK at a cut state."""
    rec = model.cut(OLD_MISC, NEW_MISC, state)[RECORD_AT:RECORD_AT + RECORD_SIZE]
    return (0 if rec in (OLD_RECORD, NEW_RECORD) else 1), printed(rec)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Folder.of_class(cls, "power-cut-")
        table, script, check = cls.dir.files(("mtd", TABLE), ("update.sh", SCRIPT), ("check.sh", CHECK))
        cls.flash = cls.dir.write("flash.img", SCRATCH + OLD_MISC, size=FLASH_SIZE)
        cls.result, out, cls.err = captured(table, lambda s: s.sweep(cls.flash, script, check))
        cls.status, cls.states = cls.result.status, cls.result.states
        cls.out = out.decode(errors="replace").replace("\r", "")
        cls.limit = int(re.search(r"^@limit (\d+)$", cls.out, re.M).group(1))

    def test_direct_cases(self):
        got = dict(re.findall(r"^@case (\S+) (\S+)$", self.out, re.M))
        for case, _, data in DIRECT:
            with self.subTest(case):
                self.assertEqual(got.get(case), sha(data), self.out[:3000])

    def test_states(self):
        self.assertEqual(self.status, 0, self.err)
        self.assertEqual([(s.name, s.k, s.torn) for s in self.states], swept(MISC_PAGES))
        for s in self.states:
            with self.subTest(s.name):
                self.assertEqual((s.status, s.output), expected(s.name))

    def test_failures_inside_the_record_pages(self):
        # The record is bytes 0 to 1087 of pages 32 to 34: a cut inside it
        # leaves neither record; a cut after its last 64 bytes (page 34's
        # first half) leaves the new one.
        failing = [state for state in model.names(MISC_PAGES) if expected(state)[0]]
        self.assertEqual(failing, ["32-torn", "33", "33-torn", "34"])
        line, status = device.verdict(self.result)
        self.assertEqual(status, 1)
        self.assertRegex(line, r"^the check failed at 4 of 193 cut states: 32-torn to 34 \(193 states checked")

    def test_runs_printed(self):
        printed_runs = io.BytesIO()
        device.print_runs(self.states, printed_runs)
        out = printed_runs.getvalue().decode()
        runs = re.findall(r"^states (.*): status (\d+)$", out, re.M)
        self.assertEqual(runs, [("0-32", "0"), ("32-torn", "1"), ("33", "1"), ("33-torn", "1"), ("34", "1"),
                                ("34-torn to 96", "0")], out)
        first = "states 0-32: status 0\n    command=\n    status=OKAY\n    recovery=recovery\n    --show_text\n"
        self.assertTrue(out.startswith(first), out[:500])
        # Longer outputs: their first and last 3 lines.
        last = ("states 34-torn to 96: status 0\n    command=boot-recovery\n    status=OKAY\n    recovery=recovery\n"
                "    ...\n    --locale=en_US-27-------------\n    --locale=en_US-28-------------\n"
                "    --locale=en_US-29-------------\n")
        self.assertTrue(out.endswith(last), out[-500:])

    def test_flash_as_the_script_left_it(self):
        # The driver says its log holds the 17 MiB write.
        self.assertGreaterEqual(self.limit, BIG_PAGES)
        overflow = BIG_PAGES * PAGE
        with open(self.flash, "rb") as f:
            after = f.read(2 * ERASE + overflow + ERASE)
        # The cut state's write at pages 32 to 63 of mtd0 was dropped.
        self.assertEqual(after[:ERASE], B + SCRATCH[CHUNK:])
        self.assertEqual(after[ERASE:2 * ERASE], NEW_MISC)
        # The 17 MiB write reached the disk.
        self.assertTrue(after[2 * ERASE:] == b"y\n" * (overflow // 2) + bytes(ERASE), "not the 17 MiB write")


@unittest.skipIf(UNPREPARED, UNPREPARED)
class KeepOne(unittest.TestCase):
    def test_torn_cut_kept_in_a_copy(self):
        with Folder("power-cut-") as d:
            mtd, flash, script, check = d.files(("mtd", TABLE), ("flash.img", SCRATCH + OLD_MISC),
                                                ("update.sh", 'miscctl -w -1 boot-recovery -3 "recovery $1"\n'),
                                                ("check.sh", 'echo "cut=$CUT"\nmiscctl -w -2 CHECKED\nexit 7\n'))
            work = d.folder("work")
            run = device.Run(script, ["--wipe_data"], check, keep="32-torn")
            status, out, err = captured(mtd, lambda s: s.keep(flash, run, work))
            self.assertEqual(status, 7, err + out)
            self.assertIn(b"cut=32-torn\n", out.replace(b"\r", b""))
            self.assertIn(f"device: the flash after cut point 32-torn is kept in {flash}.cut-32-torn; {flash} is as "
                          "it was\n".encode(), err)
            with open(flash, "rb") as f:
                self.assertEqual(f.read(), SCRATCH + OLD_MISC, "FLASH was changed")
            with open(flash + ".cut-32-torn", "rb") as f:
                copy = f.read()
            # Page 32's first half new: the command and the status (which the
            # check's own write changed in the copy) and the text's start.
            misc = copy[ERASE:]
            self.assertEqual(misc[:RECORD_AT], OLD_MISC[:RECORD_AT])
            self.assertEqual(misc[RECORD_AT:RECORD_AT + 64], record(b"boot-recovery", b"CHECKED")[:64])
            # The script's argument reached it.
            self.assertEqual(misc[RECORD_AT + 64:RECORD_AT + TORN], b"recovery --wipe_data".ljust(TORN - 64, b"\0"))
            self.assertEqual(misc[RECORD_AT + TORN:], OLD_MISC[RECORD_AT + TORN:])
            self.assertEqual(copy[:ERASE], SCRATCH)


# One page written at page 1 of mtd0, and a CHECK that prints how many of
# its bytes are not zero.
PAGE_SCRIPT = "yes n | tr -d '\\n' | head -c 512 | zq_flash -w -s 1 -f /dev/mtd0\n"
PAGE_CHECK = "n=$(zq_flash -r 1 -s 1 -f /dev/mtd0 | tr -d '\\0' | wc -c)\necho $((n))\n"
# The words that name PAGE_SCRIPT's cut states by the write they cut.
PAGE_WRITE = "zq_flash -w -s 1 -f /dev/mtd0 (scratch page 1)"
PAGE_RUNS = (f"states 0, before {PAGE_WRITE}: status 0\n", f"states 0-torn, during {PAGE_WRITE}: status {{}}\n",
             "states 1, after the last write: status 0\n")


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Printed(unittest.TestCase):
    """A sweep as scripts/device.sh prints it: one page written, whose torn
    state CHECK calls unsound (half the page new); the options' short forms
    and their long ones give the same sweep."""

    def test_sweep_printed(self):
        for spelling in ("short", "long"):
            with self.subTest(spelling):
                self.sweep_printed(spelling == "long")

    def sweep_printed(self, long):
        with Folder("power-cut-") as d:
            mtd, script, check = d.files(("mtd", mtd_table((0, ERASE, "scratch"))), ("page.sh", PAGE_SCRIPT),
                                         ("check.sh", PAGE_CHECK + "[ $((n)) != 256 ]\n"))
            report = d.path("report")
            options = ["--table", mtd, f"--check={check}", "--output", report] if long else [
                "-t", mtd, "-c", check, "-o", report]
            r = run_device(*options, script)
            err = r.stderr.decode(errors="replace")
            self.assertEqual(r.returncode, 1, err)
            before, during, after = PAGE_RUNS
            self.assertEqual(r.stdout.replace(b"\r", b"").decode(),
                             f"{before}    0\n{during.format(1)}    256\n{after}    512\n")
            self.assertEqual(err.splitlines()[:2], ["device: booting; running page.sh on the device",
                                                    "device: checking 3 cut states of 1 page"])
            self.assertRegex(err.splitlines()[-1], r"^device: the check failed at 1 of 3 cut states: 0-torn "
                             r"\(3 states checked in \d+\.\d s: 3 ran, \d+\.\d{3} s a run\)$")
            with open(report) as f:
                got = [line.split("\t") for line in f.read().splitlines()]
            # Five fields a state, then the writer of its cut: the pid, the
            # command, the partition, its name and the page in it.
            lines = (("0", "whole", 0, b"0\n", "0"), ("0", "torn", 1, b"256\n", "0-torn"),
                     ("1", "whole", 0, b"512\n", "1"))
            self.assertEqual([g[:5] for g in got], [[k, kind, str(status), sha(out), by]
                                                    for k, kind, status, out, by in lines])
            write = ["zq_flash -w -s 1 -f /dev/mtd0", "mtd0", "scratch", "1"]
            self.assertEqual([g[6:] for g in got], [write, write, ["-"] * 4])
            self.assertTrue(got[0][5].isdigit() and got[0][5] == got[1][5] and got[2][5] == "-", got)


# The mixed sweep: a restore of two chunks and a page onto mtd0 ("image"),
# then the record's rewrite on mtd1.  CHECK reads the record and the last
# page restored, READ_PAGE (zq_flash dumps its chunk, of which the restore
# writes that page alone).  States that CHECK cannot tell apart come both
# ways: the restore's other pages are never read (pages not read), and
# READ_PAGE's new content shares its first half with the old one, so that
# its torn state leaves the flash as before its write (equal flash).
MIX_TABLE = mtd_table((0, ERASE, "image"), (1, ERASE, "misc"))
RESTORE_PAGES = 2 * CHUNK // PAGE + 1
READ_PAGE = RESTORE_PAGES - 1
NEW_IMAGE = b"abcdefg\n" * (RESTORE_PAGES * PAGE // 8)  # what yes abcdefg prints
OLD_IMAGE = bytearray(pattern(ERASE, variant=9))
OLD_IMAGE[READ_PAGE * PAGE:READ_PAGE * PAGE + TORN] = NEW_IMAGE[READ_PAGE * PAGE:READ_PAGE * PAGE + TORN]
OLD_IMAGE = bytes(OLD_IMAGE)
MIX_SCRIPT = GuestScript("""yes abcdefg | head -c @@size | zq_flash -w -f /dev/mtd0
miscctl -w -1 boot-recovery -3 @@new
""").substitute(size=RESTORE_PAGES * PAGE, new=shlex.quote(NEW_RECOVERY.decode()))
# 0: the old record, or the new one over the restored image; 1: neither
# record; 3: the new one over the old image.
MIX_CHECK = GuestScript("""now=$(miscctl) || exit 2
printf '%s\\n' "$now"
page=$(zq_flash -r 1 -s @@page -f /dev/mtd0 | head -c @@size | sha256sum)
echo "$page"
[ "$now" = @@old ] && exit 0
[ "$now" = @@new ] || exit 1
[ "$page" = @@restored ] || exit 3
""").substitute(page=READ_PAGE, size=PAGE, old=shlex.quote(printed(OLD_RECORD).decode().rstrip("\n")),
                new=shlex.quote(printed(NEW_RECORD).decode().rstrip("\n")),
                restored=shlex.quote(sha(NEW_IMAGE[READ_PAGE * PAGE:(READ_PAGE + 1) * PAGE]) + "  -"))
# The pages written, in order, before and after: the image's first
# RESTORE_PAGES, then the misc partition's 96.
MIX_OLD = OLD_IMAGE[:RESTORE_PAGES * PAGE] + OLD_MISC[:MISC_PAGES * PAGE]
MIX_NEW = NEW_IMAGE + NEW_MISC[:MISC_PAGES * PAGE]
MIX_N = RESTORE_PAGES + MISC_PAGES


def mix_flash(state):
    """The whole flash at a cut state of the mixed script."""
    written = model.cut(MIX_OLD, MIX_NEW, state)
    return (written[:RESTORE_PAGES * PAGE] + OLD_IMAGE[RESTORE_PAGES * PAGE:] + written[RESTORE_PAGES * PAGE:]
            + OLD_MISC[MISC_PAGES * PAGE:])


def mix_read(flash):
    """The pages CHECK reads: page READ_PAGE of the image, and the misc
    region that miscctl reads."""
    return flash[READ_PAGE * PAGE:(READ_PAGE + 1) * PAGE] + flash[ERASE:ERASE + MISC_PAGES * PAGE]


def mix_expected(state):
    """(status, output) of MIX_CHECK at a cut state."""
    flash = mix_flash(state)
    rec = flash[ERASE + RECORD_AT:ERASE + RECORD_AT + RECORD_SIZE]
    page = flash[READ_PAGE * PAGE:(READ_PAGE + 1) * PAGE]
    now = printed(rec)
    if now in (printed(OLD_RECORD), printed(NEW_RECORD)):
        status = 0 if now == printed(OLD_RECORD) or page == NEW_IMAGE[:PAGE] else 3
    else:
        status = 1
    return status, printed(rec) + sha(page).encode() + b"  -\n"


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Reduced(unittest.TestCase):
    """The mixed script swept twice, with the rules and with -a, and two
    of the reduced sweep's settled states kept with -k."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Folder.of_class(cls, "power-cut-")
        cls.table, cls.script, cls.check = cls.dir.files(("mtd", MIX_TABLE), ("update.sh", MIX_SCRIPT),
                                                         ("check.sh", MIX_CHECK))
        cls.swept = {}
        for every in (False, True):
            flash = cls.fresh_flash(f"flash-{every}.img")
            cuts = device.Cuts(every=every)
            result, _, err = captured(cls.table, lambda s: s.sweep(flash, cls.script, cls.check, cuts=cuts))
            cls.swept[every] = (result.status, result.states, result.seconds, err)

    @classmethod
    def fresh_flash(cls, name):
        return cls.dir.write(name, OLD_IMAGE + OLD_MISC)

    def states(self, every):
        status, states, _, err = self.swept[every]
        self.assertEqual(status, 0, err)
        return states

    def test_both_sweeps_as_the_model(self):
        for every in (False, True):
            states = self.states(every)
            with self.subTest(every=every):
                self.assertEqual([(s.name, s.k, s.torn) for s in states], swept(MIX_N))
                for s in states:
                    self.assertEqual((s.name, s.status, s.output), (s.name, *mix_expected(s.name)))

    def test_reduced_equals_every_state_run(self):
        reduced, every = self.states(False), self.states(True)
        self.assertEqual([(s.name, s.status, s.output) for s in reduced],
                         [(s.name, s.status, s.output) for s in every])
        self.assertTrue(all(s.rule == device.RULES[0] and s.by == s.name for s in every))
        # Every rule of one cut settles some state (families meet at two).
        rules = {rule: [s for s in reduced if s.rule == rule] for rule in device.RULES[:3]}
        for rule, settled in rules.items():
            with self.subTest(rule):
                self.assertTrue(settled, f"no state {rule}")
        for s in reduced:
            by = next(r for r in reduced if r.name == s.by)
            self.assertEqual(by.rule, device.RULES[0], s)
            # A state takes the result of a run at a state whose read
            # pages it shows: the rules' premise, in the model.
            self.assertEqual(mix_read(mix_flash(s.name)), mix_read(mix_flash(by.name)), s)

    def test_settled_states_kept(self):
        states = self.states(False)
        pages = next(s for s in states if s.rule == device.RULES[1] and s.k > 0 and s.by == "0")
        flash = next(s for s in states if s.rule == device.RULES[2])
        for s in (pages, flash):
            with self.subTest(s.rule), Folder("power-cut-", dir=self.dir.name) as work:
                d = work.name
                start = self.fresh_flash(work.path("start.img"))
                run = device.Run(self.script, check=self.check, keep=s.name)
                status, out, err = captured(self.table, lambda session: session.keep(start, run, d))
                self.assertEqual(status, s.status, err)
                self.assertTrue(out.replace(b"\r", b"").endswith(s.output), out)
                with open(f"{start}.cut-{s.name}", "rb") as f:
                    kept = f.read()
                by = next(r for r in states if r.name == s.by)
                self.assertTrue(kept == mix_flash(s.name), f"the copy is not the flash at {s.name}")
                self.assertTrue(mix_read(kept) == mix_read(mix_flash(by.name)),
                                f"{s.name}: the pages CHECK reads are not as at {by.name}")
        # Pages not read: the flash differs from the run's in pages CHECK
        # did not read there.  Equal flash: all of it is the run's.
        self.assertNotEqual(mix_flash(pages.name), mix_flash("0"))
        by = next(r for r in states if r.name == flash.by)
        self.assertEqual(flash.status, by.status)


# A sweep whose own recording is more than 16 MiB: 17 MiB of "y" lines onto
# mtd0, with a CHECK that prints the sum of its page LAST_READ.
BIG_TABLE = mtd_table((0, BIG_PAGES * PAGE, "big"))
LAST_READ = BIG_PAGES - 2
BIG_CHECK = GuestScript("zq_flash -r 1 -s @@page -f /dev/mtd0 | head -c @@size | sha256sum\n").substitute(
    page=LAST_READ, size=PAGE)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Big(unittest.TestCase):
    def test_sweep_of_17_mib(self):
        with Folder("power-cut-") as d:
            table, script, check = d.files(("mtd", BIG_TABLE), ("big.sh", GuestScript(
                "yes | head -c @@size | zq_flash -w -f /dev/mtd0\n").substitute(size=BIG_PAGES * PAGE)),
                ("check.sh", BIG_CHECK))
            flash = d.write("flash.img", b"", size=BIG_PAGES * PAGE)
            result, _, err = captured(table, lambda s: s.sweep(flash, script, check))
            status, states = result.status, result.states
            self.assertEqual(status, 0, err)
            self.assertEqual(len(states), 2 * BIG_PAGES + 1)
            old, new = bytes(PAGE), b"y\n" * (PAGE // 2)
            for s in states:
                page = model.cut(old, new, s.name, at=LAST_READ)
                if (s.status, s.output) != (0, f"{sha(page)}  -\n".encode()):
                    self.fail(f"state {s.name}: {s.status} {s.output!r}")


# The flash models, swept: SCRIPT writes W_PAGES pages at page W_AT of mtd0,
# two erase blocks of BLOCK_PAGES pages, across their boundary.  CHECK
# prints the sum of the whole partition, or, when a page cannot be read, one
# line a page from 0: the sum of the page, or "unreadable" when a dump from
# it fails (zq_flash dumps a chunk of 32 pages, here up to the partition's
# end).
BLOCK_PAGES = 8
MODEL_TABLE = mtd_table((0, 2 * BLOCK_PAGES * PAGE, "data"), erase=BLOCK_PAGES * PAGE)
MODEL_PAGES = 2 * BLOCK_PAGES
W_AT, W_PAGES = 7, 3
MODEL_OLD = pattern(MODEL_PAGES * PAGE, variant=5)
MODEL_NEW = b"abcdefg\n" * (W_PAGES * PAGE // 8)  # what yes abcdefg prints
MODEL_SCRIPT = GuestScript("yes abcdefg | head -c @@size | zq_flash -w -s @@at -f /dev/mtd0\n").substitute(
    size=W_PAGES * PAGE, at=W_AT)
MODEL_CHECK = GuestScript("""if zq_flash -r @@n -f /dev/mtd0 >/tmp/all 2>/dev/null; then
    echo "all $(head -c @@size /tmp/all | sha256sum | cut -c1-16)"
    exit
fi
p=0
while [ $p -lt @@n ]; do
    if zq_flash -r 1 -s $p -f /dev/mtd0 >/tmp/p 2>/dev/null; then
        echo "$p $(head -c 512 /tmp/p | sha256sum | cut -c1-16)"
    else
        echo "$p unreadable"
    fi
    p=$((p + 1))
done
""").substitute(n=MODEL_PAGES, size=MODEL_PAGES * PAGE)
UNREADABLE = None  # a page that every read of it fails


def model_entries(erase_blocks):
    """The record's entries: a page an entry, or as erase-blocks records."""
    return model.log(MODEL_OLD, [(W_AT, MODEL_NEW)], BLOCK_PAGES if erase_blocks else 0)


def model_pages(entries, state):
    """The partition's pages at a state, UNREADABLE for an unreadable one."""
    data, bad = model.shown(MODEL_OLD, entries, state)
    return [UNREADABLE if p in bad else model.page_of(data, p) for p in range(MODEL_PAGES)]


def model_output(pages):
    if UNREADABLE not in pages:
        return f"all {sha(b''.join(pages))[:16]}\n".encode()
    return "".join(f"{p} unreadable\n" if UNREADABLE in pages[p:] else f"{p} {sha(c)[:16]}\n"
                   for p, c in enumerate(pages)).encode()


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Models(unittest.TestCase):
    """Each flash model swept, with the rules: every state's flash as CHECK
    reads it is the model's.  The driver's four models in one sweep, then
    the erase-block recording with them."""

    def test_states_as_the_model(self):
        for models, erase_blocks in (("half,prefix,erased,unreadable", False),
                                     ("erase-blocks,half,prefix,erased,unreadable", True), ("erase-blocks", True)):
            with self.subTest(models), Folder("power-cut-") as d:
                table, flash, script, check = d.files(("mtd", MODEL_TABLE), ("flash.img", MODEL_OLD),
                                                      ("w.sh", MODEL_SCRIPT), ("check.sh", MODEL_CHECK))
                cuts = device.Cuts(models=tuple(models.split(",")))
                result, _, err = captured(table, lambda s: s.sweep(flash, script, check, cuts=cuts))
                status, states = result.status, result.states
                self.assertEqual(status, 0, err)
                entries = model_entries(erase_blocks)
                self.assertEqual([s.name for s in states], model.names(len(entries), models.split(",")))
                for s in states:
                    want = model_output(model_pages(entries, model.name(s.k, s.kind)))
                    if (s.status, s.output) != (0, want):
                        self.fail(f"{models}: state {s.name} ({s.rule}): {s.status} {s.output!r}, not {want!r}")


# Two cuts: SCRIPT rewrites the record (NEW_RECORD over OLD_RECORD, across
# pages 32 to 34), BOOT sets its status with miscctl -w -2 RECOVERED, and
# CHECK calls the device sound when the record is the old or the new one
# with that status.
RECOVERED = b"RECOVERED"
BOOT = "miscctl -w -2 RECOVERED\n"
SOUND = [record(b"", RECOVERED, OLD_RECOVERY), record(b"boot-recovery", RECOVERED, NEW_RECOVERY)]
TWO_CHECK = GuestScript("""now=$(miscctl) || exit 2
printf '%s\\n' "$now"
[ "$now" = @@old ] || [ "$now" = @@new ] || exit 1
""").substitute(old=shlex.quote(printed(SOUND[0]).decode().rstrip("\n")),
                new=shlex.quote(printed(SOUND[1]).decode().rstrip("\n")))
STATUS_AT = RECORD_AT + 32  # the status field, 32 bytes


def recovered(misc):
    """The misc region after miscctl -w -2 RECOVERED on it."""
    out = bytearray(misc)
    out[STATUS_AT:STATUS_AT + 32] = RECOVERED.ljust(32, b"\0")
    return bytes(out)


def two_expected(name):
    """(status, output) at state S/J: SCRIPT cut at S, BOOT's run there cut
    at J, then BOOT again to its end, then CHECK."""
    s, j = model.split(name)
    first = model.cut(OLD_MISC[:MISC_PAGES * PAGE], NEW_MISC[:MISC_PAGES * PAGE], s)
    second = model.cut(first, recovered(first), j)
    rec = recovered(second)[RECORD_AT:RECORD_AT + RECORD_SIZE]
    return (0 if rec in SOUND else 1), printed(rec)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class TwoCuts(unittest.TestCase):
    """The record's rewrite with BOOT, -n 2: every state of both cuts, and
    the failing ones, as the model's."""

    @staticmethod
    def files(d, flash_name):
        """In d (a Folder): the table, a flash with the old record, SCRIPT,
        BOOT and CHECK; their paths."""
        return d.files(("mtd", mtd_table((0, ERASE, "misc"))), (flash_name, OLD_MISC),
                       ("u.sh", f"miscctl -w -1 boot-recovery -3 {shlex.quote(NEW_RECOVERY.decode())}\n"),
                       ("boot.sh", BOOT), ("check.sh", TWO_CHECK))

    def test_depth_two_as_the_model(self):
        with Folder("power-cut-") as d:
            table, flash, script, boot, check = self.files(d, "flash.img")
            cuts = device.Cuts(boot=boot, depth=2)
            result, _, err = captured(table, lambda s: s.sweep(flash, script, check, cuts=cuts))
            status, states = result.status, result.states
            self.assertEqual(status, 0, err)
            first = model.names(MISC_PAGES)
            self.assertEqual([s.name for s in states], model.two_levels(first, first))
            failing = [s.name for s in states if s.status]
            self.assertEqual(failing, [s.name for s in states if two_expected(s.name)[0]])
            self.assertTrue(failing)
            for s in states:
                if (s.status, s.output) != two_expected(s.name):
                    self.fail(f"state {s.name} ({s.rule}, by {s.by}): {s.status} {s.output!r}")

    def test_two_cut_state_kept(self):
        """-k S/J keeps the flash as the second cut left it, before BOOT runs
        again; then BOOT and CHECK run on the copy as in the sweep."""
        with Folder("power-cut-") as folder:
            d = folder.name
            table, flash, script, boot, check = self.files(folder, "start.img")
            state = "33/32-torn"
            run = device.Run(script, check=check, keep=state, cuts=device.Cuts(boot=boot))
            status, out, err = captured(table, lambda s: s.keep(flash, run, d))
            self.assertEqual(status, two_expected(state)[0], err)
            self.assertTrue(out.replace(b"\r", b"").endswith(two_expected(state)[1]), out)
            with open(f"{flash}.cut-33_32-torn", "rb") as f:
                kept = f.read()
            first = model.cut(OLD_MISC[:MISC_PAGES * PAGE], NEW_MISC[:MISC_PAGES * PAGE], "33")
            # The copy: the second cut's state, then BOOT's and CHECK's own
            # writes (BOOT sets the status again).
            self.assertEqual(kept[:MISC_PAGES * PAGE], recovered(model.cut(first, recovered(first), "32-torn")))
            self.assertEqual(kept[MISC_PAGES * PAGE:], OLD_MISC[MISC_PAGES * PAGE:])


# A CHECK (or BOOT) that hangs at the torn state of a one-page write: with
# -T, 124 there, and the sweep goes on.
HANG = "n=$(zq_flash -r 1 -s 1 -f /dev/mtd0 | tr -d '\\0' | wc -c)\n[ $((n)) != 256 ] || while :; do :; done\n"


@unittest.skipIf(UNPREPARED, UNPREPARED)
class TimeLimit(unittest.TestCase):
    def test_hang_gets_124_and_the_sweep_goes_on(self):
        with Folder("power-cut-") as d:
            mtd, script, check, hang = d.files(("mtd", mtd_table((0, ERASE, "scratch"))), ("page.sh", PAGE_SCRIPT),
                                               ("check.sh", PAGE_CHECK), ("hang.sh", HANG))
            for what, args in (("check", ["-c", hang]), ("boot", ["-b", hang, "-c", check])):
                with self.subTest(what):
                    r = run_device("-t", mtd, "-T", "2", *args, script)
                    err = r.stderr.decode(errors="replace")
                    self.assertEqual(r.returncode, 1, err)
                    out = r.stdout.replace(b"\r", b"").decode()
                    before, during, after = PAGE_RUNS
                    self.assertTrue(out.startswith(before), out)
                    self.assertIn(during.format(124), out)
                    self.assertTrue(out.endswith(after + ("    512\n" if what == "boot" else "")), out)
                    self.assertRegex(err.splitlines()[-1], r"failed at 1 of 3 cut states: 0-torn ")


# The edges of the rule of pages not read.  The demo's own rewrite of the
# recovery text, under -m half,prefix: all it changes lies in the first 256
# bytes of page 32 (the command, and the text from byte 64 on), so that
# 32-torn shows the new page whole, and 32-prefix64 the new command over
# the old text, which only the page as it was before the entry tells.
WIPE_MISC = misc_image(record(b"boot-recovery", b"OKAY", b"recovery\n--wipe_data"))
WIPE_SCRIPT = f"miscctl -w -1 boot-recovery -3 {shlex.quote('recovery' + chr(10) + '--wipe_data')}\n"
# A CHECK that writes 16 bytes at the start of pages 3 and 5 of mtd0
# through the kernel's byte-counted MTD device, which leaves the rest of
# each page as the state has it, and then reads page 5 back through the
# page device; SCRIPT writes pages 3 to 5.
EDGE_TABLE = mtd_table((0, ERASE, "data"))
EDGE_OLD = pattern(ERASE, variant=13)
EDGE_AT, EDGE_PAGES = 3, 3
EDGE_SCRIPT = GuestScript("yes abcdefg | head -c @@size | zq_flash -w -s @@at -f /dev/mtd0\n").substitute(
    size=EDGE_PAGES * PAGE, at=EDGE_AT)
EDGE_NEW = b"abcdefg\n" * (EDGE_PAGES * PAGE // 8)
EDGE_BYTES = b"0123456789abcdef"
EDGE_READ = 5
EDGE_CHECK = GuestScript("""[ -e /dev/kernel-mtd0 ] || mknod /dev/kernel-mtd0 c 90 0
for p in 3 @@read; do
    printf @@bytes | dd of=/dev/kernel-mtd0 bs=16 seek=$((p * 32)) conv=notrunc 2>/dev/null
    echo "write $p $?"
done
if zq_flash -r 1 -s @@read -f /dev/mtd0 >/tmp/p 2>/dev/null; then
    echo "read @@read $(head -c 512 /tmp/p | sha256sum | cut -c1-16)"
else
    echo "read @@read unreadable"
fi
""").substitute(bytes=EDGE_BYTES.decode(), read=EDGE_READ)


def wipe_expected(state):
    """(status, output) of miscctl at a state of the demo's rewrite."""
    rec = model.cut(OLD_MISC[:MISC_PAGES * PAGE], WIPE_MISC[:MISC_PAGES * PAGE], state)[
        RECORD_AT:RECORD_AT + RECORD_SIZE]
    return 0, printed(rec)


def edge_expected(entries, state):
    """(status, output) of EDGE_CHECK at a state: a write into an
    unreadable page fails, and page 5 reads as the 16 bytes over the rest
    of it as the state shows it."""
    data, bad = model.shown(EDGE_OLD, entries, state)
    out = "".join(f"write {p} {int(p in bad)}\n" for p in (3, EDGE_READ))
    page = EDGE_BYTES + model.page_of(data, EDGE_READ)[len(EDGE_BYTES):]
    out += f"read {EDGE_READ} {'unreadable' if EDGE_READ in bad else sha(page)[:16]}\n"
    return 0, out.encode()


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Edges(unittest.TestCase):
    """Sweeps whose states the rules settle only when the sweep's
    next_change mixes a torn state's page with the page as it was before
    its entry, and when a write of part of a page counts the rest of the
    page as read: every state as the model's."""

    def sweep(self, table, flash, script, check, models):
        with Folder("power-cut-") as d:
            paths = d.files(("mtd", table), ("flash.img", flash), ("s.sh", script), ("check.sh", check))
            cuts = device.Cuts(models=models)
            result, _, err = captured(paths[0], lambda s: s.sweep(paths[1], paths[2], paths[3], cuts=cuts))
            self.assertEqual(result.status, 0, err)
            return result.states

    def assert_as_model(self, states, names, expected):
        self.assertEqual([s.name for s in states], names)
        for s in states:
            if (s.status, s.output) != expected(s.name):
                self.fail(f"state {s.name} ({s.rule}, by {s.by}): {s.status} {s.output!r}, "
                          f"not {expected(s.name)!r}")

    def test_prefix_of_a_change_in_the_first_half(self):
        models = ("half", "prefix")
        states = self.sweep(mtd_table((0, ERASE, "misc")), OLD_MISC, WIPE_SCRIPT, "miscctl\n", models)
        self.assert_as_model(states, model.names(MISC_PAGES, models), wipe_expected)
        # The case's premise: 32-torn is the new record, 32-prefix64 neither.
        self.assertEqual(wipe_expected("32-torn"), wipe_expected(str(MISC_PAGES)))
        self.assertNotIn(wipe_expected("32-prefix64"), (wipe_expected("0"), wipe_expected("32-torn")))

    def test_rest_of_a_page_written_in_part(self):
        models = ("half", "unreadable")
        states = self.sweep(EDGE_TABLE, EDGE_OLD, EDGE_SCRIPT, EDGE_CHECK, models)
        entries = model.log(EDGE_OLD, [(EDGE_AT, EDGE_NEW)])
        self.assert_as_model(states, model.names(len(entries), models), lambda s: edge_expected(entries, s))
        self.assertNotEqual(edge_expected(entries, "0-unreadable"), edge_expected(entries, "0"))


# A resumable update, judged with a BOOT that resumes it: SCRIPT asks for
# recovery, restores an image of a chunk into mtd0 and clears the request;
# BOOT, finding the request, restores the image again and clears it; CHECK
# wants no request left and the image whole, old or new.  Where the request
# is pending, the judged run reads the record (BOOT's miscctl) and then only
# pages it wrote whole itself (CHECK's miscctl and dump), so that SCRIPT's
# restore changes no page it read.
RESUME_TABLE = mtd_table((0, ERASE, "image"), (1, ERASE, "misc"))
RESUME_OLD_IMAGE = pattern(ERASE, variant=17)
RESUME_IMAGE = b"abcdefg\n" * (CHUNK // 8)  # what yes abcdefg prints
RESUME_TEXT = b"recovery\n--update_package=/cache/update.zip"
RESUME_SCRIPT = GuestScript("""miscctl -w -1 boot-recovery -3 @@text
yes abcdefg | head -c @@size | zq_flash -w -f /dev/mtd0
miscctl -w -1 ''
""").substitute(text=shlex.quote(RESUME_TEXT.decode()), size=CHUNK)
RESUME_BOOT = GuestScript("""case $(miscctl) in
command=boot-recovery*) yes abcdefg | head -c @@size | zq_flash -w -f /dev/mtd0 && miscctl -w -1 '' ;;
esac
""").substitute(size=CHUNK)
RESUME_CHECK = GuestScript("""now=$(miscctl) || exit 2
printf '%s\\n' "$now"
image=$(zq_flash -r @@pages -f /dev/mtd0 | sha256sum)
echo "$image"
case $now in command=boot-recovery*) exit 1 ;; esac
[ "$image" = @@old ] || [ "$image" = @@new ] || exit 3
""").substitute(pages=CHUNK // PAGE, old=shlex.quote(sha(RESUME_OLD_IMAGE[:CHUNK]) + "  -"),
                new=shlex.quote(sha(RESUME_IMAGE) + "  -"))
RESUME_MISC_AT = ERASE // PAGE  # misc's first page on the flash


def resume_entries():
    """SCRIPT's entries over the flash: the request, the image, the
    request cleared."""
    asked = misc_image(record(b"boot-recovery", b"OKAY", RESUME_TEXT))
    cleared = misc_image(record(b"", b"OKAY", RESUME_TEXT))
    return model.log(RESUME_OLD_IMAGE + OLD_MISC, [(RESUME_MISC_AT, asked[:MISC_PAGES * PAGE]),
                                                   (0, RESUME_IMAGE), (RESUME_MISC_AT, cleared[:MISC_PAGES * PAGE])])


RESUME_ENTRIES = resume_entries()


def resume_expected(state):
    """(status, output) of BOOT and CHECK at a state of SCRIPT."""
    flash = bytearray(model.shown(RESUME_OLD_IMAGE + OLD_MISC, RESUME_ENTRIES, state).data)
    at = ERASE + RECORD_AT
    if flash[at:at + 32].split(b"\0")[0] == b"boot-recovery":
        flash[:CHUNK] = RESUME_IMAGE
        flash[at:at + 32] = bytes(32)
    rec, image = flash[at:at + RECORD_SIZE], flash[:CHUNK]
    status = 0 if image in (RESUME_OLD_IMAGE[:CHUNK], RESUME_IMAGE) else 3
    return status, printed(rec) + sha(image).encode() + b"  -\n"


@unittest.skipIf(UNPREPARED, UNPREPARED)
class OwnWrites(unittest.TestCase):
    """The resumable update swept with the rules and with -a: both as the
    model at every state, and SCRIPT's restore, where the request is
    pending, settled by a run before it, whose reads of the pages it wrote
    itself do not count."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Folder.of_class(cls, "power-cut-")
        table, script, boot, check = cls.dir.files(("mtd", RESUME_TABLE), ("update.sh", RESUME_SCRIPT),
                                                   ("boot.sh", RESUME_BOOT), ("check.sh", RESUME_CHECK))
        cls.swept = {}
        for every in (False, True):
            flash = cls.dir.write(f"flash-{every}.img", RESUME_OLD_IMAGE + OLD_MISC)
            cuts = device.Cuts(boot=boot, every=every)
            cls.swept[every], _, cls.err = captured(table, lambda s: s.sweep(flash, script, check, cuts=cuts))

    def states(self, every):
        result = self.swept[every]
        self.assertEqual(result.status, 0, self.err)
        return result.states

    def test_both_sweeps_as_the_model(self):
        names = model.names(len(RESUME_ENTRIES))
        for every in (False, True):
            with self.subTest(every=every):
                states = self.states(every)
                self.assertEqual([s.name for s in states], names)
                for s in states:
                    if (s.status, s.output) != resume_expected(s.name):
                        self.fail(f"state {s.name} ({s.rule}, by {s.by}): {s.status} {s.output!r}")
        self.assertEqual([(s.name, s.status, s.output) for s in self.states(False)],
                         [(s.name, s.status, s.output) for s in self.states(True)])

    def test_restore_settled_by_pages_not_read(self):
        reduced = self.states(False)
        restore = [s for s in reduced if MISC_PAGES <= s.k < MISC_PAGES + CHUNK // PAGE]
        self.assertEqual(len(restore), 2 * CHUNK // PAGE)
        # The request is pending there, and the judged run's result is
        # that of the last run before the restore.
        self.assertTrue(all(s.rule == device.RULES[1] for s in restore), [(s.name, s.rule) for s in restore])
        self.assertEqual({s.by for s in restore}, {restore[0].by})
        self.assertLess(model.parse(restore[0].by).k, MISC_PAGES)


# A resumable update two cuts deep, on pages of their own: SCRIPT asks for
# recovery (a page of "request"), restores an image of IMAGE_PAGES pages
# into mtd0 and clears the request (a page of "cleared"); BOOT resumes it
# when the request is pending, and one BOOT clears the request before it
# writes the image (too early).  CHECK wants no request and the image old
# or new.  Where the request is pending, the states of SCRIPT's restore
# show the request as the first of them does, and the resuming BOOT's
# states depend on no other page of SCRIPT's: they take that state's.
IMAGE_PAGES = 4
WORDS = {word: (word + b"\n") * (PAGE // 8) for word in (b"request", b"cleared")}
FLOW_IMAGE = b"abcdefg\n" * (IMAGE_PAGES * PAGE // 8)
FLOW_REQUEST_AT = ERASE // PAGE  # mtd1's first page on the flash
WRITE = {"request": "yes request | head -c 512 | zq_flash -w -f /dev/mtd1",
         "cleared": "yes cleared | head -c 512 | zq_flash -w -f /dev/mtd1",
         "image": f"yes abcdefg | head -c {len(FLOW_IMAGE)} | zq_flash -w -f /dev/mtd0"}
FLOW_SCRIPT = "\n".join(WRITE[w] for w in ("request", "image", "cleared")) + "\n"
FLOW_BOOTS = {"resuming": ("image", "cleared"), "early": ("cleared", "image")}
# Where a flow lies: its flash, the request's page, the pages of mtd0
# CHECK hashes and what they are old and new, the erase block's pages of
# an erase-blocks record (0: a page an entry), and each write's pages.
Layout = collections.namedtuple("Layout", "start request_at hashed old new block pages")


def layout(start, request_at, hashed, block=0):
    pages = {"request": (request_at, WORDS[b"request"]), "cleared": (request_at, WORDS[b"cleared"]),
             "image": (0, FLOW_IMAGE)}
    old = start[:hashed * PAGE]
    return Layout(start, request_at, hashed, old, FLOW_IMAGE + old[len(FLOW_IMAGE):], block, pages)


def flow_check(where):
    """CHECK: no request, and the hashed pages of mtd0 old or new."""
    return GuestScript("""case $(zq_flash -r 1 -f /dev/mtd1 | head -c 7) in request) echo pending; exit 1 ;; esac
image=$(zq_flash -r @@pages -f /dev/mtd0 | head -c @@bytes | sha256sum)
echo "$image"
[ "$image" = @@old ] || [ "$image" = @@new ] || exit 3
""").substitute(pages=where.hashed, bytes=where.hashed * PAGE, old=shlex.quote(sha(where.old) + "  -"),
                new=shlex.quote(sha(where.new) + "  -"))


def flow_boot(boot):
    """BOOT's text: its two writes where the request is pending."""
    first, second = FLOW_BOOTS[boot]
    return f"case $(zq_flash -r 1 -f /dev/mtd1 | head -c 7) in\nrequest) {WRITE[first]} && {WRITE[second]} ;;\nesac\n"


FLOW = layout(RESUME_OLD_IMAGE + OLD_MISC, FLOW_REQUEST_AT, IMAGE_PAGES)
FLOW_CHECK = flow_check(FLOW)


def entries_of(where, flash, writes):
    """The entries of writes (names of where.pages) over flash."""
    return model.log(flash, [where.pages[w] for w in writes], block=where.block)


def pending(where, flash):
    return model.page_of(flash, where.request_at)[:7] == b"request"


def boot_entries(boot, flash, where=FLOW):
    """The entries BOOT writes on flash: none unless the request is pending."""
    return entries_of(where, flash, FLOW_BOOTS[boot]) if pending(where, flash) else []


def flow_expected(boot, state, where=FLOW):
    """(status, output) at S/J: SCRIPT cut at S, BOOT there cut at J, then
    BOOT again to its end, then CHECK."""
    s, j = model.split(state)
    first = model.shown(where.start, entries_of(where, where.start, ("request", "image", "cleared")), s).data
    second = model.shown(first, boot_entries(boot, first, where), j).data
    again = boot_entries(boot, second, where)
    final = model.shown(second, again, str(len(again))).data
    if pending(where, final):
        return 1, b"pending\n"
    image = final[:where.hashed * PAGE]
    return (0 if image in (where.old, where.new) else 3), f"{sha(image)}  -\n".encode()


def flow_names(boot, where=FLOW):
    """The names of the flow's two-cut states in the sweep's order."""
    script = entries_of(where, where.start, ("request", "image", "cleared"))
    models = ("half",)

    def inner(s):
        return model.names(len(boot_entries(boot, model.shown(where.start, script, s).data, where)), models)

    return model.two_levels(model.names(len(script), models), inner)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class FamiliesShared(unittest.TestCase):
    """The resumable update with -b BOOT -n 2, each BOOT swept with the
    rules and with -a: both as the model at every state, and the resuming
    BOOT's states of SCRIPT's restore taken from its first state's."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Folder.of_class(cls, "power-cut-")
        table, script, check = cls.dir.files(("mtd", RESUME_TABLE), ("update.sh", FLOW_SCRIPT),
                                             ("check.sh", FLOW_CHECK))
        cls.swept = {}
        for boot in FLOW_BOOTS:
            path = cls.dir.write(f"{boot}.sh", flow_boot(boot))
            for every in (False, True):
                flash = cls.dir.write(f"{boot}-{every}.img", FLOW.start)
                cuts = device.Cuts(boot=path, depth=2, every=every)
                result, _, err = captured(table, lambda s: s.sweep(flash, script, check, cuts=cuts))
                cls.swept[boot, every] = (result, err)

    def states(self, boot, every):
        result, err = self.swept[boot, every]
        self.assertEqual(result.status, 0, err)
        return result.states

    def test_both_sweeps_as_the_model(self):
        for boot in FLOW_BOOTS:
            for every in (False, True):
                with self.subTest(boot=boot, every=every):
                    states = self.states(boot, every)
                    self.assertEqual([s.name for s in states], flow_names(boot))
                    for s in states:
                        if (s.status, s.output) != flow_expected(boot, s.name):
                            self.fail(f"state {s.name} ({s.rule}, by {s.by}): {s.status} {s.output!r}")
            with self.subTest(boot=boot):
                self.assertEqual([(s.name, s.status, s.output) for s in self.states(boot, False)],
                                 [(s.name, s.status, s.output) for s in self.states(boot, True)])
        self.assertTrue(any(flow_expected("early", s.name)[0] for s in self.states("early", True)))

    def test_restore_takes_the_first_state_s(self):
        # 1 shows the request whole; 1-torn to 5, the restore's, show it so
        # too, and BOOT reads nothing else of SCRIPT's: none of their
        # states runs.
        restore = {model.name(k, kind) for k, kind in model.cuts(5)} - {"0", "0-torn", "1"}
        taken = [s for s in self.states("resuming", False) if s.name.split("/")[0] in restore]
        self.assertEqual(len(taken), len(restore) * len(model.names(IMAGE_PAGES + 1)))
        self.assertEqual({s.rule for s in taken}, {device.RULES[1]})

    def test_families_that_meet(self):
        # With the early clear, each state of the restore gets a family of
        # its own, which meets an earlier one once BOOT's image has passed
        # SCRIPT's: at 2/3 (the request cleared, pages 0 and 1 of the image
        # new) 2's family meets 1-torn's, and its states from there on are
        # 1-torn's of the same J.
        states = {s.name: s for s in self.states("early", False)}
        self.assertEqual(states["2/4"].rule, device.RULES[3])
        self.assertEqual(states["2/4"].by.split("/")[1], "4")
        self.assertIn(device.RULES[3], {s.rule for s in states.values() if s.name.startswith("4/")})

    def test_boot_recording_and_first_states_taken(self):
        # The early clear reads the request alone: each state of the
        # restore walks a family of its own on the recording of BOOT made
        # at the first of them (as the model, above), and takes the states
        # before the clear, whose runs read the request alone, from the
        # family before; -a records at each, and runs each.
        result, err = self.swept["early", False]
        self.assertGreaterEqual(result.again, 8, err)
        self.assertEqual(self.swept["early", True][0].again, 0)
        states = {s.name: s for s in result.states}
        for name in ("3/0", "4-torn/0", "5/0"):
            with self.subTest(name):
                self.assertEqual(states[name].rule, device.RULES[1])
                self.assertNotEqual(states[name].by.split("/")[0], name.split("/")[0])


# The same flow recorded as a driver that rewrites whole erase blocks of 8
# pages does it, with a CHECK of mtd0's first erase block: a rewrite of the
# image's block erases it and programs pages 4 to 7 again as they were, so
# that a cut between the two loses them, and BOOT, resuming, keeps them
# erased (918 of the 1,279 states fail); SCRIPT's states that change no
# page that BOOT and CHECK read take an earlier family.
BLOCK = 8
BLOCK_FLOW = layout(pattern(5 * BLOCK * PAGE, variant=23), 4 * BLOCK, BLOCK, BLOCK)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class FamiliesOfEraseBlocks(unittest.TestCase):
    def test_as_the_model(self):
        with Folder("power-cut-") as d:
            table = mtd_table((0, 4 * BLOCK * PAGE, "image"), (1, BLOCK * PAGE, "misc"), erase=BLOCK * PAGE)
            mtd, script, check, boot, flash = d.files(
                ("mtd", table), ("update.sh", FLOW_SCRIPT), ("check.sh", flow_check(BLOCK_FLOW)),
                ("boot.sh", flow_boot("resuming")), ("flash.img", BLOCK_FLOW.start))
            cuts = device.Cuts(models=("erase-blocks", "half"), boot=boot, depth=2)
            result, _, err = captured(mtd, lambda s: s.sweep(flash, script, check, cuts=cuts))
        self.assertEqual(result.status, 0, err)
        states = list(result.states)
        self.assertEqual([s.name for s in states], flow_names("resuming", BLOCK_FLOW))
        for s in states:
            if (s.status, s.output) != flow_expected("resuming", s.name, BLOCK_FLOW):
                self.fail(f"state {s.name} ({s.rule}, by {s.by}): {s.status} {s.output!r}")
        self.assertTrue(any(s.rule == device.RULES[1] and s.by.split("/")[0] != s.name.split("/")[0]
                            for s in states), "no family taken across SCRIPT's states")


# Families of the equal flash: SCRIPT writes page 0 as BOOT writes it,
# then page 40; BOOT reads page 0 (zq_flash reads its chunk, pages 0 to
# 31) and writes it; CHECK sums pages 0 to 40.  State 1's family is wholly
# the flash of earlier states (BOOT's write hides SCRIPT's one
# difference), so that none of its states runs, yet it depends on page 40,
# which the earlier runs read and SCRIPT's next write changes: 1-torn and
# 2 must not take 1's family.
HIDDEN_WRITE = "yes x | tr -d '\\n' | head -c 512 | zq_flash -w -f /dev/mtd0\n"
HIDDEN_SCRIPT = HIDDEN_WRITE + "yes y | tr -d '\\n' | head -c 512 | zq_flash -w -s 40 -f /dev/mtd0\n"
HIDDEN_BOOT = "zq_flash -r 1 -f /dev/mtd0 >/dev/null\n" + HIDDEN_WRITE
HIDDEN_CHECK = "zq_flash -r 41 -f /dev/mtd0 | sha256sum\n"


def two_cuts_both_ways(test, programs, variant, depth=2):
    """A sweep of two cuts (or depth) of programs (SCRIPT, BOOT, CHECK) on a
    scratch flash, with the rules and with -a: each one's states (name,
    status, output), which must be equal, and the reduced sweep's states."""
    with Folder("power-cut-") as d:
        mtd, script, boot, check = d.files(("mtd", mtd_table((0, ERASE, "scratch"))), *zip(
            ("update.sh", "boot.sh", "check.sh"), programs))
        told, reduced = {}, None
        for every in (False, True):
            flash = d.write(f"flash-{every}.img", pattern(ERASE, variant=variant))
            cuts = device.Cuts(boot=boot, depth=depth, every=every)
            result, _, err = captured(mtd, lambda s: s.sweep(flash, script, check, cuts=cuts))
            test.assertEqual(result.status, 0, err)
            told[every] = [(s.name, s.status, s.output) for s in result.states]
            reduced = reduced or list(result.states)
    test.assertEqual(told[False], told[True])
    return told[True], reduced


@unittest.skipIf(UNPREPARED, UNPREPARED)
class FamiliesOfEqualFlash(unittest.TestCase):
    def test_as_every_state(self):
        every, reduced = two_cuts_both_ways(self, (HIDDEN_SCRIPT, HIDDEN_BOOT, HIDDEN_CHECK), 31)
        self.assertEqual([name for name, _, _ in every], model.two_levels(model.names(2), model.names(1)))
        rules = collections.Counter(s.rule for s in reduced if s.name.startswith("1/"))
        self.assertEqual(rules, {device.RULES[2]: 3}, "1's family is not wholly of the equal flash")


# Families that meet after runs that did not read a page that the states
# they met depend on.  SCRIPT writes page 0 twice, then page 40.  BOOT ends
# at once where it ran to its end (page 64 shows its mark), else reads page
# 0 and writes pages 0, 64 and 96; CHECK passes where page 96 shows BOOT's
# mark, else fails when page 40 shows SCRIPT's last write; BOOT says it
# boots, so that a state whose run of BOOT is its recording has its words
# too.  (zq_flash reads a chunk of 32 pages, so that each page read is a
# chunk of its own.)  The families of SCRIPT's states 1 and 2 meet after
# BOOT's first write, past
# runs that never read page 40; state 3, which changes page 40 alone, must
# not take state 2's family.
MET_WRITE = "yes {} | tr -d '\\n' | head -c 512 | zq_flash -w -s {} -f /dev/mtd0\n"
MET_SCRIPT = MET_WRITE.format("a", 0) + MET_WRITE.format("b", 0) + MET_WRITE.format("c", 40)
MET_BOOT = ('echo booting\n[ "$(zq_flash -r 1 -s 64 -f /dev/mtd0 | head -c 1)" = g ] && exit 0\n'
            "zq_flash -r 1 -f /dev/mtd0 >/dev/null\n"
            + MET_WRITE.format("x", 0) + MET_WRITE.format("g", 64) + MET_WRITE.format("m", 96))
MET_CHECK = ('[ "$(zq_flash -r 1 -s 96 -f /dev/mtd0 | head -c 1)" = m ] && exit 0\n'
             '[ "$(zq_flash -r 1 -s 40 -f /dev/mtd0 | head -c 1)" != c ]\n')


@unittest.skipIf(UNPREPARED, UNPREPARED)
class MetFamilies(unittest.TestCase):
    def test_as_every_state(self):
        every, reduced = two_cuts_both_ways(self, (MET_SCRIPT, MET_BOOT, MET_CHECK), 33)
        self.assertEqual([name for name, _, _ in every], model.two_levels(model.names(3), model.names(3)))
        self.assertIn(("3/2", 1), [(name, status) for name, status, _ in every])
        self.assertIn(device.RULES[3], {s.rule for s in reduced}, "no families met")


def met_boot(flash):
    """MET_BOOT's writes on a flash, as model.paths takes them."""
    if model.page_of(flash.data, 64)[:1] == b"g":
        return []
    return [(0, b"x" * PAGE), (64, b"g" * PAGE), (96, b"m" * PAGE)]


def met_status(flash):
    """MET_CHECK's status after a whole MET_BOOT on a flash."""
    above = model.log(flash.data, met_boot(flash))
    after = model.shown(flash, above, str(len(above))).data
    return 0 if model.page_of(after, 96)[:1] == b"m" or model.page_of(after, 40)[:1] != b"c" else 1


# Three cuts: SCRIPT's, then BOOT's after it, then BOOT's again after that,
# each state's status as a model of the three programs gives it, with the
# rules as with -a.
@unittest.skipIf(UNPREPARED, UNPREPARED)
class ThreeCuts(unittest.TestCase):
    def test_as_the_model(self):
        every, reduced = two_cuts_both_ways(self, (MET_SCRIPT, MET_BOOT, MET_CHECK), 33, depth=3)
        start = pattern(ERASE, variant=33)
        entries = model.log(start, [(0, b"a" * PAGE), (0, b"b" * PAGE), (40, b"c" * PAGE)])
        expected = [(name, met_status(flash)) for name, flash in model.paths(start, entries, met_boot, 3)]
        self.assertEqual([(name, status) for name, status, _ in every], expected)
        self.assertIn(1, {status for _, status in expected})
        self.assertLess(sum(s.rule == device.RULES[0] for s in reduced), len(expected) // 4)

    def test_outputs(self):
        """The report has a line a state of three cuts, each named by the
        writer of its last cut; the grouped output, the last line, the
        picture and the JUnit file take them as they take two cuts."""
        with Folder("power-cut-") as d:
            err, rows, _, xml = met_outputs(self, d, MET_BOOT, "-n", "3")
            self.assertIn("each with BOOT's cut states, 3 cuts deep", err)
            self.assertRegex(err.splitlines()[-1], r"^device: the check failed at [0-9]+ of 175 cut states, in the "
                             r"[0-9]+ rectangles of SCRIPT/BOOT's states by BOOT's above \(")
            self.assertIn("device: BOOT's zq_flash -w -s 64 -f /dev/mtd0 (scratch page 64): ", err)
            self.assertEqual(len(rows), 175)
            self.assertEqual([rows[3][i] for i in (0, 1, 6)], ["0/0/1", "torn", "zq_flash -w -s 64 -f /dev/mtd0"])
            self.assertEqual(len(xml.findall("./testsuite/testcase")), 8)


def met_outputs(test, d, boot_text, *args, status=1):
    """A sweep of MET_SCRIPT and MET_CHECK with BOOT boot_text on a scratch flash in
    the folder d through scripts/device.sh with args, the report, the
    picture and the JUnit file: its standard error, the report's rows,
    the picture's text and the JUnit file's root, the status checked."""
    mtd, flash, script, boot, check = d.files(
        ("mtd", mtd_table((0, ERASE, "scratch"))), ("flash.img", pattern(ERASE, variant=33)),
        ("update.sh", MET_SCRIPT), ("boot.sh", boot_text), ("check.sh", MET_CHECK))
    report, svg, xml = d.path("report"), d.path("sweep.svg"), d.path("sweep.xml")
    r = run_device("-f", flash, "-t", mtd, "-b", boot, *args, "-c", check, "-o", report, "-o", svg, "-o", xml,
                   script)
    err = r.stderr.decode(errors="replace")
    test.assertEqual(r.returncode, status, err)
    with open(report) as f:
        rows = [line.split("\t") for line in f.read().splitlines()]
    with open(svg) as f:
        picture = f.read()
    return err, rows, picture, ET.parse(xml).getroot()


def closure_both_ways(test, programs, variant, most=0):
    """A closure (-n all) of programs (SCRIPT, BOOT, CHECK) on a scratch
    flash, with the rules and with -a: each one's Sweep, whose states must
    be equal (name, status, output, the cuts that led to each)."""
    with Folder("power-cut-") as d:
        mtd, script, boot, check = d.files(("mtd", mtd_table((0, ERASE, "scratch"))), *zip(
            ("update.sh", "boot.sh", "check.sh"), programs))
        found = {}
        for every in (False, True):
            flash = d.write(f"flash-{every}.img", pattern(ERASE, variant=variant))
            cuts = device.Cuts(boot=boot, depth=8, every=every, max_states=most or 10_000_000)
            result, _, err = captured(mtd, lambda s: s.sweep(flash, script, check, cuts=cuts))
            test.assertEqual(result.status, 0, err)
            found[every] = result
    told = {every: [(s.name, s.status, s.output, r.closure.paths[s.name]) for s in r.states]
            for every, r in found.items()}
    test.assertEqual(told[False], told[True])
    test.assertLess(found[False].counts[device.RULES[0]], found[True].counts[device.RULES[0]], "no run saved")
    return found[False]


# A boot counter: each power-up writes a number one more than the last at
# page 64, so that every state is followed by a new one.
COUNTER_BOOT = ('n=$(zq_flash -r 1 -s 64 -f /dev/mtd0 | head -c 8 | tr -dc 0-9)\n'
                'printf "%-512s" "$((${n:-0} + 1))" | zq_flash -w -s 64 -f /dev/mtd0\n')


def counter_boot(flash):
    """COUNTER_BOOT's writes on a flash, as model.closure takes them."""
    digits = bytes(c for c in model.page_of(flash.data, 64)[:8] if 48 <= c <= 57)
    return [(64, f"{int(digits or b'0') + 1:<512}".encode())]


# Every state that any number of cuts leaves: the states of the closure,
# their names (the shortest path, in the order found), their statuses and
# the cuts that led to each, as the model of the programs gives them.
@unittest.skipIf(UNPREPARED, UNPREPARED)
class Closure(unittest.TestCase):
    def test_as_the_model(self):
        sweep = closure_both_ways(self, (MET_SCRIPT, MET_BOOT, MET_CHECK), 33)
        start = pattern(ERASE, variant=33)
        entries = model.log(start, [(0, b"a" * PAGE), (0, b"b" * PAGE), (40, b"c" * PAGE)])
        found, closed = model.closure(start, entries, met_boot)
        self.assertTrue(closed)
        self.assertEqual([(s.name, s.status, sweep.closure.paths[s.name]) for s in sweep.states],
                         [(name, met_status(flash), paths) for name, flash, paths in found])
        self.assertEqual(sweep.closure.unclosed, "")
        self.assertIn(1, {s.status for s in sweep.states})
        self.assertIn(device.RULES[1], {s.rule for s in sweep.states})

    def test_one_that_does_not_close(self):
        """A BOOT that writes something new at every power-up: the closure
        ends at --max-states, its states those of the model so far."""
        sweep = closure_both_ways(self, (MET_SCRIPT, COUNTER_BOOT, "exit 0\n"), 33, most=20)
        start = pattern(ERASE, variant=33)
        entries = model.log(start, [(0, b"a" * PAGE), (0, b"b" * PAGE), (40, b"c" * PAGE)])
        found, closed = model.closure(start, entries, counter_boot, most=20)
        self.assertFalse(closed)
        self.assertEqual([(s.name, sweep.closure.paths[s.name]) for s in sweep.states],
                         [(name, paths) for name, _, paths in found])
        self.assertEqual((sweep.closure.unclosed, sweep.closure.found), ("states", 20))

    def test_outputs(self):
        """Through scripts/device.sh: the report's line a state ends with
        the cuts that led to it; the failing line names the failing states
        and their last cuts' writes; JUnit's cases are by last cut; one
        that does not close ends with status 1 and its line."""
        with Folder("power-cut-") as d:
            err, rows, picture, xml = met_outputs(self, d, MET_BOOT, "-n", "all")
            self.assertRegex(err.splitlines()[-1], r"^device: the check failed at [0-9]+ of [0-9]+ cut states: "
                             r"[0-9/a-z-]+ \(BOOT (during|before) zq_flash")
            self.assertEqual(rows[0][:3], ["0", "whole", "0"])
            self.assertTrue(all(row[-1].isdigit() for row in rows), rows)
            self.assertIn("The commands of each state's last cut", picture)
            self.assertEqual({c.get("classname") for c in xml.findall("./testsuite/testcase")},
                             {"update.sh", "boot.sh"})
        with Folder("power-cut-") as d:
            err, *_ = met_outputs(self, d, COUNTER_BOOT, "-n", "all", "--max-states", "25")
            self.assertRegex(err.splitlines()[-1], r"^device: the closure did not close at --max-states 25: 25 states "
                             r"found \([0-9]+ not checked\), [0-9]+ cuts deep; BOOT's zq_flash -w -s 64 -f /dev/mtd0 "
                             r"kept making new states \(the next: [0-9/a-z-]+\)$")


# The resumable update at a real size: SCRIPT's restore is 4 MiB, 8192
# pages, so that the sweep has some 268 million states of two cuts, which
# scripts/device.sh tells from the families it walked.
HUGE_IMAGE = 4 << 20
HUGE_ENTRIES = 1 + HUGE_IMAGE // PAGE + 1  # the request, the image, the clear
HUGE_FLOW = {**WRITE, "image": f"yes abcdefg | head -c {HUGE_IMAGE} | zq_flash -w -f /dev/mtd0"}
HUGE_SCRIPT = "\n".join(HUGE_FLOW[w] for w in ("request", "image", "cleared")) + "\n"
HUGE_BOOT = (f"case $(zq_flash -r 1 -f /dev/mtd1 | head -c 7) in\n"
             f"request) {HUGE_FLOW['image']} && {HUGE_FLOW['cleared']} ;;\nesac\n")
HUGE_CHECK = GuestScript("""case $(zq_flash -r 1 -f /dev/mtd1 | head -c 7) in request) echo pending; exit 1 ;; esac
zq_flash -r @@pages -f /dev/mtd0 | head -c @@bytes | sha256sum
""").substitute(pages=HUGE_IMAGE // PAGE, bytes=HUGE_IMAGE)


def huge_pending(state):
    """Whether SCRIPT's state shows the request: the request page is written
    (its torn state shows "request" in its first half too) and the clear
    is not (its torn state shows "cleared" there)."""
    k, kind = model.parse(state)
    return 1 <= k < HUGE_ENTRIES if kind == "whole" else 0 <= k < HUGE_ENTRIES - 1


@unittest.skipIf(UNPREPARED, UNPREPARED)
class BigTwoCuts(unittest.TestCase):
    def test_a_quarter_billion_states_told(self):
        """Every state passes: BOOT resumes where the request is pending (its
        8193 entries give 16,387 states), and writes nothing elsewhere.  The
        picture is not drawn, said in one line; the grouped output, the
        report's runs, the JUnit cases of SCRIPT's commands and those of
        BOOT's, and the last line tell every state; the picture draws the
        rectangles of each status."""
        boot_states = len(model.names(HUGE_ENTRIES - 1))
        outer = model.names(HUGE_ENTRIES)
        total = sum(boot_states if huge_pending(s) else 1 for s in outer)
        self.assertGreater(total, 268_000_000)
        with Folder("power-cut-") as d:
            mtd, flash, script, boot, check = d.files(
                ("mtd", mtd_table((0, HUGE_IMAGE, "image"), (1, ERASE, "misc"))),
                ("flash.img", b"\xff" * HUGE_IMAGE + OLD_MISC), ("update.sh", HUGE_SCRIPT), ("boot.sh", HUGE_BOOT),
                ("check.sh", HUGE_CHECK))
            report, svg, xml = d.path("report"), d.path("sweep.svg"), d.path("sweep.xml")
            r = run_device("-f", flash, "-t", mtd, "-b", boot, "-n", "2", "-c", check, "-o", report, "-o", svg,
                           "-o", xml, script)
            err = r.stderr.decode(errors="replace")
            self.assertEqual(r.returncode, 0, err)
            self.assertIn(f"device: {total:,} cut states of two cuts, more than 10,000,000: {svg} draws their "
                          "rectangles of each status\n", err)
            self.assertRegex(err.splitlines()[-1], rf"^device: the check passed at all {total:,} cut states \(")
            old, new = (f"{sha(image)}  -" for image in (b"\xff" * HUGE_IMAGE, FLOW_IMAGE[:8] * (HUGE_IMAGE // 8)))
            # Only 0 shows the old image, untouched: BOOT resumes at every
            # other state but the last two, which show the new one.
            lines = r.stdout.replace(b"\r", b"").decode().splitlines()
            self.assertEqual([lines[0], lines[2], lines[3], lines[-1]],
                             ["status 0 at 1 state:", f"    {old}", f"status 0 at {total - 1:,} states:", f"    {new}"])
            self.assertTrue(lines[1].startswith("  SCRIPT 0 × BOOT 0: 1 state"), lines)
            legend = ET.parse(svg).getroot().find(".//{http://www.w3.org/2000/svg}g[@id='legend']")
            self.assertEqual(legend.findtext(".//{http://www.w3.org/2000/svg}text"),
                             f"status 0, sound: {total:,} states")
            cases = ET.parse(xml).getroot().findall("./testsuite/testcase")
            for who in ("update.sh", "boot.sh"):
                told = [c.find("system-out").text for c in cases if c.get("classname") == who]
                counts = [int(re.fullmatch(r"CHECK passed at (?:all|the) ([0-9,]+) cut states?", t).group(1)
                              .replace(",", "")) for t in told]
                self.assertEqual(sum(counts), total, (who, told))
            with open(report) as f:
                runs = [line.split("\t") for line in f.read().splitlines()]
            self.assertEqual(sum(int(run[2]) for run in runs), total)
            self.assertEqual({run[3] for run in runs}, {"0"})
            self.assertEqual((runs[0][0], runs[-1][1]), ("0/0", f"{HUGE_ENTRIES}/0"))


class BadInput(unittest.TestCase):
    """One line on standard error, exit status 2, and nothing started."""

    def test_refused(self):
        with Folder("power-cut-") as d:
            flash, script = d.path("new.img"), d.write("s.sh", "true\n")
            cases = [
                ("report without a check", ["-o", d.path("r"), script], "-o REPORT needs -c CHECK"),
                ("check without a script", ["-c", script], "need a SCRIPT"),
                ("missing check", ["-c", d.path("none"), script], "no check"),
                ("report with -k", ["-c", script, "-k", "3", "-o", d.path("r"), script], "not -k"),
                ("report in no folder", ["-c", script, "-o", d.path("no", "r"), script], "no folder"),
                ("every state without a check", ["-a", script], "-a is for a sweep"),
                ("every state with -k", ["-a", "-c", script, "-k", "3", script], "-a is for a sweep"),
                *[(f"cut point {k!r}", ["-b", script, "-k", k, script], "-k takes a cut state's name")
                  for k in ("x", "-torn", "3-torn-torn", "3x-torn", "-3", "3-prefix65", "3-half", "3/x", "3//5",
                            "3/", "/4")],
                ("nine cuts", ["-b", script, "-k", "/".join("3" * 9), script], "-k names at most 8 cuts"),
                ("two cuts without BOOT", ["-k", "3/4", script], "needs -b BOOT"),
                *[(f"models {m!r}", ["-m", m, "-c", script, script], "-m takes half, prefix")
                  for m in ("torn", "half,", "", "half,nand")],
                ("-n without BOOT", ["-n", "2", "-c", script, script], "-n needs -b BOOT"),
                *[(f"-n {n}", ["-b", script, "-n", n, "-c", script, script], "-n takes a number of cuts from 1 to 8")
                  for n in ("0", "9", "x")],
                ("--max-states without -n all", ["-b", script, "-n", "2", "--max-states", "9", "-c", script, script],
                 "--max-states is for -n all"),
                ("-n all in parts", ["-b", script, "-n", "all", "-j", "2", "-c", script, script],
                 "-n all finds its states on one device"),
                ("--max-states 0", ["-b", script, "-n", "all", "--max-states", "0", "-c", script, script],
                 "--max-states takes a count of states from 1"),
                ("missing boot", ["-b", d.path("none"), "-c", script, script], "no boot script"),
            ]
            for what, args, words in cases:
                with self.subTest(what):
                    assert_bad_input(self, ["-f", flash, *args], words)
                    self.assertFalse(os.path.exists(flash))


if __name__ == "__main__":
    unittest.main()
