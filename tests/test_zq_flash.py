"""zq_flash: page dumps and restores, from the outside."""

import os
import resource
import stat
import unittest

from harness import CHUNK, PAGE, Flash, How, pattern

USAGE = (b"Usage:\nzq_flash -r pages -f device [-s pages] > file \n"
         b"zq_flash -w -f device [-s pages] < file\n")
PAGES = 100
IMAGE = pattern(PAGES * PAGE, variant=3)


def pages(first, count, image=IMAGE):
    return image[first * PAGE:(first + count) * PAGE]


def flash(image=IMAGE):
    return Flash(None, {0: image})


def restored(at_page, data, image=IMAGE):
    """image after writing data, zero-padded to whole pages, at a page."""
    padded = data + bytes(-len(data) % PAGE)
    start = at_page * PAGE
    return image[:start] + padded + image[start + len(padded):]


class Dump(unittest.TestCase):
    def test_counts_start_pages_and_rounding(self):
        cases = [
            (["-r", "1"], pages(0, 32)),
            (["-r", "32"], pages(0, 32)),
            (["-r", "33"], pages(0, 64)),
            (["-r", "0x40"], pages(0, 64)),
            (["-r", "010"], pages(0, 32)),
            (["-r", "1", "-s", "0x20"], pages(32, 32)),
            (["-s", "010", "-r", "1"], pages(8, 32)),
            (["-r", " +3"], pages(0, 32)),
            (["-w", "-r", "5"], pages(0, 32)),
            (["-o", "anything", "-r", "1"], pages(0, 32)),
            (["stray", "-r1", "-s", "90"], pages(90, 10)),     # the read ends part-way through its chunk
            (["-r", "64", "-s", "80"], pages(80, 20)),        # then a read of 0 pages, and the loop goes on
            (["-r", "1", "-s", str(PAGES)], b""),             # the start page is the end
            (["-r", "1", "-s", "4294967296"], b""),          # clamped to 2147483647, far past the end
            # beyond 64 bits: clamped too, where a reading that wrapped round would start at page 1 or 0
            (["-r", "1", "-s", "18446744073709551617"], b""),
            (["-r", "1", "-s", "0x10000000000000000"], b""),
        ]
        with flash() as f:
            for args, want in cases:
                with self.subTest(args=args):
                    r = f.run("zq_flash", "-f", "/dev/mtd0", *args)
                    self.assertEqual((r.rc, r.err), (0, b""))
                    self.assertEqual(r.out, want)
            self.assertEqual(f.image(0), IMAGE)

    def test_image_that_ends_inside_a_page(self):
        with flash(IMAGE[:PAGE * 3 + 100]) as f:
            r = f.run("zq_flash", "-r", "1", "-f", "/dev/mtd0")
            self.assertEqual(r.out, IMAGE[:PAGE * 3 + 100] + bytes(PAGE - 100))

    def test_dump_stops_where_the_image_ends(self):
        # 67 million empty reads would take minutes; the processor limit makes
        # such a loop fail instead of hang.
        with flash() as f:
            # The last two are clamped to 2147483647; wrapped round, they would read 1 page.
            for count in ("2147483647", "18446744073709551617", "+0x10000000000000001"):
                with self.subTest(count=count):
                    r = f.run("zq_flash", "-r", count, "-f", "/dev/mtd0", how=How(limits={resource.RLIMIT_CPU: 20}))
                    self.assertEqual((r.rc, r.err), (0, b""))
                    self.assertEqual(r.out, IMAGE)

    def test_full_output(self):
        with flash() as f, open("/dev/full", "wb") as full:
            r = f.run("zq_flash", "-r", "1", "-f", "/dev/mtd0", stdout=full)
            self.assertEqual((r.rc, r.err), (255, b"failed to write output.\n"))


