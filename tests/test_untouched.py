"""What the tools must never touch, over many command lines and device faults.

These are invariants rather than exact call sequences: miscctl writes only
the misc region, only in write mode, only after two whole reads, as three
chunks of 32 pages from page 0 on a fresh descriptor; zq_flash never opens a
device for writing in dump mode, and opens nothing for -h or without -f.
"""

import unittest

from harness import CHUNK, PAGE, RECORD_AT, RECORD_SIZE, REGION, Flash, How, mtd_table, pattern

RECORD = range(RECORD_AT, RECORD_AT + RECORD_SIZE)
WRITE_FLAGS = ("O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND")

# (arguments, whether they ask for write mode)
MISCCTL_RUNS = [
    ([], False),
    (["-r"], False),
    (["-1", "boot-recovery", "-3", "r" * 3000], False),   # values without -w change nothing
    (["-w", "-2", "", "-r"], False),                       # the last of -r and -w decides
    (["-w"], True),
    (["-w", "-1", "c" * 100, "-2", "s" * 100, "-3", "r" * 5000], True),
]


def opens_for_writing(calls):
    return [c for c in calls if c[0] == "open" and any(f in c[2] for f in WRITE_FLAGS)]


def misc_flash(size):
    return Flash(mtd_table((0, 0x40000, "boot"), (1, size, "misc")), {1: pattern(size, variant=21)})


class MiscctlUntouched(unittest.TestCase):
    def check_image(self, before, after, wrote):
        self.assertEqual(len(after), len(before), "the partition changed size")
        self.assertEqual(after[REGION:], before[REGION:], "a byte past the misc region changed")
        changed = [i for i in range(min(len(before), REGION)) if before[i] != after[i]]
        self.assertEqual([i for i in changed if i not in RECORD], [], "a byte outside the record changed")
        if not wrote:
            self.assertEqual(changed, [])

    def test_images(self):
        for size in (REGION - PAGE, REGION, REGION + 100, 0x20000):
            for args, write_mode in MISCCTL_RUNS:
                with self.subTest(size=size, args=args[:3]), misc_flash(size) as flash:
                    before = flash.image(1)
                    flash.run("miscctl", *args)
                    self.check_image(before, flash.image(1), wrote=write_mode and size >= REGION)

    def test_page_devices(self):
        faults = [[], ["read:1=fail"], ["read:2=8"], ["read:3=0"], ["read:3=33"], ["read:4=fail"],
                  ["read:6=31"], ["open-ro:2=fail"], ["open-rw:1=fail"], ["write:1=fail"],
                  ["write:2=31"], ["write:2=33"], ["write:3=0"]]
        # each fault under both write-mode runs; read mode never gets as far as a write fault
        cases = [(0x20000, f, run) for f in faults for run in MISCCTL_RUNS if run[1] or f in ([], faults[2])]
        cases += [(size, [], run) for size in (REGION - PAGE, REGION) for run in MISCCTL_RUNS]
        for size, fault, (args, write_mode) in cases:
            with self.subTest(size=size, faults=fault, args=args[:3]), misc_flash(size) as flash:
                before = flash.image(1)
                r = flash.run("miscctl", *args, how=How(page=True, faults=fault))
                calls = r.device_calls()
                self.assertNotIn("lseek", [c[0] for c in calls])
                self.assertEqual({c[1] for c in calls if c[0] in ("read", "write")} - {32}, set(),
                                 "every transfer is one chunk")

                rw_opens = opens_for_writing(calls)
                reads = [c for c in calls if c[0] == "read"]
                writes = [c for c in calls if c[0] == "write"]
                both_read = len(reads) == 6 and all(c[2] == 32 for c in reads)
                if not (write_mode and both_read):
                    self.assertEqual((rw_opens, writes), ([], []), "written without two whole reads")
                else:
                    self.assertEqual([c[2] for c in rw_opens], ["O_RDWR"])
                    at = calls.index(rw_opens[0])
                    self.assertEqual(reads, calls[1:4] + calls[6:9], "reads all precede the read-write open")
                    # right after a fresh open, so the chunks land on pages 0 to 95
                    self.assertEqual(calls[at + 1:at + 1 + len(writes)], writes)
                    self.assertLessEqual(len(writes), 3)
                    if not fault:
                        self.assertEqual(len(writes), 3)
                        self.assertEqual(calls[at + 4:], [("close",)])
                self.check_image(before, flash.image(1), wrote=bool(writes))


class ZqFlashUntouched(unittest.TestCase):
    IMAGE = pattern(100 * PAGE, variant=22)

    def test_dump_never_opens_for_writing(self):
        dumps = [["-r", "1"], ["-r", "96", "-s", "50"], ["-w", "-r", "5"], ["-r", "1", "-s", "1000"],
                 ["-o", "out", "-r", "33"], ["-r", "5", "-s", "-1"], ["-r", "0x40", "-w", "-r", "1"]]
        faults = [[], ["read:1=fail"], ["read:1=0"], ["read:2=33"], ["seek:1=fail"]]
        for args in dumps:
            for fault in faults:
                with self.subTest(args=args, faults=fault), Flash(None, {0: self.IMAGE}) as flash:
                    r = flash.run("zq_flash", "-f", "/dev/mtd0", *args, stdin=pattern(CHUNK, 2),
                                  how=How(page=True, faults=fault))
                    self.assertEqual(opens_for_writing(r.calls), [])
                    self.assertNotIn("write", [c[0] for c in r.calls])
                    self.assertEqual(flash.image(0), self.IMAGE)

    def test_help_and_missing_device_open_nothing(self):
        for args in (["-h"], ["-f", "/dev/mtd0", "-h"], ["-w", "-f", "/dev/mtd0", "-h", "-f", "/dev/mtd1"],
                     ["-r", "1", "-f", "/dev/mtd0", "-h"], [], ["-w"], ["-r", "1"], ["-s", "3", "-w"],
                     ["-r", "-1", "-f", "/dev/mtd0"]):
            with self.subTest(args=args), Flash(mtd_table((0, 0x20000, "misc")), {0: self.IMAGE}) as flash:
                r = flash.run("zq_flash", *args, stdin=b"data", how=How(page=True))
                self.assertEqual(r.calls, [])
                self.assertEqual(flash.image(0), self.IMAGE)


if __name__ == "__main__":
    unittest.main()
