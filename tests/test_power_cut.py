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

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import hashlib
import io
import os
import re
import shlex
import tempfile
import unittest

from harness import (CHUNK, ERASE, PAGE, RECORD_AT, RECORD_SIZE, GuestScript, captured, device, device_unprepared,
                     mtd_table, pattern, printed, record, run_device)

UNPREPARED = device_unprepared()
PARTS = "/sys/module/page_flash/parameters"

# mtd0 takes the direct cases of the driver, mtd1 the record.  The script
# adds mtd2 for a write of 17 MiB, more than the driver once held in memory,
# which the run's log disk records whole.
TABLE = mtd_table((0, ERASE, "scratch"), (1, ERASE, "misc"))
BIG_PAGES = 17 << 11
FLASH_SIZE = 3 * ERASE + BIG_PAGES * PAGE
MISC_PAGES = 96  # miscctl reads and writes pages 0 to 95, three chunks
TORN = PAGE // 2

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


def sha(data):
    return hashlib.sha256(data).hexdigest()


def cut(old, new, k, torn):
    """old with its first k pages from new, and page k + 1 half new if torn."""
    out = bytearray(old)
    out[:k * PAGE] = new[:k * PAGE]
    if torn:
        out[k * PAGE:k * PAGE + TORN] = new[k * PAGE:k * PAGE + TORN]
    return bytes(out)