class Restore(unittest.TestCase):
    def test_runs_of_whole_pages(self):
        cases = [
            ("1000 bytes", [], b"x" * 1000, 0),
            ("one byte more than a chunk", [], pattern(CHUNK + 1, 9), 0),
            ("a chunk and a half", [], pattern(CHUNK * 3 // 2, 9), 0),
            ("at a start page", ["-s", "0x2"], b"y" * 600, 2),
            ("-r 0 restores", ["-r", "0"], b"z" * 10, 0),
            ("-r -0 restores", ["-r", "-0"], b"z" * 10, 0),
            ("-w after -r", ["-r", "5", "-w"], b"z" * 10, 0),
            ("empty input", ["-w"], b"", 0),
        ]
        for name, args, data, at in cases:
            with self.subTest(name), flash() as f:
                r = f.run("zq_flash", "-f", "/dev/mtd0", *args, stdin=data)
                self.assertEqual((r.rc, r.err, r.out), (0, b"", b""))
                self.assertEqual(f.image(0), restored(at, data))

    def test_input_in_awkward_pieces_lands_unbroken(self):
        # Each piece arrives as a read of its own: odd sizes, pieces that
        # cross page and chunk boundaries, a chunk filled from many reads.
        sizes = [1000, 1, 511, 513, CHUNK - 2025 + 7, 3000, PAGE, 17]
        data = pattern(sum(sizes), 13)
        pieces, at = [], 0
        for size in sizes:
            pieces.append(data[at:at + size])
            at += size
        for page in (False, True):
            with self.subTest(page=page), flash() as f:
                r = f.run("zq_flash", "-w", "-s", "1", "-f", "/dev/mtd0", stdin=pieces, how=How(page=page))
                self.assertEqual((r.rc, r.err), (0, b""))
                self.assertEqual(f.image(0), restored(1, data))
                if page:
                    # one whole chunk, then the rest in whole pages
                    runs = [c[1] for c in r.device_calls() if c[0] == "write"]
                    self.assertEqual(runs, [32, -(-(len(data) - CHUNK) // PAGE)])

    def test_creates_a_missing_file(self):
        with flash() as f:
            r = f.run("zq_flash", "-w", "-f", "new.img", stdin=b"q" * 513)
            self.assertEqual((r.rc, r.err), (0, b""))
            path = f.file("new.img")
            with open(path, "rb") as created:
                self.assertEqual(created.read(), b"q" * 513 + bytes(511))
            umask = os.umask(0)
            os.umask(umask)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o666 & ~umask)

    def test_device_that_stores_part_of_a_run(self):
        with flash() as f:
            data = pattern(CHUNK * 2, 5)
            r = f.run("zq_flash", "-w", "-f", "/dev/mtd0", stdin=data,
                      how=How(limits={resource.RLIMIT_FSIZE: CHUNK + 1000}))
            self.assertEqual((r.rc, r.err), (255, b"failed to write.\n"))
            self.assertEqual(f.image(0)[:CHUNK], data[:CHUNK])

    def test_failed_read_of_input(self):
        with flash() as f:
            directory = os.open(f.root, os.O_RDONLY | os.O_DIRECTORY)   # reading a directory fails
            try:
                r = f.run("zq_flash", "-w", "-f", "/dev/mtd0", stdin=directory)
            finally:
                os.close(directory)
            self.assertEqual((r.rc, r.err), (255, b"failed to read input.\n"))
            self.assertEqual(f.image(0), IMAGE)


class CommandLine(unittest.TestCase):
    def test_usage_and_refusals(self):
        cases = [
            # (args, status, stderr); none of them may create or change the device
            (["-r", "1", "-f", "/dev/mtd0", "-h", "-f", "new.img"], 0, USAGE),
            (["-w", "-f", "new.img", "-h"], 0, USAGE),
            (["-w"], 255, USAGE),
            (["-r", "1"], 255, USAGE),
            (["-r", "-1", "-f", "new.img"], 255, b"failed to dump a negative page count.\n"),
            (["-r", "-2147483648", "-f", "/dev/mtd0"], 255, b"failed to dump a negative page count.\n"),
            (["-r", "1", "-f", "missing.img"], 255, b"failed to open missing.img.\n"),
            (["-r", "1", "-s", "-1", "-f", "/dev/mtd0"], 255, b"failed to lseek.\n"),
            (["-w", "-s", "-5", "-f", "/dev/mtd0"], 255, b"failed to lseek.\n"),
            # beyond 64 bits, clamped to -2147483648; wrapped round, these would be 1
            (["-r", "-18446744073709551615", "-f", "/dev/mtd0"], 255, b"failed to dump a negative page count.\n"),
            (["-w", "-s", "-18446744073709551615", "-f", "/dev/mtd0"], 255, b"failed to lseek.\n"),
            # a number must be the whole argument, or nothing is touched
            (["-r", "", "-f", "/dev/mtd0"], 255, b"failed to parse number ''.\n"),
            (["-r", "all", "-f", "/dev/mtd0"], 255, b"failed to parse number 'all'.\n"),
            (["-r", "08", "-f", "/dev/mtd0"], 255, b"failed to parse number '08'.\n"),
            (["-r", "0x", "-f", "/dev/mtd0"], 255, b"failed to parse number '0x'.\n"),
            (["-r", "2 ", "-f", "/dev/mtd0"], 255, b"failed to parse number '2 '.\n"),
            (["-f", "new.img", "-r", "1k"], 255, b"failed to parse number '1k'.\n"),
            (["-w", "-s", "junk", "-f", "/dev/mtd0"], 255, b"failed to parse number 'junk'.\n"),
            (["-w", "-f", "new.img", "-s", ""], 255, b"failed to parse number ''.\n"),
            (["-w", "-f", "new.img", "-s", "+"], 255, b"failed to parse number '+'.\n"),
        ]
        with flash() as f:
            for args, status, err in cases:
                with self.subTest(args=args):
                    r = f.run("zq_flash", *args, stdin=b"data")
                    self.assertEqual((r.rc, r.err, r.out), (status, err, b""))
                    self.assertFalse(os.path.exists(f.file("new.img")))
                    self.assertEqual(f.image(0), IMAGE)

    def test_help(self):
        # Under the emulator, which records every open of a device: -h and
        # the exact word --help open nothing.
        dumped = [("open", "/dev/mtd0", "O_RDONLY", "ok"), ("lseek", 0, 0), ("read", 32, 32), ("close",)]
        dump = ["-r", "1", "-f", "/dev/mtd0"]
        cases = [
            # (args, environment, status, stderr, stdout, calls); ARGV0 in stderr is the program's
            # name as invoked
            (["--help"], None, 0, USAGE, b"", []),
            ([*dump, "--help", "-x"], None, 0, USAGE, b"", []),           # nothing after it is parsed
            (["-w", "-f", "new.img", "-q", "--help"], None, 0, b"ARGV0: invalid option -- 'q'\n" + USAGE, b"", []),
            (["word", "--help", *dump], None, 0, USAGE, b"", []),
            # only the exact word: any other is read as letters, '-' first
            (["--hel", *dump], None, 0, b"ARGV0: invalid option -- '-'\n" + USAGE, b"", []),
            (["--helper", *dump], None, 0, b"ARGV0: invalid option -- '-'\n" + USAGE, b"", []),
            # nor where no option stands: as an argument, after --, after a word with POSIXLY_CORRECT
            (["-r", "1", "-f", "--help"], None, 255, b"failed to open --help.\n", b"", []),
            ([*dump, "--", "--help"], None, 0, b"", pages(0, 32), dumped),
            ([*dump, "word", "--help"], {"POSIXLY_CORRECT": "1"}, 0, b"", pages(0, 32), dumped),
        ]
        for args, env, status, err, out, calls in cases:
            with self.subTest(args=args), flash() as f:
                r = f.run("zq_flash", *args, env=env, stdin=b"data", how=How(page=True))
                err = err.replace(b"ARGV0", r.argv0.encode())
                self.assertEqual((r.rc, r.err, r.out), (status, err, out))
                self.assertEqual(r.calls, calls)
                self.assertFalse(os.path.exists(f.file("new.img")))
                self.assertEqual(f.image(0), IMAGE)
                if err == USAGE:
                    self.assertEqual(r.stderr_writes, [USAGE], "one write")

    def test_what_is_not_a_device_is_refused_at_once(self):
        with flash() as f:
            os.mkfifo(f.file("fifo"))   # nobody at the other end: an open would wait
            os.mkdir(f.file("folder"))
            for args, name in ((["-r", "1", "-f", "fifo"], "fifo"), (["-w", "-f", "fifo"], "fifo"),
                               (["-r", "1", "-f", "folder"], "folder"), (["-w", "-f", "folder"], "folder")):
                with self.subTest(args=args):
                    r = f.run("zq_flash", *args, stdin=b"data")
                    self.assertEqual((r.rc, r.err, r.out), (255, f"failed to open {name}.\n".encode(), b""))

    def test_parser_messages(self):
        with flash() as f:
            r = f.run("zq_flash", "-q", "-r", "1", "-f", "/dev/mtd0", "-s")
            self.assertEqual(r.err, (f"{r.argv0}: invalid option -- 'q'\n"
                                     f"{r.argv0}: option requires an argument -- 's'\n").encode())
            self.assertEqual((r.rc, r.out), (0, pages(0, 32)))


class ImageFileTransfers(unittest.TestCase):
    """Short and failed transfers of an image file and of the standard
    streams, and a failed flush, made to happen by the emulator."""

    def test_faults(self):
        data = pattern(CHUNK + 3000, 19)
        img = "dev/mtd0"
        cases = [
            # (name, args, watched, faults, status, stderr, output, image afterwards)
            ("short image reads are completed", ["-r", "33"], img, ["file-read:1=1000", "file-read:3=7"],
             0, b"", pages(0, 64), IMAGE),
            ("a read error inside a page", ["-r", "33"], img, ["file-read:1=1000", "file-read:2=fail"],
             255, b"failed to read.\n", b"", IMAGE),
            ("short writes to standard output are completed", ["-r", "64"], "stdout", ["file-write:1=100"],
             0, b"", pages(0, 64), IMAGE),
            ("a failed write to standard output", ["-r", "64"], "stdout", ["file-write:2=fail"],
             255, b"failed to write output.\n", pages(0, 32), IMAGE),
            ("short image writes are completed", ["-w", "-s", "3"], img, ["file-write:1=700", "file-write:2=1"],
             0, b"", b"", restored(3, data)),
            ("a failed image write", ["-w"], img, ["file-write:1=700", "file-write:2=fail"],
             255, b"failed to write.\n", b"", data[:700] + IMAGE[700:]),
            ("a failed flush is a failed write", ["-w"], img, ["fsync:1=fail"],
             255, b"failed to write.\n", b"", restored(0, data)),
            ("short reads of standard input", ["-w"], "stdin", ["file-read:1=10", "file-read:2=511"],
             0, b"", b"", restored(0, data)),
        ]
        for name, args, watched, faults, status, err, out, image in cases:
            with self.subTest(name), flash() as f:
                r = f.run("zq_flash", *args, "-f", img, stdin=data, how=How(watch=watched, faults=faults))
                self.assertEqual((r.rc, r.err), (status, err))
                self.assertEqual(r.out, out)
                self.assertEqual(f.image(0), image)


class ClosedStandardStreams(unittest.TestCase):
    """Started without one of its standard streams, the tool never lets the
    device take that descriptor, and the stream still behaves as closed."""

    def test_each_stream_closed(self):
        cases = [
            # (args, closed descriptor, status, stderr)
            (["-w", "-f", "/dev/mtd0"], 0, 255, b"failed to read input.\n"),
            (["-r", "1", "-f", "/dev/mtd0"], 1, 255, b"failed to write output.\n"),
            (["-w", "-s", "-5", "-f", "/dev/mtd0"], 2, 255, b""),
            (["-r", "1", "-s", "-1", "-f", "/dev/mtd0"], 2, 255, b""),
        ]
        for args, fd, status, err in cases:
            for page in (False, True):
                with self.subTest(args=args, closed=fd, page=page), flash() as f:
                    r = f.run("zq_flash", *args, stdin=b"data" * 300, how=How(closed=[fd], page=page))
                    self.assertEqual((r.rc, r.err), (status, err))
                    self.assertEqual(f.image(0), IMAGE)
                    self.assertTrue(all(n > 2 for n in r.device_fds), r.device_fds)

    def test_failed_write_with_stderr_closed(self):
        # The message of the failed write must not become the next write.
        data = pattern(CHUNK * 2, 17)
        with flash() as f:
            r = f.run("zq_flash", "-w", "-f", "/dev/mtd0", stdin=data,
                      how=How(page=True, faults=["write:1=10"], closed=[2]))
            self.assertEqual(r.rc, 255)
            self.assertEqual(r.device_calls(), [("open", "/dev/mtd0", "O_WRONLY|O_CREAT", "ok"), ("lseek", 0, 0),
                                                ("write", 32, 10), ("close",)])
            self.assertTrue(all(n > 2 for n in r.device_fds), r.device_fds)
            self.assertEqual(f.image(0), data[:10 * PAGE] + IMAGE[10 * PAGE:])


class PageDevice(unittest.TestCase):
    """On a character device that counts in pages, as on the target."""

    def run_dump(self, *args, faults=()):
        with flash() as f:
            return f.run("zq_flash", "-f", "/dev/mtd0", *args, how=How(page=True, faults=faults))

    def test_dump(self):
        r = self.run_dump("-r", "33", "-s", "0x20")
        self.assertEqual((r.rc, r.err, r.out), (0, b"", pages(32, 64)))
        self.assertEqual(r.device_calls(), [("open", "/dev/mtd0", "O_RDONLY", "ok"), ("lseek", 32, 32),
                                            ("read", 32, 32), ("read", 32, 32), ("close",)])

    def test_dump_reads_that_come_back_short(self):
        r = self.run_dump("-r", "96", faults=["read:1=5", "read:2=0"])
        self.assertEqual((r.rc, r.err), (0, b""))
        # the device position advances by the pages moved, not by those asked
        self.assertEqual(r.out, pages(0, 5) + pages(5, 32))
        self.assertEqual([c for c in r.calls if c[0] == "read"], [("read", 32, 5), ("read", 32, 0), ("read", 32, 32)])

    def test_dump_failures(self):
        for faults, err, reads in ((["read:2=fail"], b"failed to read.\n", 2),
                                   (["read:1=33"], b"failed to read.\n", 1),
                                   (["seek:1=fail"], b"failed to lseek.\n", 0),
                                   (["open-ro:1=fail"], b"failed to open /dev/mtd0.\n", 0),
                                   (["read:1=fail"], b"failed to read.\n", 1)):
            with self.subTest(faults=faults):
                r = self.run_dump("-r", "96", faults=faults)
                self.assertEqual((r.rc, r.err), (255, err))
                self.assertEqual(r.stderr_writes, [err])
                self.assertEqual(len([c for c in r.calls if c[0] == "read"]), reads)

    def test_long_message_is_one_write(self):
        path = "missing/" + "long-folder-name/" * 12 + "misc.img"
        r = self.run_dump("-r", "1", "-f", path)
        self.assertEqual(r.rc, 255)
        self.assertEqual(r.stderr_writes, [f"failed to open {path}.\n".encode()])

    def test_restore(self):
        data = pattern(CHUNK + 1000, 11)
        with flash() as f:
            r = f.run("zq_flash", "-w", "-s", "2", "-f", "/dev/mtd0", stdin=data, how=How(page=True))
            self.assertEqual((r.rc, r.err), (0, b""))
            self.assertEqual(f.image(0), restored(2, data))
            self.assertEqual(r.device_calls(), [("open", "/dev/mtd0", "O_WRONLY|O_CREAT", "ok"), ("lseek", 2, 2),
                                                ("write", 32, 32), ("write", 2, 2), ("close",)])

    def test_restore_onto_a_device_that_stores_part_of_a_run(self):
        data = pattern(CHUNK * 3, 11)
        with flash() as f:
            r = f.run("zq_flash", "-w", "-f", "/dev/mtd0", stdin=data, how=How(page=True, faults=["write:2=10"]))
            self.assertEqual((r.rc, r.err), (255, b"failed to write.\n"))
            self.assertEqual(r.stderr_writes, [b"failed to write.\n"])
            self.assertEqual(f.image(0)[:CHUNK + 10 * PAGE], data[:CHUNK + 10 * PAGE])
            self.assertEqual([c[0] for c in r.device_calls()].count("write"), 2)


if __name__ == "__main__":
    unittest.main()
