"""miscctl: the boot loader message on the misc partition, from the outside."""

import os
import resource
import unittest

from harness import CHUNK, PAGE, RECORD_AT, RECORD_SIZE, REGION, Flash, How, mtd_table, pattern, printed, record

IMAGE_SIZE = 0x20000


def misc_image(rec=None, size=IMAGE_SIZE, variant=7):
    """A misc partition of patterned bytes with rec at byte 16384."""
    data = bytearray(pattern(size, variant))
    if rec is not None:
        data[RECORD_AT:RECORD_AT + RECORD_SIZE] = rec
    return bytes(data)


USAGE = (b"Usage:\nmiscctl [-f device] [-r]\n"
         b"miscctl [-f device] -w [-1 command] [-2 status] [-3 recovery]\n"
         b"See miscctl(8).\n")
STORED = record(b"boot-recovery", b"OKAY", b"recovery\n--wipe_data")
TABLE = mtd_table((0, 0x40000, "boot"), (1, IMAGE_SIZE, "misc"), (2, 0x800000, "system"))


def misc_flash(rec=STORED, **kw):
    return Flash(TABLE, {1: misc_image(rec, **kw)})


class ModesAndOptions(unittest.TestCase):
    """What each command line prints and stores, on a partition image named
    with -f (the lookup has tests of its own)."""

    def check(self, args, shown=None, stored=None, env=None):
        with misc_flash() as flash:
            before = flash.image(1)
            r = flash.run("miscctl", "-f", "dev/mtd1", *args, env=env)
            self.assertEqual(r.rc, 0, r)
            self.assertEqual(r.err, b"")
            after = flash.image(1)
            if shown is not None:
                self.assertEqual(r.out, shown)
            else:
                self.assertEqual(r.out, b"")
            want = before if stored is None else before[:RECORD_AT] + stored + before[RECORD_AT + RECORD_SIZE:]
            self.assertEqual(after, want)

    def test_read_mode(self):
        for args in ([], ["-r"], ["-1", "new"], ["-w", "-r"], ["-1", "-w"], ["stray", "words"],
                     ["--", "-w"], ["-w", "-r", "-1", "x"]):
            with self.subTest(args=args):
                self.check(args, shown=printed(STORED))

    def test_write_mode(self):
        long_text = b"A" * 40
        cases = [
            (["-w"], STORED),
            (["-w", "-1", "boot-bootloader"], record(b"boot-bootloader", b"OKAY", b"recovery\n--wipe_data")),
            (["-w", "-2", ""], record(b"boot-recovery", b"", b"recovery\n--wipe_data")),
            (["-w", "-1", "a", "-1", "second"], record(b"second", b"OKAY", b"recovery\n--wipe_data")),
            (["-r", "-w", "-3", "r"], record(b"boot-recovery", b"OKAY", b"r")),
            (["-w", "-1", long_text.decode()], record(b"A" * 32, b"OKAY", b"recovery\n--wipe_data")),
            (["-w", "-3", "x" * 1500], record(b"boot-recovery", b"OKAY", b"x" * 1024)),
            (["-w", "-1", "", "-2", "", "-3", ""], record()),
            # clusters, attached arguments and an argument that starts with a dash
            (["-w1abc"], record(b"abc", b"OKAY", b"recovery\n--wipe_data")),
            (["-w", "-2", "-r"], record(b"boot-recovery", b"-r", b"recovery\n--wipe_data")),
            # options after other words are still taken
            (["word", "-w", "-1", "late"], record(b"late", b"OKAY", b"recovery\n--wipe_data")),
        ]
        for args, stored in cases:
            with self.subTest(args=args):
                self.check(args, stored=stored)

    def test_posixly_correct_stops_at_the_first_word(self):
        self.check(["word", "-w", "-1", "x"], env={"POSIXLY_CORRECT": "1"},
                   shown=printed(STORED))

    def test_parser_messages(self):
        with misc_flash() as flash:
            for args, message in ((["-x"], "invalid option -- 'x'"),
                                  (["-w", "-1"], "option requires an argument -- '1'"),
                                  (["-rq"], "invalid option -- 'q'"),
                                  (["-f"], "option requires an argument -- 'f'")):
                with self.subTest(args=args):
                    r = flash.run("miscctl", *args)
                    self.assertEqual(r.err, f"{r.argv0}: {message}\n".encode())
                    self.assertEqual(r.rc, 0)
            # the bad options were ignored: -w without its -1 still rewrote nothing new
            self.assertEqual(flash.image(1), misc_image(STORED))

    def test_usage(self):
        # Under the emulator, which records every open of the table and of a
        # device: -h and the exact word --help open nothing.
        shown = printed(STORED)
        looked_up = [("open", "/proc/mtd", "O_RDONLY", "ok")] + PageDevice.READ
        stored_help = record(b"--help", b"OKAY", b"recovery\n--wipe_data")
        cases = [
            # (args, environment, status, stderr, stdout, calls, record afterwards); ARGV0 in stderr
            # is the program's name as invoked
            (["-h"], None, 0, USAGE, b"", [], STORED),
            (["--help"], None, 0, USAGE, b"", [], STORED),
            (["-w", "-1", "boot-bootloader", "-f", "/dev/mtd1", "-h"], None, 0, USAGE, b"", [], STORED),
            (["-rh", "-w"], None, 0, USAGE, b"", [], STORED),                  # nothing after -h is parsed
            (["word", "--help", "-q"], None, 0, USAGE, b"", [], STORED),
            (["-x", "--help"], None, 0, b"ARGV0: invalid option -- 'x'\n" + USAGE, b"", [], STORED),
            # only the exact word: any other is read as letters, '-' first
            (["--hel"], None, 0, b"ARGV0: invalid option -- '-'\n" + USAGE, b"", [], STORED),
            (["--helper"], None, 0, b"ARGV0: invalid option -- '-'\n" + USAGE, b"", [], STORED),
            # nor where no option stands: as an argument, after --, after a word with POSIXLY_CORRECT
            (["-w", "-1", "--help"], None, 0, b"", b"", looked_up + looked_up + PageDevice.WRITE, stored_help),
            (["-f", "--help"], None, 1, b"failed to open --help.\n", printed(record()), [], STORED),
            (["--", "--help"], None, 0, b"", shown, looked_up, STORED),
            (["word", "--help"], {"POSIXLY_CORRECT": "1"}, 0, b"", shown, looked_up, STORED),
        ]
        for args, env, status, err, out, calls, rec in cases:
            with self.subTest(args=args), misc_flash() as flash:
                r = flash.run("miscctl", *args, env=env, how=How(page=True))
                err = err.replace(b"ARGV0", r.argv0.encode())
                self.assertEqual((r.rc, r.err, r.out), (status, err, out))
                self.assertEqual(r.calls, calls)
                self.assertEqual(flash.image(1), misc_image(rec))
                if err == USAGE:
                    self.assertEqual(r.stderr_writes, [USAGE], "one write")

    def test_full_fields_run_on_and_stop_at_the_record_end(self):
        with misc_flash(record(b"C" * 32, b"S" * 32, b"R" * 1024)) as flash:
            r = flash.run("miscctl")
            self.assertEqual(r.out, b"command=" + b"C" * 32 + b"S" * 32 + b"R" * 1024 + b"\nstatus=" + b"S" * 32
                             + b"R" * 1024 + b"\nrecovery=" + b"R" * 1024 + b"\n")
        with misc_flash(record(b"boot")) as flash:
            flash.run("miscctl", "-w", "-1", "X" * 40)
            self.assertEqual(flash.run("miscctl").out, printed(record(b"X" * 32)))
        with misc_flash(record(b"boot", b"okay")) as flash:
            flash.run("miscctl", "-w", "-1", "X" * 32)
            self.assertEqual(flash.run("miscctl").out, printed(record(b"X" * 32, b"okay")))

    def test_write_touches_only_the_record(self):
        with misc_flash() as flash:
            before = flash.image(1)
            flash.run("miscctl", "-w", "-1", "boot-recovery", "-3", "y" * 2000)
            after = flash.image(1)
            self.assertEqual(after[:RECORD_AT], before[:RECORD_AT])
            self.assertEqual(after[RECORD_AT + RECORD_SIZE:], before[RECORD_AT + RECORD_SIZE:])
            self.assertEqual(after[RECORD_AT + 64:RECORD_AT + RECORD_SIZE], b"y" * 1024)


