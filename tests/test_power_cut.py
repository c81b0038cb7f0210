"""Power cuts on the virtual device: scripts/device.sh -c CHECK sweeps every
cut point of a script's flash writes, -k K keeps one; the page_flash driver
records the writes and shows each cut state.

One sweep boot runs a script that first tries the driver's recording and
cut states directly on a partition of its own, and a write of more pages
than the record holds in memory on another, printing one "@case" line
each, then starts the recording again and rewrites the boot loader record
with a recovery text that crosses two page boundaries.  Its CHECK passes
when the record is the old one or the new one.  The report, the runs
printed and the exit status are compared with a model of the flash at
every cut point, and the flash file with what the script left.  A second
boot keeps one torn cut point with -k.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import hashlib
import os
import re
import subprocess
import tempfile
import unittest

from harness import PAGE, pattern

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(os.path.dirname(HERE), "scripts", "device.sh")
ERASE = 0x20000
PARTS = "/sys/module/page_flash/parameters"


def table(*sizes):
    return "dev:    size   erasesize  name\n" + "".join(
        f'mtd{n}: {size:08x} {ERASE:08x} "{name}"\n' for n, (name, size) in enumerate(sizes))


# mtd0 takes the direct cases of the driver, mtd1 the record, mtd2 a write
# of one page more than the driver's record holds in memory.
RECORD_MAX = 32768
BIG = RECORD_MAX * PAGE + ERASE
OVERFLOW = (RECORD_MAX + 1) * PAGE  # bytes written to mtd2
TABLE = table(("scratch", ERASE), ("misc", ERASE), ("big", BIG))
KEEP_TABLE = table(("scratch", ERASE), ("misc", ERASE))
RECORD_AT = 16384  # page 32 of misc
MISC_PAGES = 96  # miscctl reads and writes pages 0 to 95, three chunks
CHUNK = 32 * PAGE
TORN = PAGE // 2

OLD_RECOVERY = b"recovery\n--show_text"
# 973 bytes: the field starts 64 bytes into page 32, so the text runs on
# through page 33 into page 34.
NEW_RECOVERY = b"recovery\n--update_package=/cache/update.zip\n" + b"\n".join(
    b"--locale=en_US-%02d-------------" % i for i in range(30))


def record(command=b"", status=b"", recovery=b""):
    return command.ljust(32, b"\0") + status.ljust(32, b"\0") + recovery.ljust(1024, b"\0")


OLD_RECORD = record(b"", b"OKAY", OLD_RECOVERY)
NEW_RECORD = record(b"boot-recovery", b"OKAY", NEW_RECOVERY)


def printed(rec):
    """What miscctl prints for a record."""
    fields = [rec[0:32], rec[32:64], rec[64:]]
    text = [f.split(b"\0")[0] for f in fields]
    return b"command=%s\nstatus=%s\nrecovery=%s\n" % tuple(text)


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
    # Last: it drops the record.  On the run's log disk the record holds
    # more than the driver's memory did: the end of the recording and a cut
    # state are taken (test_cut_states fills the disk's log).
    ("record_past_the_memory_log",
     f"echo 1 >{PARTS}/record && yes | head -c {OVERFLOW} | zq_flash -w -f /dev/mtd2 &&"
     f" {{ echo 0 >{PARTS}/record || echo refused; }} && {{ echo 0 >{PARTS}/cut || echo refused; }} &&"
     f" cat {PARTS}/recorded", b"%d\n" % (RECORD_MAX + 1)),
]

SCRIPT = r"""
dump() {
    zq_flash -r 64 -f /dev/mtd0
}
yes aaaaaaa | head -c 16384 >/tmp/a
yes bbbbbbb | head -c 16384 >/tmp/b
echo 1 >PARTS/record
zq_flash -w -f /dev/mtd0 </tmp/a && zq_flash -w -f /dev/mtd0 </tmp/b
echo 0 >PARTS/record
case_() {
    echo "@case $1 $( (eval "$2") 2>/dev/null | sha256sum | cut -d' ' -f1)"
}
CASES
# What the sweep cuts: the record's rewrite, from here on.
echo 1 >PARTS/record
miscctl -w -1 boot-recovery -3 "$(cat <<'END_OF_TEXT'
NEW
END_OF_TEXT
)"
: >/tmp/script-mark
: >/root/script-mark
""".replace("PARTS", PARTS).replace("NEW", NEW_RECOVERY.decode()).replace(
    "CASES", "\n".join(f"case_ {name} '{text}'" for name, text, _ in DIRECT))

# Passes on the old record or the new one.  Also fails when what the script
# or an earlier CHECK left in /tmp or /root is still there, or when its own
# write to the flash was kept.
CHECK = r"""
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
old=$(cat <<'END_OF_OLD'
OLD
END_OF_OLD
)
new=$(cat <<'END_OF_NEW'
NEW
END_OF_NEW
)
[ "$now" = "$old" ] || [ "$now" = "$new" ] || exit 1
""".replace("OLD", printed(OLD_RECORD).decode().rstrip("\n")).replace(
    "NEW", printed(NEW_RECORD).decode().rstrip("\n"))


def states():
    """Every cut state of the record's rewrite, in the sweep's order."""
    for k in range(MISC_PAGES + 1):
        yield k, False
        if k < MISC_PAGES:
            yield k, True


def expected(k, torn):
    """(status, output) of CHECK at a cut state; output None when it fails."""
    rec = cut(OLD_MISC, NEW_MISC, k, torn)[RECORD_AT:RECORD_AT + len(OLD_RECORD)]
    return (0, printed(rec)) if rec in (OLD_RECORD, NEW_RECORD) else (1, None)


def name(k, torn):
    return f"{k}-torn" if torn else str(k)


def run_device(*args, timeout=1500):
    return subprocess.run([DEVICE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="power-cut-")
        d = cls.dir.name
        cls.table, cls.flash, cls.report = (os.path.join(d, f) for f in ("mtd", "flash.img", "report"))
        cls.script, cls.check = os.path.join(d, "update.sh"), os.path.join(d, "check.sh")
        for path, text in ((cls.table, TABLE), (cls.script, SCRIPT), (cls.check, CHECK)):
            with open(path, "w") as f:
                f.write(text)
        with open(cls.flash, "wb") as f:
            f.write(SCRATCH + OLD_MISC)
            f.truncate(2 * ERASE + BIG)
        cls.boot = run_device("-f", cls.flash, "-t", cls.table, "-c", cls.check, "-o", cls.report, cls.script)
        cls.out = cls.boot.stdout.decode(errors="replace").replace("\r", "")
        cls.err = cls.boot.stderr.decode(errors="replace")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_direct_cases(self):
        got = dict(re.findall(r"^@case (\S+) (\S+)$", self.out, re.M))
        for case, _, data in DIRECT:
            with self.subTest(case):
                self.assertEqual(got.get(case), sha(data), self.out[:3000])

    def test_report(self):
        self.assertTrue(os.path.exists(self.report), self.out[-3000:] + self.err)
        with open(self.report) as f:
            lines = [line.rstrip("\n").split("\t") for line in f]
        self.assertEqual([(line[0], line[1]) for line in lines],
                         [(str(k), "torn" if torn else "whole") for k, torn in states()])
        for (k, torn), (_, _, status, digest) in zip(states(), lines):
            with self.subTest(name(k, torn)):
                want_status, want_out = expected(k, torn)
                self.assertEqual(int(status), want_status)
                self.assertRegex(digest, "^[0-9a-f]{64}$")
                if want_out is not None:
                    self.assertEqual(digest, sha(want_out))

    def test_failures_inside_the_record_pages(self):
        # The record is bytes 0 to 1087 of pages 32 to 34: a cut inside it
        # leaves neither record; a cut after its last 64 bytes (page 34's
        # first half) leaves the new one.
        failing = [name(k, torn) for k, torn in states() if expected(k, torn)[0]]
        self.assertEqual(failing, ["32-torn", "33", "33-torn", "34"])
        self.assertEqual(self.boot.returncode, 1, self.err)
        last = self.err.splitlines()[-1]
        self.assertRegex(last, r"^device: the check failed at 4 of 193 cut states: 32-torn to 34 \(193 states checked")

    def test_runs_printed(self):
        runs = re.findall(r"^pages (.*): status (\d+)$", self.out, re.M)
        self.assertEqual(runs, [("0-32", "0"), ("32-torn", "1"), ("33", "1"), ("33-torn", "1"), ("34", "1"),
                                ("34-torn to 96", "0")], self.out[-3000:])
        first = "pages 0-32: status 0\n    command=\n    status=OKAY\n    recovery=recovery\n    --show_text\n"
        self.assertIn(first, self.out)

    def test_flash_as_the_script_left_it(self):
        with open(self.flash, "rb") as f:
            after = f.read()
        # The cut state's write at pages 32 to 63 of mtd0 was dropped.
        self.assertEqual(after[:ERASE], B + SCRATCH[CHUNK:])
        self.assertEqual(after[ERASE:2 * ERASE], NEW_MISC)
        # The write past the record's end went on to the disk.
        self.assertEqual(after[2 * ERASE:], b"y\n" * (OVERFLOW // 2) + bytes(BIG - OVERFLOW))


class KeepOne(unittest.TestCase):
    def test_torn_cut_kept_in_a_copy(self):
        with tempfile.TemporaryDirectory(prefix="power-cut-") as d:
            mtd, flash, script, check = (os.path.join(d, f) for f in ("mtd", "flash.img", "update.sh", "check.sh"))
            texts = ((mtd, KEEP_TABLE), (script, 'miscctl -w -1 boot-recovery -3 "recovery $1"\n'),
                     (check, 'echo "cut=$CUT"\nmiscctl -w -2 CHECKED\nexit 7\n'))
            for path, text in texts:
                with open(path, "w") as f:
                    f.write(text)
            with open(flash, "wb") as f:
                f.write(SCRATCH + OLD_MISC)
            boot = run_device("-f", flash, "-t", mtd, "-c", check, "-k", "32-torn", script, "--wipe_data")
            out = boot.stdout.decode(errors="replace")
            self.assertEqual(boot.returncode, 7, boot.stderr.decode(errors="replace") + out)
            self.assertIn("cut=32-torn\n", out.replace("\r", ""))
            with open(flash, "rb") as f:
                self.assertEqual(f.read(), SCRATCH + OLD_MISC, "FLASH was changed")
            with open(flash + ".cut-32-torn", "rb") as f:
                copy = f.read()
            # Page 32's first half new: the command and the status (which the
            # check's own write changed in the copy) and the text's start.
            misc = copy[ERASE:]
            self.assertEqual(misc[:RECORD_AT], OLD_MISC[:RECORD_AT])
            self.assertEqual(misc[RECORD_AT:RECORD_AT + 32], b"boot-recovery".ljust(32, b"\0"))
            self.assertEqual(misc[RECORD_AT + 32:RECORD_AT + 64], b"CHECKED".ljust(32, b"\0"))
            # The script's argument reached it.
            self.assertEqual(misc[RECORD_AT + 64:RECORD_AT + TORN], b"recovery --wipe_data".ljust(TORN - 64, b"\0"))
            self.assertEqual(misc[RECORD_AT + TORN:], OLD_MISC[RECORD_AT + TORN:])
            self.assertEqual(copy[:ERASE], SCRATCH)


class BadInput(unittest.TestCase):
    """One line on standard error, exit status 2, and nothing started."""

    def test_refused(self):
        with tempfile.TemporaryDirectory(prefix="power-cut-") as d:
            flash, script = os.path.join(d, "new.img"), os.path.join(d, "s.sh")
            with open(script, "w") as f:
                f.write("true\n")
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