# The driver's cases, run by the script on mtd0 (64 pages dumped): A then B
# written over its first chunk, 64 pages recorded.  (name, guest shell text,
# the bytes its dump must show; None for a text printed instead.)
SCRATCH_64 = SCRATCH[:2 * CHUNK]
DIRECT = [
    ("recorded", f"cat {PARTS}/recorded", b"64\n"),
    ("cut_after_0", f"echo 0 >{PARTS}/cut && dump", SCRATCH_64),
    ("cut_after_0_torn", f"echo 0-torn >{PARTS}/cut && dump", A[:TORN] + SCRATCH_64[TORN:]),
    ("cut_after_32", f"echo 32 >{PARTS}/cut && dump", A + SCRATCH_64[CHUNK:]),
    ("cut_after_32_torn", f"echo 32-torn >{PARTS}/cut && dump",
     B[:TORN] + A[TORN:] + SCRATCH_64[CHUNK:]),
    ("cut_shown", f"cat {PARTS}/cut", b"32-torn\n"),
    ("cut_after_all_64", f"echo 64 >{PARTS}/cut && dump", B + SCRATCH_64[CHUNK:]),
    ("write_in_cut_state", f"echo 0 >{PARTS}/cut && zq_flash -w -s 32 -f /dev/mtd0 </tmp/b && dump",
     SCRATCH_64[:CHUNK] + B),
    ("write_dropped_at_next_state", f"echo 0 >{PARTS}/cut && dump", SCRATCH_64),
    ("past_the_log_refused", f"echo 65 >{PARTS}/cut || echo refused", b"refused\n"),
    ("torn_past_the_log_refused", f"echo 64-torn >{PARTS}/cut || echo refused", b"refused\n"),
    ("the_disk_again", f"echo >{PARTS}/cut && dump", B + SCRATCH_64[CHUNK:]),
    ("keep_with_no_state_refused", f'echo keep >{PARTS}/cut || dmesg | grep -c "needs a cut state, and none"', b"1\n"),
    # Last: it drops the record.  The recording takes all of a 17 MiB
    # write, and a cut state in it.
    ("record_past_16_mib",
     f"echo 1 >{PARTS}/record && yes | head -c {BIG_PAGES * PAGE} | zq_flash -w -f /dev/mtd2 &&"
     f" echo 0 >{PARTS}/record && echo {BIG_PAGES - 1}-torn >{PARTS}/cut && cat {PARTS}/recorded",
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
""").substitute(parts=shlex.quote(PARTS), erase=ERASE, big=BIG_PAGES * PAGE, new=shlex.quote(NEW_RECOVERY.decode()),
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


def states():
    """Every cut state of the record's rewrite, in the sweep's order."""
    for k in range(MISC_PAGES + 1):
        yield k, False
        if k < MISC_PAGES:
            yield k, True


def expected(k, torn):
    """(status, output) of CHECK at a cut state."""
    rec = cut(OLD_MISC, NEW_MISC, k, torn)[RECORD_AT:RECORD_AT + RECORD_SIZE]
    return (0 if rec in (OLD_RECORD, NEW_RECORD) else 1), printed(rec)


def name(k, torn):
    return f"{k}-torn" if torn else str(k)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="power-cut-")
        d = cls.dir.name
        table, cls.flash = os.path.join(d, "mtd"), os.path.join(d, "flash.img")
        script, check = os.path.join(d, "update.sh"), os.path.join(d, "check.sh")
        for path, text in ((table, TABLE), (script, SCRIPT), (check, CHECK)):
            write(path, text)
        with open(cls.flash, "wb") as f:
            f.write(SCRATCH + OLD_MISC)
            f.truncate(FLASH_SIZE)
        result, out, cls.err = captured(device.sweep, device.current(), device.read_table(table), cls.flash,
                                        script, check)
        cls.status, cls.states, cls.seconds = result
        cls.out = out.decode(errors="replace").replace("\r", "")
        cls.limit = int(re.search(r"^@limit (\d+)$", cls.out, re.M).group(1))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_direct_cases(self):
        got = dict(re.findall(r"^@case (\S+) (\S+)$", self.out, re.M))
        for case, _, data in DIRECT:
            with self.subTest(case):
                self.assertEqual(got.get(case), sha(data), self.out[:3000])

    def test_states(self):
        self.assertEqual(self.status, 0, self.err)
        self.assertEqual([(s.k, s.torn) for s in self.states], list(states()))
        for s in self.states:
            with self.subTest(s.name):
                self.assertEqual((s.name, s.status, s.output), (name(s.k, s.torn), *expected(s.k, s.torn)))

    def test_failures_inside_the_record_pages(self):
        # The record is bytes 0 to 1087 of pages 32 to 34: a cut inside it
        # leaves neither record; a cut after its last 64 bytes (page 34's
        # first half) leaves the new one.
        failing = [name(k, torn) for k, torn in states() if expected(k, torn)[0]]
        self.assertEqual(failing, ["32-torn", "33", "33-torn", "34"])
        line, status = device.verdict(self.states, self.seconds)
        self.assertEqual(status, 1)
        self.assertRegex(line, r"^the check failed at 4 of 193 cut states: 32-torn to 34 \(193 states checked")

    def test_runs_printed(self):
        printed_runs = io.BytesIO()
        device.print_runs(self.states, printed_runs)
        out = printed_runs.getvalue().decode()
        runs = re.findall(r"^pages (.*): status (\d+)$", out, re.M)
        self.assertEqual(runs, [("0-32", "0"), ("32-torn", "1"), ("33", "1"), ("33-torn", "1"), ("34", "1"),
                                ("34-torn to 96", "0")], out)
        first = "pages 0-32: status 0\n    command=\n    status=OKAY\n    recovery=recovery\n    --show_text\n"
        self.assertTrue(out.startswith(first), out[:500])
        # Longer outputs: their first and last 3 lines.
        last = ("pages 34-torn to 96: status 0\n    command=boot-recovery\n    status=OKAY\n    recovery=recovery\n"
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
        with tempfile.TemporaryDirectory(prefix="power-cut-") as d:
            mtd, flash, script, check = (os.path.join(d, f) for f in ("mtd", "flash.img", "update.sh", "check.sh"))
            texts = ((mtd, TABLE), (script, 'miscctl -w -1 boot-recovery -3 "recovery $1"\n'),
                     (check, 'echo "cut=$CUT"\nmiscctl -w -2 CHECKED\nexit 7\n'))
            for path, text in texts:
                write(path, text)
            with open(flash, "wb") as f:
                f.write(SCRATCH + OLD_MISC)
            work = os.path.join(d, "work")
            os.mkdir(work)
            opts = device.Options(check=check, keep="32-torn", script=script, args=["--wipe_data"])
            status, out, err = captured(device.keep, opts, device.current(), device.read_table(mtd), flash, work)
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


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Printed(unittest.TestCase):
    """A sweep as scripts/device.sh prints it: one page written, whose torn
    state CHECK calls unsound (half the page new)."""

    def test_sweep_printed(self):
        with tempfile.TemporaryDirectory(prefix="power-cut-") as d:
            mtd, script, check, report = (os.path.join(d, f) for f in ("mtd", "page.sh", "check.sh", "report"))
            write(mtd, mtd_table((0, ERASE, "scratch")))
            write(script, "yes n | tr -d '\\n' | head -c 512 | zq_flash -w -s 1 -f /dev/mtd0\n")
            write(check, "n=$(zq_flash -r 1 -s 1 -f /dev/mtd0 | tr -d '\\0' | wc -c)\necho $((n))\n"
                  "[ $((n)) != 256 ]\n")
            r = run_device("-t", mtd, "-c", check, "-o", report, script)
            err = r.stderr.decode(errors="replace")
            self.assertEqual(r.returncode, 1, err)
            self.assertEqual(r.stdout.replace(b"\r", b""), b"pages 0: status 0\n    0\npages 0-torn: status 1\n"
                             b"    256\npages 1: status 0\n    512\n")
            self.assertEqual(err.splitlines()[:2], ["device: booting; running page.sh on the device",
                                                    "device: checking 3 cut states of 1 pages"])
            self.assertRegex(err.splitlines()[-1], r"^device: the check failed at 1 of 3 cut states: 0-torn "
                             r"\(3 states checked in \d+\.\d s, \d+\.\d{3} s each: 3 ran\)$")
            with open(report) as f:
                self.assertEqual(f.read(), "".join(f"{k}\t{kind}\t{status}\t{sha(out)}\t{by}\n" for k, kind, status, out, by in
                                                   (("0", "whole", 0, b"0\n", "0"), ("0", "torn", 1, b"256\n", "0-torn"),
                                                    ("1", "whole", 0, b"512\n", "1"))))


class BadInput(unittest.TestCase):
    """One line on standard error, exit status 2, and nothing started."""

    def test_refused(self):
        with tempfile.TemporaryDirectory(prefix="power-cut-") as d:
            flash, script = os.path.join(d, "new.img"), os.path.join(d, "s.sh")
            write(script, "true\n")
            cases = [
                ("report without a check", ["-o", os.path.join(d, "r"), script], "-o REPORT needs -c CHECK"),
                ("check without a script", ["-c", script], "need a SCRIPT"),
                ("missing check", ["-c", os.path.join(d, "none"), script], "no check"),
                ("report with -k", ["-c", script, "-k", "3", "-o", os.path.join(d, "r"), script], "not -k"),
                ("report in no folder", ["-c", script, "-o", os.path.join(d, "no", "r"), script], "no folder"),
                *[(f"cut point {k!r}", ["-k", k, script], "-k takes K or K-torn")
                  for k in ("x", "-torn", "3-torn-torn", "3x-torn", "-3")],
            ]
            for what, args, words in cases:
                with self.subTest(what):
                    r = run_device("-f", flash, *args, timeout=60)
                    err = r.stderr.decode()
                    self.assertEqual(r.returncode, 2, err)
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertIn(words, err)
                    self.assertEqual(r.stdout, b"")
                    self.assertFalse(os.path.exists(flash))


if __name__ == "__main__":
    unittest.main()