def numbered_devices(numbers):
    """A device per number, each holding its own number as command."""
    return {n: misc_image(record(f"dev{n}".encode())) for n in numbers}


class PartitionLookup(unittest.TestCase):
    def check(self, table, numbers, shown=None, error=None):
        with Flash(table, numbered_devices(numbers)) as flash:
            r = flash.run("miscctl")
            if error:
                self.assertEqual((r.rc, r.err, r.out), (1, error, printed(record())))
            else:
                self.assertEqual((r.rc, r.err, r.out), (0, b"", printed(record(f"dev{shown}".encode()))))

    def test_which_entry_is_used(self):
        long_name = "misc" + "x" * 80
        cases = [
            ("exact name wins over an earlier prefix",
             mtd_table((2, IMAGE_SIZE, "miscdata"), (3, IMAGE_SIZE, "misc")), 3),
            ("first prefix when none is exact", mtd_table((2, IMAGE_SIZE, "miscdata"), (3, IMAGE_SIZE, "misc2")), 2),
            ("entry 0", mtd_table((0, IMAGE_SIZE, "misc")), 0),
            ("names with spaces, many entries",
             mtd_table(*[(n, 0x100000, f"part {n}") for n in range(9)], (9, IMAGE_SIZE, "misc"),
                       (10, 0x100000, "user data")), 9),
            ("name cut to 63 characters", mtd_table((4, IMAGE_SIZE, long_name)), 4),
            ("no closing quote", 'dev:    size   erasesize  name\nmtd5: 00020000 00020000 "misc\n', 5),
            # the unclosed name ends at its newline: it is a prefix, and the next line is read
            ("no closing quote, then the exact entry",
             'dev:    size   erasesize  name\nmtd5: 00020000 00020000 "misc\nmtd7: 00020000 00020000 "misc"\n', 7),
            ("no closing quote after 63 characters, then the exact entry",
             f'mtd5: 00020000 00020000 "{long_name}\nmtd8: 00020000 00020000 "misc"\n', 8),
            ("last line without newline", 'dev:    size   erasesize  name\nmtd6: 00020000 00020000 "misc"', 6),
            ("lines without sizes are skipped",
             'dev:    size   erasesize  name\nmtd1: "misc"\nmtd2: 20000 "misc"\nmtd3: 00020000 00020000 "misc"\n', 3),
            ("a heading that looks like an entry is not one", ' mtd1: 00020000 00020000 "misc"\nmtd2: 1 1 "misc"\n', 2),
            # 4294967298 would wrap round onto 2, and -1 is no partition
            ("numbers out of range are unusable",
             'mtd4294967298: 00020000 00020000 "misc"\nmtd-1: 00020000 00020000 "misc"\n'
             'mtd+5: 00020000 00020000 "misc2"\n', 5),
            ("a 0x without digits is no size",
             'mtd2: 0x 00020000 "misc"\nmtd3: 0x0 0X20000 "misc"\n', 3),
            ("a zero byte ends the line", 'mtd2: 1 1 "misc\0"\nmtd3: 1 1 "misc"\n', 2),
        ]
        for name, table, number in cases:
            with self.subTest(name):
                self.check(table, range(11), shown=number)

    def test_not_found(self):
        for name, table in (("no table", None), ("only mis", mtd_table((1, IMAGE_SIZE, "mis"))),
                            ("empty table", ""), ("name is case-sensitive", mtd_table((1, IMAGE_SIZE, "MISC")))):
            with self.subTest(name):
                self.check(table, [1], error=b"failed to find misc.\n")


class Failures(unittest.TestCase):
    """Every failure is one message, status 1, and nothing stored."""

    def test_write_mode_after_failed_lookup_stores_nothing(self):
        with Flash(mtd_table((1, IMAGE_SIZE, "boot")), {1: misc_image(STORED)}) as flash:
            r = flash.run("miscctl", "-w", "-1", "x")
            self.assertEqual((r.rc, r.err, r.out), (1, b"failed to find misc.\n", b""))
            self.assertEqual(flash.image(1), misc_image(STORED))

    def test_printout_that_cannot_be_written(self):
        with misc_flash() as flash, open("/dev/full", "wb") as full:
            r = flash.run("miscctl", stdout=full)
            self.assertEqual((r.rc, r.err), (1, b"failed to write output.\n"))

    def test_unopenable_device(self):
        with Flash(mtd_table((3, IMAGE_SIZE, "misc")), {}) as flash:
            for args in ([], ["-w", "-1", "x"]):
                r = flash.run("miscctl", *args)
                self.assertEqual((r.rc, r.err), (1, b"failed to open /dev/mtd3.\n"))

    def test_short_partition(self):
        for size in (0, 20000, REGION - PAGE):
            with self.subTest(size=size), misc_flash(size=size) as flash:
                before = flash.image(1)
                r = flash.run("miscctl")
                self.assertEqual((r.rc, r.err, r.out), (1, b"failed to read misc.\n", printed(record())))
                r = flash.run("miscctl", "-w", "-1", "x")
                self.assertEqual((r.rc, r.err), (1, b"failed to read misc.\n"))
                self.assertEqual(flash.image(1), before)

    def test_region_exactly_96_pages(self):
        with misc_flash(size=REGION) as flash:
            r = flash.run("miscctl", "-w", "-1", "x")
            self.assertEqual((r.rc, r.err), (0, b""))
            self.assertEqual(flash.image(1)[RECORD_AT:RECORD_AT + 2], b"x\0")

    def test_write_that_stores_fewer_pages(self):
        # a file-size limit inside the record's chunk makes the second chunk short
        with misc_flash() as flash:
            r = flash.run("miscctl", "-w", "-1", "x", how=How(limits={resource.RLIMIT_FSIZE: CHUNK + 3000}))
            self.assertEqual((r.rc, r.err), (1, b"failed to write misc.\n"))


class NamedDevice(unittest.TestCase):
    """-f names the misc partition's device; nothing is looked up."""

    def test_image_without_a_partition_table(self):
        with Flash(None, {1: misc_image(STORED)}) as flash:
            r = flash.run("miscctl", "-f", "dev/mtd1")
            self.assertEqual((r.rc, r.err, r.out), (0, b"", printed(STORED)))
            r = flash.run("miscctl", "-f", "elsewhere", "-w", "-1", "boot-bootloader", "-f", "dev/mtd1")
            self.assertEqual((r.rc, r.err, r.out), (0, b"", b""))
            self.assertEqual(flash.image(1), misc_image(record(b"boot-bootloader", b"OKAY", b"recovery\n--wipe_data")))

    def test_failures(self):
        with Flash(TABLE, {1: misc_image(STORED), 2: misc_image(STORED, size=REGION - PAGE)}) as flash:
            os.mkfifo(flash.file("fifo"))   # nobody at the other end: an open would wait
            for args, message in ((["-f", "missing.img"], b"failed to open missing.img.\n"),
                                  (["-w", "-1", "x", "-f", "fifo"], b"failed to open fifo.\n"),
                                  (["-f", "dev"], b"failed to open dev.\n"),
                                  (["-w", "-f", "dev/mtd2"], b"failed to read misc.\n")):
                with self.subTest(args=args):
                    r = flash.run("miscctl", *args)
                    self.assertEqual((r.rc, r.err), (1, message))
            self.assertEqual(flash.image(1), misc_image(STORED))

    def test_image_transfers(self):
        # Short and failed transfers and a failed flush, made to happen by the emulator.
        stored = misc_image(record(b"x", b"OKAY", b"recovery\n--wipe_data"))
        cases = [
            # (args, faults, status, stderr, output, image afterwards)
            ([], ["file-read:2=5000"], 0, b"", printed(STORED), misc_image(STORED)),
            ([], ["file-read:1=1000", "file-read:2=fail"], 1, b"failed to read misc.\n", printed(record()),
             misc_image(STORED)),
            (["-w", "-1", "x"], ["file-write:2=100", "file-write:5=3"], 0, b"", b"", stored),
            (["-w", "-1", "x"], ["fsync:1=fail"], 1, b"failed to write misc.\n", b"", stored),
        ]
        for args, faults, status, err, out, image in cases:
            with self.subTest(faults=faults), Flash(None, {1: misc_image(STORED)}) as flash:
                r = flash.run("miscctl", "-f", "dev/mtd1", *args, how=How(watch="dev/mtd1", faults=faults))
                self.assertEqual((r.rc, r.err, r.out), (status, err, out))
                self.assertEqual(flash.image(1), image)

    def test_page_device(self):
        with misc_flash() as flash:
            r = flash.run("miscctl", "-f", "/dev/mtd1", how=How(page=True))
            self.assertEqual((r.rc, r.out), (0, printed(STORED)))
            self.assertEqual(r.calls, PageDevice.READ)


class ClosedStandardStreams(unittest.TestCase):
    """Started without one of its standard streams, the tool never lets the
    device take that descriptor, and the stream still behaves as closed."""

    def test_each_stream_closed(self):
        wiped = misc_image(record(b"boot-recovery", b"", b"recovery\n--wipe_data"))
        cases = [
            # (args, closed descriptor, status, stderr, image afterwards)
            (["-w", "-2", ""], 0, 0, b"", wiped),
            ([], 1, 1, b"failed to write output.\n", misc_image(STORED)),
            (["-w", "-2", ""], 2, 0, b"", wiped),
        ]
        for args, fd, status, err, image in cases:
            for page in (False, True):
                with self.subTest(args=args, closed=fd, page=page), misc_flash() as flash:
                    r = flash.run("miscctl", *args, how=How(closed=[fd], page=page))
                    self.assertEqual((r.rc, r.err), (status, err))
                    self.assertEqual(flash.image(1), image)
                    self.assertTrue(all(n > 2 for n in r.device_fds), r.device_fds)

    def test_failed_write_with_stderr_closed(self):
        # The message of the failed write must not reach the device.
        with misc_flash() as flash:
            r = flash.run("miscctl", "-w", "-1", "x", how=How(page=True, faults=["write:2=3"], closed=[2]))
            self.assertEqual(r.rc, 1)
            self.assertEqual(r.device_calls(), PageDevice.READ + PageDevice.READ +
                             [("open", "/dev/mtd1", "O_RDWR", "ok"), ("write", 32, 32), ("write", 32, 3), ("close",)])
            self.assertTrue(all(n > 2 for n in r.device_fds), r.device_fds)


class PageDevice(unittest.TestCase):
    """On a character device that counts in pages, as on the target."""

    READ = [("open", "/dev/mtd1", "O_RDONLY", "ok"), ("read", 32, 32), ("read", 32, 32), ("read", 32, 32), ("close",)]
    WRITE = [("open", "/dev/mtd1", "O_RDWR", "ok"), ("write", 32, 32), ("write", 32, 32), ("write", 32, 32), ("close",)]

    def test_read_and_write_call_patterns(self):
        with misc_flash() as flash:
            r = flash.run("miscctl", how=How(page=True))
            self.assertEqual(r.out, printed(STORED))
            self.assertEqual(r.device_calls(), self.READ)
            self.assertEqual(r.calls[0], ("open", "/proc/mtd", "O_RDONLY", "ok"))
            before = flash.image(1)
            r = flash.run("miscctl", "-w", "-2", "", how=How(page=True))
            self.assertEqual((r.rc, r.out, r.err), (0, b"", b""))
            self.assertEqual(r.device_calls(), self.READ + self.READ + self.WRITE)
            want = (before[:RECORD_AT] + record(b"boot-recovery", b"", b"recovery\n--wipe_data")
                    + before[RECORD_AT + RECORD_SIZE:])
            self.assertEqual(flash.image(1), want)

    def test_device_faults(self):
        rd = ("read", 32, 32)
        ro = ("open", "/dev/mtd1", "O_RDONLY", "ok")
        cases = [
            # (faults, args, message, device calls)
            (["read:2=8"], [], b"failed to read misc.\n", [ro, rd, ("read", 32, 8), ("close",)]),
            (["read:1=fail"], ["-w", "-1", "x"], b"failed to read misc.\n", [ro, ("read", 32, -1), ("close",)]),
            (["read:5=8"], ["-w", "-1", "x"], b"failed to read misc.\n",
             self.READ + [ro, rd, ("read", 32, 8), ("close",)]),
            (["write:1=31"], ["-w"], b"failed to write misc.\n",
             self.READ + self.READ + [("open", "/dev/mtd1", "O_RDWR", "ok"), ("write", 32, 31), ("close",)]),
            (["write:3=fail"], ["-w"], b"failed to write misc.\n",
             self.READ + self.READ + self.WRITE[:3] + [("write", 32, -1), ("close",)]),
            (["open-rw:1=fail"], ["-w"], b"failed to write misc.\n",
             self.READ + self.READ + [("open", "/dev/mtd1", "O_RDWR", "EACCES")]),
            (["open-ro:1=fail"], [], b"failed to open /dev/mtd1.\n", [("open", "/dev/mtd1", "O_RDONLY", "EACCES")]),
        ]
        for faults, args, message, calls in cases:
            with self.subTest(faults=faults, args=args), misc_flash() as flash:
                before = flash.image(1)
                r = flash.run("miscctl", *args, how=How(page=True, faults=faults))
                self.assertEqual((r.rc, r.err), (1, message))
                self.assertEqual(r.stderr_writes, [message], "one message, one write")
                self.assertEqual(r.device_calls(), calls)
                if not faults[0].startswith("write"):
                    self.assertEqual(flash.image(1), before)

    def test_short_partition_and_missing_table(self):
        with misc_flash(size=REGION - 8 * 512) as flash:
            r = flash.run("miscctl", how=How(page=True))
            self.assertEqual((r.rc, r.err), (1, b"failed to read misc.\n"))
            self.assertEqual(r.device_calls()[1:4], [("read", 32, 32), ("read", 32, 32), ("read", 32, 24)])
        with Flash(None, {1: misc_image()}) as flash:
            r = flash.run("miscctl", how=How(page=True))
            self.assertEqual((r.rc, r.err, r.device_calls()), (1, b"failed to find misc.\n", []))


if __name__ == "__main__":
    unittest.main()
