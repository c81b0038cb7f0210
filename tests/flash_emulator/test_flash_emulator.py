"""flash_emulator: emulated flash page devices, driven by flash_probe.

The probe makes the descriptor calls named on its command line and prints one
line per call; the emulator serves /proc/mtd and /dev/mtdN to it.  The
environment names the executables: FLASH_EMULATOR, FLASH_PROBE and, for the
ARM runs under qemu-arm, FLASH_PROBE_ARM.
"""

import ctypes
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from harness import EMULATOR, PAGE, emulator_command, emulator_log, mtd_table, read_file

PROBE = os.environ.get("FLASH_PROBE", "")
PROBE_ARM = os.environ.get("FLASH_PROBE_ARM", "")
QEMU_ARM = shutil.which("qemu-arm")


def kcmp_works():
    """Whether the kernel compares descriptions (kcmp), which the emulator
    needs to follow a device's descriptor to other numbers and processes."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open("/dev/null", os.O_RDONLY)
    try:
        pid = os.getpid()
        return libc.syscall(312, pid, pid, 0, fd, fd) == 0  # SYS_kcmp, KCMP_FILE
    finally:
        os.close(fd)


KCMP = kcmp_works()
NO_KCMP = ("no kcmp: a device is known only by the number that its open returned; a kernel with"
           " CONFIG_KCMP runs it")
NO_ARM = ("no ARM probe or no qemu-arm: scripts/install_deps.sh test installs qemu-arm and the cross compiler"
          " that builds the probe")
NOBODY = 65534


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


TABLE = mtd_table((0, 0x1000, "misc")).encode()
LETTERS = bytes(range(0x41, 0x41 + 26))  # A to Z


def image(pages, first=1):
    """pages pages, page i filled with the byte first + i."""
    return b"".join(bytes([(first + i) & 0xFF]) * PAGE for i in range(pages))


def filled(*page_bytes):
    """The hex text of pages filled with the given bytes, as the probe prints
    a buffer (0xee is a page that nothing was read into)."""
    return "".join(f"{b:02x}" * PAGE for b in page_bytes)


def unread(n):
    return filled(*[0xEE] * n)


def page_range(first, last):
    """filled() of an image() made with first=1, pages first to last-1."""
    return filled(*[(p + 1) & 0xFF for p in range(first, last)])


class Run:
    def __init__(self, rc, out, err, log):
        self.rc = rc
        self.out = out
        self.lines = out.decode().splitlines()
        self.err = err
        self.log = log

    def __repr__(self):
        short = [line[:80] for line in self.lines]
        return f"Run(rc={self.rc}, lines={short}, err={self.err!r}, log={self.log})"


@unittest.skipUnless(EMULATOR and PROBE, "FLASH_EMULATOR and FLASH_PROBE are not set: ctest in a host build for"
                                         " x86-64 Linux sets them")
class EmulatorTest(unittest.TestCase):
    """Each test gets a folder with a partition table file and images."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flash-emulator-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.mtd = self.path("mtd")
        with open(self.mtd, "wb") as f:
            f.write(TABLE)
        self.images = {}
        self.plain = set()  # the numbers served as image files (--image)

    def path(self, name):
        return os.path.join(self.dir, name)

    def add_device(self, number, data):
        self.images[number] = self.path(f"mtd{number}.img")
        with open(self.images[number], "wb") as f:
            f.write(data)

    def add_image(self, number, data):
        self.add_device(number, data)
        self.plain.add(number)

    def image_of(self, number):
        return read_file(self.images[number])

    def emulator_args(self, faults=(), mtd=True, log=True, file=None, emulator=EMULATOR):
        devices = [("--image" if number in self.plain else "--device", number, path)
                   for number, path in sorted(self.images.items())]
        return emulator_command(self.path("log") if log else None, self.mtd if mtd else None, devices, file, faults,
                                emulator)

    def run_raw(self, args, cwd=None, preexec_fn=None, stdin=None, input=None):
        proc = subprocess.run(args, capture_output=True, cwd=cwd or self.dir, timeout=120,
                              preexec_fn=preexec_fn, stdin=stdin, input=input)
        return Run(proc.returncode, proc.stdout, proc.stderr, emulator_log(self.path("log")))

    def unprivileged_copies(self):
        """Copies of the emulator and the probe in the test's folder, which
        is opened to everyone, for runs as nobody: the build folder may lie
        where nobody cannot reach it (a clone in a private home).  Skips the
        case where nobody cannot reach the test's folder either."""
        os.chmod(self.dir, 0o777)
        folder = self.dir
        while folder != os.path.dirname(folder):
            folder = os.path.dirname(folder)
            st = os.stat(folder)
            if not st.st_mode & stat.S_IXOTH and st.st_uid != NOBODY:
                self.skipTest(f"uid {NOBODY} cannot reach the temporary folder {self.dir}: {folder} is closed to it;"
                              " TMPDIR a folder that every user can reach runs it")
        copies = []
        for program in (EMULATOR, PROBE):
            copy = self.path(os.path.basename(program))
            shutil.copy(program, copy)
            os.chmod(copy, 0o755)
            copies.append(copy)
        return copies

    def probe(self, *ops, faults=(), mtd=True, command=None, cwd=None, file=None, stdin=None, input=None):
        command = command or [PROBE]
        return self.run_raw(self.emulator_args(faults, mtd, file=file) + command + list(ops), cwd=cwd,
                            stdin=stdin, input=input)


class PagesAtTheEnd(EmulatorTest):
    """Reads, writes and seeks count pages, and stop at the partition's end."""

    def test_table(self):
        end = "read 1 -> 0 " + unread(1)
        cases = [
            (["read:32", "read:1"], ["read 32 -> 8 " + page_range(0, 8) + unread(24), end], None),
            (["read:0"], ["read 0 -> 0 "], None),
            (["read:2", "read:2"], ["read 2 -> 2 " + page_range(0, 2), "read 2 -> 2 " + page_range(2, 4)], None),
            (["seek:6", "read:4", "read:1"], ["seek 6 -> 6", "read 4 -> 2 " + page_range(6, 8) + unread(2), end],
             None),
            (["seek:8", "read:1"], ["seek 8 -> 8", end], None),
            (["seek:100", "read:1"], ["seek 100 -> 100", end], None),
            (["seek:-1", "read:1"], ["seek -1 -> -1 EINVAL", "read 1 -> 1 " + page_range(0, 1)], None),
            # from the current position and from the end
            (["seek:2", "seek:3:1", "read:1"], ["seek 2 -> 2", "seek 3 -> 5", "read 1 -> 1 " + page_range(5, 6)],
             None),
            (["seek:-2:2", "read:4"], ["seek -2 -> 6", "read 4 -> 2 " + page_range(6, 8) + unread(2)], None),
            (["seek:-9:2"], ["seek -9 -> -1 EINVAL"], None),
            (["seek:0:3"], ["seek 0 -> -1 EINVAL"], None),
            (["seek:6", "write:4:a0"], ["seek 6 -> 6", "write 4 -> 2"], {6: 0xA0, 7: 0xA1}),
            (["seek:8", "write:1:a0"], ["seek 8 -> 8", "write 1 -> 0"], {}),
            (["seek:50", "write:1:a0"], ["seek 50 -> 50", "write 1 -> 0"], {}),
            (["write:2:a0", "read:1"], ["write 2 -> 2", "read 1 -> 1 " + page_range(2, 3)], {0: 0xA0, 1: 0xA1}),
            (["write:0:a0"], ["write 0 -> 0"], {}),
        ]
        for ops, want, changed in cases:
            with self.subTest(ops=ops):
                self.add_device(0, image(8))
                r = self.probe("open:/dev/mtd0:rw", *ops)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.lines, ["open /dev/mtd0 -> 3"] + want)
                want_image = bytearray(image(8))
                for p, b in (changed or {}).items():
                    want_image[p * PAGE:(p + 1) * PAGE] = bytes([b]) * PAGE
                self.assertEqual(self.image_of(0), bytes(want_image))

    def test_a_whole_chunk_in_the_middle(self):
        self.add_device(0, image(104))
        r = self.probe("open:/dev/mtd0:rw", "seek:40", "read:32", "write:32:10", "seek:-1:1", "read:1", "read:1")
        self.assertEqual(r.lines[1:], ["seek 40 -> 40", "read 32 -> 32 " + page_range(40, 72), "write 32 -> 32",
                                       "seek -1 -> 103", "read 1 -> 1 " + filled(0x2F), "read 1 -> 0 " + unread(1)])
        data = self.image_of(0)
        self.assertEqual(data[:72 * PAGE], image(72))
        self.assertEqual(data[72 * PAGE:], image(32, first=0x10))


CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_cases.txt")


def case_names():
    with open(CASES) as f:
        return [line[5:].rstrip("\n") for line in f if line.startswith("case ")]


class PageCases(EmulatorTest):
    """The table of page device cases that the virtual device's driver runs
    too (test_device.py): the probe compares what each case's calls print
    with the lines the table wants, and reports each case."""

    def run_table(self, command):
        self.add_device(6, image(256))
        self.add_device(7, image(256))
        args = self.emulator_args()
        # The second device is read-only.
        at = args.index(f"7={self.images[7]}")
        args[at] = f"7:ro={self.images[7]}"
        return self.run_raw(args + command + ["--cases", CASES])

    def check(self, r):
        report = "".join(f"ok {name}\n" for name in case_names())
        self.assertEqual(r.out.decode(), report)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.image_of(7), image(256), "the read-only device was written")

    def test_on_the_host(self):
        self.check(self.run_table([PROBE]))

    @unittest.skipUnless(PROBE_ARM and os.path.exists(PROBE_ARM) and QEMU_ARM, NO_ARM)
    def test_under_qemu(self):
        self.check(self.run_table([QEMU_ARM, "-cpu", "arm926", PROBE_ARM]))


class ReadOnlyDevices(EmulatorTest):
    def test_writers_refused_and_counted(self):
        self.add_device(0, image(4))
        args = self.emulator_args(faults=["open-rw:2=fail"])
        args[args.index(f"0={self.images[0]}")] = f"0:ro={self.images[0]}"
        r = self.run_raw(args + [PROBE, "open:/dev/mtd0:rw", "open:/dev/mtd0:wo+creat", "open:/dev/mtd0:rw",
                                 "open:/dev/mtd0:ro", "read:1"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.lines, ["open /dev/mtd0 -> -1 EACCES"] * 3
                         + ["open /dev/mtd0 -> 3", "read 1 -> 1 " + page_range(0, 1)])
        self.assertEqual(r.log[:3], ["open /dev/mtd0 O_RDWR -> -1 EACCES",
                                     "open /dev/mtd0 O_WRONLY|O_CREAT -> -1 EACCES",
                                     "open /dev/mtd0 O_RDWR -> -1 EACCES"])
        self.assertEqual(self.image_of(0), image(4))


class ImageFiles(EmulatorTest):
    """--image serves /dev/mtdN as the image file itself: a descriptor of the
    file, opened with the caller's flags, on which every call is the
    kernel's own, counted in bytes."""

    def test_calls_on_the_file_itself(self):
        self.add_image(0, LETTERS)
        # page device faults do not touch it
        r = self.probe("open:/dev/mtd0:rw", "stat", "bread:3", "bwrite:2:61", "seek:-1:2", "bread:5", "fsync",
                       "close", faults=["read:1=fail", "write:1=fail", "open-rw:1=fail", "seek:1=fail"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.lines, ["open /dev/mtd0 -> 3", "stat reg", "bread 3 -> 3 " + b"ABC".hex(), "bwrite 2 -> 2",
                                   "seek -1 -> 25", "bread 5 -> 1 " + b"Z".hex(), "fsync -> 0", "close -> 0"])
        self.assertEqual(r.log, ["open /dev/mtd0 O_RDWR -> 3"])
        self.assertEqual(self.image_of(0), b"ABCab" + LETTERS[5:])

    def test_open_flags(self):
        cases = [
            # (image options, open, line, image afterwards)
            ("0", "open:/dev/mtd0:wo+trunc", "open /dev/mtd0 -> 3", b""),
            ("0", "open:/dev/mtd0:wo+creat", "open /dev/mtd0 -> 3", LETTERS),
            ("0", "open:/dev/mtd0:rw+creat+excl", "open /dev/mtd0 -> -1 EEXIST", LETTERS),
            ("0:ro", "open:/dev/mtd0:wo+trunc", "open /dev/mtd0 -> -1 EACCES", LETTERS),
            ("0:ro", "open:/dev/mtd0:ro", "open /dev/mtd0 -> 3", LETTERS),
            ("0", "open:/dev/mtd1:wo+creat", "open /dev/mtd1 -> -1 ENOENT", LETTERS),
        ]
        for option, op, line, after in cases:
            with self.subTest(option=option, op=op):
                self.add_image(0, LETTERS)
                r = self.run_raw([EMULATOR, "--image", f"{option}={self.images[0]}", "--", PROBE, op])
                self.assertEqual(r.lines, [line])
                self.assertEqual(self.image_of(0), after)

    def test_beside_page_devices_and_with_file_faults(self):
        self.add_image(0, LETTERS)
        self.add_device(1, image(2))
        r = self.probe("open:/dev/mtd0:ro", "bread:5", "open:/dev/mtd1:ro", "read:1", "fd:3", "bread:5",
                       faults=["file-read:1=2"], file=self.images[0])
        self.assertEqual(r.lines, ["open /dev/mtd0 -> 3", "bread 5 -> 2 " + b"AB".hex(), "open /dev/mtd1 -> 4",
                                   "read 1 -> 1 " + page_range(0, 1), "bread 5 -> 5 " + b"CDEFG".hex()])
        self.assertEqual(r.log, ["open /dev/mtd0 O_RDONLY -> 3", "file-read 3 5 -> 2", "open /dev/mtd1 O_RDONLY -> 4",
                                 "read 4 1 -> 1"])


class FaultsFile(EmulatorTest):
    """The driver's faults parameter: a write of a fault list sets the
    faults; a list the driver refuses fails, with one line on stderr."""

    def test_refused_list(self):
        self.add_device(0, image(4))
        cases = [
            ("read:1=2,read:1=fail", "fault 'read:1=fail' repeats a call that already has a fault"),
            ("file-read:1=2", "bad fault 'file-read:1=2'"),
            ("mtd=fail", "bad fault 'mtd=fail'"),
            (",".join(f"read:{k}=fail" for k in range(1, 34)), "more than 32 faults"),
        ]
        for text, why in cases:
            with self.subTest(text=text):
                r = self.probe(f"faults:{text}", "open:/dev/mtd0:ro", "read:1")
                self.assertEqual(r.lines, [f"faults {text} -> -1 EINVAL", "open /dev/mtd0 -> 3",
                                           "read 1 -> 1 " + page_range(0, 1)])
                self.assertEqual(r.err, f"flash_emulator: faults: {why}\n".encode())

    def test_set_through_any_descriptor_and_logged(self):
        self.add_device(0, image(4))
        r = self.probe("open:/sys/module/page_flash/parameters/faults:wo", "bwrite:0:00", "read:1", "close",
                       "open:/sys/module/page_flash/parameters/faults:ro", "bwrite:1:00", "close",
                       "faults:seek:1=fail", "open:/dev/mtd0:ro", "seek:1", faults=["seek:1=fail"])
        self.assertEqual(r.lines, ["open /sys/module/page_flash/parameters/faults -> 3", "bwrite 0 -> 0",
                                   "read 1 -> 0 " + unread(1), "close -> 0",
                                   "open /sys/module/page_flash/parameters/faults -> 3", "bwrite 1 -> -1 EBADF",
                                   "close -> 0", "faults seek:1=fail -> 0", "open /dev/mtd0 -> 3",
                                   "seek 1 -> -1 EINVAL"])
        self.assertIn("faults 3 -> 12", r.log)  # "seek:1=fail\n"


class AccessModes(EmulatorTest):
    def test_modes(self):
        cases = [
            ("ro", ["read 1 -> 1 " + page_range(0, 1), "write 1 -> -1 EBADF"]),
            ("wo", ["read 1 -> -1 EBADF " + unread(1), "write 1 -> 1"]),
            ("rw", ["read 1 -> 1 " + page_range(0, 1), "write 1 -> 1"]),
            ("wo+creat", ["read 1 -> -1 EBADF " + unread(1), "write 1 -> 1"]),
            ("ro+trunc", ["read 1 -> 1 " + page_range(0, 1), "write 1 -> -1 EBADF"]),
        ]
        for mode, want in cases:
            with self.subTest(mode=mode):
                self.add_device(0, image(4))
                r = self.probe(f"open:/dev/mtd0:{mode}", "read:1", "write:1:c0")
                self.assertEqual(r.lines, ["open /dev/mtd0 -> 3"] + want)
                written = want[1] == "write 1 -> 1"
                page = 1 if want[0].startswith("read 1 -> 1") else 0
                expect = bytearray(image(4))
                if written:
                    expect[page * PAGE:(page + 1) * PAGE] = b"\xc0" * PAGE
                self.assertEqual(self.image_of(0), bytes(expect))

    def test_exclusive_create_of_a_device_fails(self):
        self.add_device(0, image(4))
        r = self.probe("open:/dev/mtd0:rw+creat+excl")
        self.assertEqual(r.lines, ["open /dev/mtd0 -> -1 EEXIST"])

    def test_device_is_a_character_device_and_the_table_a_file(self):
        self.add_device(0, image(4))
        r = self.probe("open:/dev/mtd0:ro", "stat", "open:/proc/mtd:ro", "stat", "cat")
        self.assertEqual(r.lines, ["open /dev/mtd0 -> 3", "stat chr", "open /proc/mtd -> 4", "stat reg",
                                   "cat " + TABLE.hex()])

    def test_table_is_read_only(self):
        for mode in ("wo", "rw", "ro+creat+excl"):
            with self.subTest(mode=mode):
                r = self.probe(f"open:/proc/mtd:{mode}")
                self.assertRegex(r.lines[0], r"^open /proc/mtd -> -1 E(ACCES|EXIST)$")


class Faults(EmulatorTest):
    def test_table(self):
        cases = [
            # a short read in the middle: the position moves by the pages moved
            (["read:2=8"], ["read:32", "read:32", "read:32"],
             ["read 32 -> 32 " + page_range(0, 32), "read 32 -> 8 " + page_range(32, 40) + unread(24),
              "read 32 -> 32 " + page_range(40, 72)], {}),
            # a result larger than asked: only the buffer's pages are moved
            (["read:1=40"], ["read:32", "read:1"],
             ["read 32 -> 40 " + page_range(0, 32), "read 1 -> 1 " + page_range(32, 33)], {}),
            (["read:1=0"], ["read:4", "read:1"], ["read 4 -> 0 " + unread(4), "read 1 -> 1 " + page_range(0, 1)], {}),
            (["read:1=fail"], ["read:4", "read:1"],
             ["read 4 -> -1 EIO " + unread(4), "read 1 -> 1 " + page_range(0, 1)], {}),
            (["write:2=31"], ["write:32:00", "write:32:40", "write:1:f0"],
             ["write 32 -> 32", "write 32 -> 31", "write 1 -> 1"],
             dict([(p, p) for p in range(32)] + [(32 + p, 0x40 + p) for p in range(31)] + [(63, 0xF0)])),
            (["write:1=fail"], ["write:2:00", "write:1:f0"], ["write 2 -> -1 EIO", "write 1 -> 1"], {0: 0xF0}),
            (["seek:2=fail"], ["seek:1", "seek:5", "read:1"],
             ["seek 1 -> 1", "seek 5 -> -1 EINVAL", "read 1 -> 1 " + page_range(1, 2)], {}),
            # reads and writes are counted apart
            (["read:2=fail", "write:2=fail"], ["write:1:00", "read:1", "write:1:00", "read:1"],
             ["write 1 -> 1", "read 1 -> 1 " + page_range(1, 2), "write 1 -> -1 EIO", "read 1 -> -1 EIO " + unread(1)],
             {0: 0}),
        ]
        for faults, ops, want, changed in cases:
            with self.subTest(faults=faults, ops=ops):
                self.add_device(0, image(100))
                r = self.probe("open:/dev/mtd0:rw", *ops, faults=faults)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.lines[1:], want)
                expect = bytearray(image(100))
                for p, b in changed.items():
                    expect[p * PAGE:(p + 1) * PAGE] = bytes([b]) * PAGE
                self.assertEqual(self.image_of(0), bytes(expect))

    def test_opens_count_by_access_mode(self):
        self.add_device(0, image(4))
        ops = ["open:/dev/mtd0:ro", "close", "open:/dev/mtd0:rw", "close", "open:/dev/mtd0:wo", "close",
               "open:/dev/mtd0:ro", "close", "open:/dev/mtd0:rw", "close", "open:/dev/mtd0:wo+creat", "close"]
        for fault, failing in (("open-ro:2=fail", 3), ("open-rw:1=fail", 1), ("open-wo:2=fail", 5)):
            with self.subTest(fault=fault):
                r = self.probe(*ops, faults=[fault])
                opens = [line for line in r.lines if line.startswith("open")]
                want = ["open /dev/mtd0 -> 3"] * 6
                want[failing] = "open /dev/mtd0 -> -1 EACCES"
                self.assertEqual(opens, want)

    def test_calls_count_across_devices(self):
        self.add_device(0, image(4))
        self.add_device(1, image(4, first=0x21))
        r = self.probe("open:/dev/mtd0:ro", "read:1", "open:/dev/mtd1:ro", "read:1", "read:1",
                       faults=["read:2=fail"])
        self.assertEqual(r.lines, ["open /dev/mtd0 -> 3", "read 1 -> 1 " + filled(1), "open /dev/mtd1 -> 4",
                                   "read 1 -> -1 EIO " + unread(1), "read 1 -> 1 " + filled(0x21)])

    def test_table_fails(self):
        for faults, mtd, extra in ((["mtd=fail"], True, []), ([], True, ["--mtd-fail"]), ([], False, [])):
            with self.subTest(faults=faults, mtd=mtd, extra=extra):
                args = self.emulator_args(faults, mtd)
                r = self.run_raw(args[:-1] + extra + ["--", PROBE, "open:/proc/mtd:ro"])
                self.assertEqual(r.lines, ["open /proc/mtd -> -1 ENOENT"])
                self.assertEqual(r.log, ["open /proc/mtd O_RDONLY -> -1 ENOENT"])


class LogFormat(EmulatorTest):
    def test_each_kind_of_line(self):
        self.add_device(0, image(8))
        self.add_device(2, image(8))
        r = self.probe("open:/proc/mtd:ro", "close",
                       "open:/dev/mtd0:wo+creat+trunc+append+cloexec", "seek:3", "write:2:00", "read:1",
                       "seek:1:2", "close",
                       "open:/dev/mtd2:rw", "read:9", "seek:-4", "err:done", "close",
                       "open:/dev/mtd7:ro", "open:/dev/mtd0:rw+creat+excl",
                       faults=["write:1=1"])
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.log, [
            "open /proc/mtd O_RDONLY -> 3",
            "open /dev/mtd0 O_WRONLY|O_CREAT|O_TRUNC|O_APPEND -> 3",
            "lseek 3 3 0 -> 3",
            "write 3 2 -> 1",
            "read 3 1 -> -1 EBADF",
            "lseek 3 1 2 -> 9",
            "close 3",
            "open /dev/mtd2 O_RDWR -> 3",
            "read 3 9 -> 8",
            "lseek 3 -4 0 -> -1 EINVAL",
            "stderr 646f6e650a",
            "close 3",
            "open /dev/mtd7 O_RDONLY -> -1 ENOENT",
            "open /dev/mtd0 O_RDWR|O_CREAT|O_EXCL -> -1 EEXIST",
        ])

    def test_without_a_log(self):
        self.add_device(0, image(2))
        r = self.run_raw(self.emulator_args(log=False) + [PROBE, "open:/dev/mtd0:ro", "read:4"])
        self.assertEqual(r.lines, ["open /dev/mtd0 -> 3", "read 4 -> 2 " + page_range(0, 2) + unread(2)])
        self.assertEqual(r.log, [])


class FileFaults(EmulatorTest):
    """--file names a plain file, or standard input or output, whose reads,
    writes and flushes the file faults count, in bytes."""

    def setUp(self):
        super().setUp()
        self.data = self.path("data")
        with open(self.data, "wb") as f:
            f.write(LETTERS)

    def data_now(self):
        with open(self.data, "rb") as f:
            return f.read()

    def test_table(self):
        h = lambda b: b.hex()  # noqa: E731
        cases = [
            # a short read: the next one goes on where it stopped
            ("rw", ["file-read:1=3"], ["bread:10", "bread:4", "seek:0:1"],
             ["bread 10 -> 3 " + h(b"ABC"), "bread 4 -> 4 " + h(b"DEFG"), "seek 0 -> 7"],
             ["file-read 3 10 -> 3"], LETTERS),
            ("rw", ["file-read:2=0"], ["bread:2", "bread:5", "bread:2"],
             ["bread 2 -> 2 " + h(b"AB"), "bread 5 -> 0 ", "bread 2 -> 2 " + h(b"CD")],
             ["file-read 3 5 -> 0"], LETTERS),
            # more than asked moves what was asked
            ("rw", ["file-read:1=100"], ["bread:4", "bread:1"],
             ["bread 4 -> 4 " + h(b"ABCD"), "bread 1 -> 1 " + h(b"E")], ["file-read 3 4 -> 4"], LETTERS),
            # at the end of the file, as the kernel counts it
            ("rw", ["file-read:2=10"], ["seek:24", "bread:5"], ["seek 24 -> 24", "bread 5 -> 2 " + h(b"YZ")],
             [], LETTERS),
            ("rw", ["file-read:1=10"], ["seek:24", "bread:5", "bread:5"],
             ["seek 24 -> 24", "bread 5 -> 2 " + h(b"YZ"), "bread 5 -> 0 "], ["file-read 3 5 -> 2"], LETTERS),
            # a failed read moves nothing
            ("rw", ["file-read:1=fail"], ["bread:5", "seek:0:1", "bread:2"],
             ["bread 5 -> -1 EIO ", "seek 0 -> 0", "bread 2 -> 2 " + h(b"AB")], ["file-read 3 5 -> -1 EIO"], LETTERS),
            ("rw", ["file-write:1=2"], ["bwrite:5:61", "seek:0:1", "bwrite:3:30"],
             ["bwrite 5 -> 2", "seek 0 -> 2", "bwrite 3 -> 3"], ["file-write 3 5 -> 2"], b"ab012" + LETTERS[5:]),
            ("rw", ["file-write:2=fail"], ["bwrite:2:61", "bwrite:2:63", "seek:0:1", "bwrite:2:65"],
             ["bwrite 2 -> 2", "bwrite 2 -> -1 EIO", "seek 0 -> 2", "bwrite 2 -> 2"], ["file-write 3 2 -> -1 EIO"],
             b"abef" + LETTERS[4:]),
            # the child's own description: its access mode and O_APPEND hold
            ("wo+append", ["file-write:1=2"], ["bwrite:5:61", "bwrite:1:7a"], ["bwrite 5 -> 2", "bwrite 1 -> 1"],
             ["file-write 3 5 -> 2"], LETTERS + b"abz"),
            ("ro", ["file-write:1=2"], ["bwrite:5:61"], ["bwrite 5 -> -1 EBADF"], ["file-write 3 5 -> -1 EBADF"],
             LETTERS),
            # reads, writes and flushes count apart; fsync and fdatasync together
            ("rw", ["file-read:2=1", "file-write:2=1", "fsync:2=fail"],
             ["bwrite:1:61", "bread:1", "fsync", "bwrite:2:62", "bread:2", "fdatasync", "fsync"],
             ["bwrite 1 -> 1", "bread 1 -> 1 " + h(b"B"), "fsync -> 0", "bwrite 2 -> 1", "bread 2 -> 1 " + h(b"D"),
              "fdatasync -> -1 EIO", "fsync -> 0"],
             ["file-write 3 2 -> 1", "file-read 3 2 -> 1", "fdatasync 3 -> -1 EIO"], b"aBbD" + LETTERS[4:]),
            ("rw", ["fsync:1=fail"], ["fsync", "fsync"], ["fsync -> -1 EIO", "fsync -> 0"], ["fsync 3 -> -1 EIO"],
             LETTERS),
        ]
        for mode, faults, ops, want, log, content in cases:
            with self.subTest(mode=mode, faults=faults, ops=ops):
                with open(self.data, "wb") as f:
                    f.write(LETTERS)
                r = self.probe(f"open:{self.data}:{mode}", *ops, faults=faults, file=self.data)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.lines[1:], want)
                self.assertEqual(r.log, log)
                self.assertEqual(self.data_now(), content)

    def test_only_the_named_file_counts_under_any_name(self):
        os.symlink("data", self.path("link"))
        other = self.path("other")
        with open(other, "wb") as f:
            f.write(b"0123456789")
        for name in ("data", "link", self.data, "./link"):
            with self.subTest(name=name):
                r = self.probe(f"open:{other}:rw", "bread:3", "fsync", "open:link:ro", "bread:3", "fsync", "dup",
                               "bread:3", faults=["file-read:2=1", "fsync:1=fail"], file=name)
                self.assertEqual(r.lines, [f"open {other} -> 3", "bread 3 -> 3 " + b"012".hex(), "fsync -> 0",
                                           "open link -> 4", "bread 3 -> 3 " + b"ABC".hex(), "fsync -> -1 EIO",
                                           "dup -> 5", "bread 3 -> 1 " + b"D".hex()])
                self.assertEqual(r.log, ["fsync 4 -> -1 EIO", "file-read 5 3 -> 1"])

    def test_standard_input(self):
        want = ["bread 3 -> 3 " + b"ABC".hex(), "bread 5 -> 2 " + b"DE".hex(), "bread 5 -> 5 " + b"FGHIJ".hex()]
        for kind in ("file", "pipe"):
            with self.subTest(kind=kind), open(self.data, "rb") as f:
                feed = dict(stdin=f) if kind == "file" else dict(input=LETTERS)
                r = self.probe("fd:0", "bread:3", "bread:5", "bread:5", faults=["file-read:2=2"], file="stdin", **feed)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.lines, want)
                self.assertEqual(r.log, ["file-read 0 5 -> 2"])

    def test_standard_output(self):
        # The probe's own report lines are writes to standard output too;
        # stdio writes the rest of a line that went out short.
        for faults, out, log in ((["file-write:1=4"], b"ABCDbwrite 10 -> 4\n", ["file-write 1 10 -> 4"]),
                                 (["file-write:1=fail"], b"bwrite 10 -> -1 EIO\n", ["file-write 1 10 -> -1 EIO"]),
                                 (["file-write:2=3"], b"ABCDEFGHIJbwrite 10 -> 10\n", ["file-write 1 16 -> 3"])):
            with self.subTest(faults=faults):
                r = self.probe("fd:1", "bwrite:10:41", faults=faults, file="stdout")
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.out, out)
                self.assertEqual(r.log, log)

    def test_runs_without_file_faults_are_unaffected(self):
        ops = [f"open:{self.data}:rw", "bread:3", "bwrite:2:61", "fsync", "fdatasync", "seek:0:1", "bread:30"]
        want = [f"open {self.data} -> 3", "bread 3 -> 3 " + b"ABC".hex(), "bwrite 2 -> 2", "fsync -> 0",
                "fdatasync -> 0", "seek 0 -> 5", "bread 30 -> 21 " + LETTERS[5:].hex()]
        for file, faults in ((None, []), (None, ["read:1=fail", "write:1=fail"]), (self.data, [])):
            with self.subTest(file=file, faults=faults):
                with open(self.data, "wb") as f:
                    f.write(LETTERS)
                r = self.probe(*ops, faults=faults, file=file)
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(r.lines, want)
                self.assertEqual(r.log, [])
                self.assertEqual(self.data_now(), b"ABCab" + LETTERS[5:])

    def test_unprivileged(self):
        # As root it runs as nobody; an ordinary user is unprivileged already.
        root = os.geteuid() == 0
        emulator, probe = self.unprivileged_copies() if root else (EMULATOR, PROBE)
        os.chmod(self.data, 0o666)
        r = self.run_raw(self.emulator_args(["file-read:1=2", "file-write:1=1"], file=self.data, emulator=emulator)
                         + [probe, f"open:{self.data}:rw", "bread:4", "bwrite:3:61", "bread:2"],
                         preexec_fn=drop_to_nobody if root else None)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.lines[1:], ["bread 4 -> 2 " + b"AB".hex(), "bwrite 3 -> 1", "bread 2 -> 2 " + b"DE".hex()])
        self.assertEqual(self.data_now(), b"ABa" + LETTERS[3:])

    def test_a_page_device_is_not_counted_and_cannot_be_flushed(self):
        self.add_device(0, image(4))
        r = self.probe("open:/dev/mtd0:rw", "fsync", "fdatasync", "read:1", "close", f"open:{self.data}:ro", "fsync",
                       faults=["fsync:1=fail", "file-read:1=fail"], file=self.images[0])
        self.assertEqual(r.lines, ["open /dev/mtd0 -> 3", "fsync -> -1 EINVAL", "fdatasync -> -1 EINVAL",
                                   "read 1 -> 1 " + page_range(0, 1), "close -> 0", f"open {self.data} -> 3",
                                   "fsync -> 0"])
        self.assertEqual(r.log, ["open /dev/mtd0 O_RDWR -> 3", "fsync 3 -> -1 EINVAL", "fdatasync 3 -> -1 EINVAL",
                                 "read 3 1 -> 1", "close 3"])


class StandardError(EmulatorTest):
    def test_each_write_is_one_line_and_still_reaches_stderr(self):
        r = self.probe("err:first", "errv:two :parts", "err:h\u00e9", "err:")
        self.assertEqual(r.err, "first\ntwo partsh\u00e9\n\n".encode())
        self.assertEqual(r.log, ["stderr " + b"first\n".hex(), "stderr " + b"two parts".hex(),
                                 "stderr " + "h\u00e9\n".encode().hex(), "stderr 0a"])

    def test_other_descriptors_are_not_recorded(self):
        r = self.probe("open:/proc/mtd:ro", "cat")
        self.assertEqual(r.log, ["open /proc/mtd O_RDONLY -> 3"])


class ExitStatus(EmulatorTest):
    def test_child_status(self):
        for ops, rc in ((["exit:0"], 0), (["exit:7"], 7), (["exit:255"], 255),
                        ([f"signal:{int(signal.SIGKILL)}"], 128 + signal.SIGKILL),
                        ([f"signal:{int(signal.SIGTERM)}"], 128 + signal.SIGTERM)):
            with self.subTest(ops=ops):
                self.assertEqual(self.probe(*ops).rc, rc)

    def test_killed_child_leaves_its_record(self):
        self.add_device(0, image(4))
        r = self.probe("open:/dev/mtd0:ro", "read:1", "err:bye", f"signal:{int(signal.SIGKILL)}", "read:1")
        self.assertEqual(r.rc, 128 + signal.SIGKILL)
        self.assertEqual(r.log, ["open /dev/mtd0 O_RDONLY -> 3", "read 3 1 -> 1", "stderr " + b"bye\n".hex()])

    def test_own_errors(self):
        odd = self.path("odd.img")
        with open(odd, "wb") as f:
            f.write(b"x" * 700)
        cases = [
            [EMULATOR, "--", self.path("no-such-program")],
            [EMULATOR, PROBE],
            [EMULATOR, "--"],
            [EMULATOR, "--frobnicate", "--", PROBE],
            [EMULATOR, "--mtd"],
            [EMULATOR, "--mtd", self.path("missing"), "--", PROBE],
            [EMULATOR, "--device", "0=" + self.path("missing"), "--", PROBE],
            [EMULATOR, "--device", "0=" + odd, "--", PROBE],
            [EMULATOR, "--device", "x=" + odd, "--", PROBE],
            [EMULATOR, "--device", "0:rw=" + self.mtd, "--", PROBE],
            [EMULATOR, "--device", ":ro=" + self.mtd, "--", PROBE],
            [EMULATOR, "--fault", "read:2=fail", "--fault", "read:2=fail", "--", PROBE],
            [EMULATOR, "--device", "0=" + self.mtd, "--device", "0=" + self.mtd, "--", PROBE],
            [EMULATOR, "--device", "0=" + self.mtd, "--image", "0=" + self.mtd, "--", PROBE],
            [EMULATOR, "--image", "0=" + self.path("missing"), "--", PROBE],
            [EMULATOR, "--image", "0=" + self.dir, "--", PROBE],
            [EMULATOR, "--image", "0", "--", PROBE],
            [EMULATOR, "--fault", "read:0=1", "--", PROBE],
            [EMULATOR, "--fault", "read:1=-3", "--", PROBE],
            [EMULATOR, "--fault", "seek:1=4", "--", PROBE],
            [EMULATOR, "--fault", "erase:1=fail", "--", PROBE],
            [EMULATOR, "--fault", "read:1=fail", "--fault", "read:1=2", "--", PROBE],
            [EMULATOR, "--log", self.path("no/such/folder/log"), "--", PROBE],
            [EMULATOR, "--fault", "file-read:1=2", "--", PROBE],
            [EMULATOR, "--fault", "fsync:1=fail", "--", PROBE],
            [EMULATOR, "--file", self.path("missing"), "--fault", "file-write:1=fail", "--", PROBE],
            [EMULATOR, "--file", "", "--", PROBE],
            [EMULATOR, "--file"],
            [EMULATOR, "--file", self.mtd, "--fault", "fsync:1=2", "--", PROBE],
            [EMULATOR, "--file", self.mtd, "--fault", "file-read:1=x", "--", PROBE],
            [EMULATOR, "--file", self.mtd, "--fault", "file-write:1=1", "--fault", "file-write:1=fail", "--", PROBE],
        ]
        for args in cases:
            with self.subTest(args=args[1:]):
                r = self.run_raw(args)
                self.assertEqual(r.rc, 125, r)
                self.assertTrue(r.err.startswith(b"flash_emulator: "), r)
                self.assertEqual(r.lines, [])


class Paths(EmulatorTest):
    def test_other_mtd_paths_fail_without_touching_dev(self):
        self.add_device(0, image(2))
        for path in ("/dev/mtd1", "/dev/mtd", "/dev/mtd00", "/dev/mtdblock0", "/dev/mtd0ro", "/dev/mtd/0",
                     "/dev/mtd123456789012345678901"):
            for mode in ("ro", "wo+creat"):
                with self.subTest(path=path, mode=mode):
                    r = self.probe(f"open:{path}:{mode}")
                    self.assertEqual(r.lines, [f"open {path} -> -1 ENOENT"])
                    self.assertEqual(len(r.log), 1)
                    self.assertTrue(r.log[0].endswith(" -> -1 ENOENT"), r.log)
                    self.assertFalse(os.path.lexists(path))

    def test_other_spellings_of_a_configured_device(self):
        self.add_device(0, image(2))
        for path, cwd in (("//dev/./mtd0", None), ("/dev/../dev//mtd0", None),
                          ("mtd0", "/dev"), ("../dev/mtd0", "/proc")):
            with self.subTest(path=path, cwd=cwd):
                r = self.probe(f"open:{path}:ro", "read:1", "stat", cwd=cwd)
                self.assertEqual(r.lines, [f"open {path} -> 3", "read 1 -> 1 " + page_range(0, 1), "stat chr"])
                self.assertEqual(r.log[0], f"open {path} O_RDONLY -> 3")

    def test_files_of_the_same_name_elsewhere_are_left_alone(self):
        os.makedirs(self.path("dev"))
        with open(self.path("dev/mtd0"), "wb") as f:
            f.write(b"plain")
        self.add_device(0, image(2))
        r = self.probe("open:dev/mtd0:ro", "stat", "cat")
        self.assertEqual(r.lines, ["open dev/mtd0 -> 3", "stat reg", "cat " + b"plain".hex()])
        self.assertEqual(r.log, [])


class Descriptors(EmulatorTest):
    def test_close_drops_the_device(self):
        self.add_device(0, image(4))
        plain = self.path("plain")
        with open(plain, "wb") as f:
            f.write(b"abc")
        r = self.probe("open:/dev/mtd0:ro", "read:1", "close", "open:/dev/mtd0:ro", "read:1", "close",
                       f"open:{plain}:ro", "cat", "stat")
        self.assertEqual(r.lines, ["open /dev/mtd0 -> 3", "read 1 -> 1 " + page_range(0, 1), "close -> 0",
                                   "open /dev/mtd0 -> 3", "read 1 -> 1 " + page_range(0, 1), "close -> 0",
                                   f"open {plain} -> 3", "cat " + b"abc".hex(), "stat reg"])
        self.assertEqual(r.log, ["open /dev/mtd0 O_RDONLY -> 3", "read 3 1 -> 1", "close 3",
                                 "open /dev/mtd0 O_RDONLY -> 3", "read 3 1 -> 1", "close 3"])

    def test_threads_share_the_descriptor(self):
        self.add_device(0, image(4))
        r = self.probe("open:/dev/mtd0:ro", "tread:1", "read:1", "tread:1")
        self.assertEqual(r.lines[1:], ["read 1 -> 1 " + page_range(0, 1), "read 1 -> 1 " + page_range(1, 2),
                                       "read 1 -> 1 " + page_range(2, 3)])

    @unittest.skipUnless(KCMP, NO_KCMP)
    def test_a_duplicate_shares_the_position_and_outlives_the_original(self):
        self.add_device(0, image(8))
        r = self.probe("open:/dev/mtd0:ro", "seek:2", "dup", "read:1", "fd:3", "read:1", "close", "fd:4", "read:1",
                       "close", "read:1")
        self.assertEqual(r.lines, ["open /dev/mtd0 -> 3", "seek 2 -> 2", "dup -> 4", "read 1 -> 1 " + page_range(2, 3),
                                   "read 1 -> 1 " + page_range(3, 4), "close -> 0", "read 1 -> 1 " + page_range(4, 5),
                                   "close -> 0", "read 1 -> -1 EBADF " + unread(1)])
        self.assertEqual(r.log, ["open /dev/mtd0 O_RDONLY -> 3", "lseek 3 2 0 -> 2", "read 4 1 -> 1", "read 3 1 -> 1",
                                 "close 3", "read 4 1 -> 1", "close 4"])

    @unittest.skipUnless(KCMP, NO_KCMP)
    def test_inherited_by_the_programs_that_a_shell_starts(self):
        self.add_device(0, image(8))
        script = f"exec 5</dev/mtd0; '{PROBE}' fd:5 read:1; '{PROBE}' fd:5 read:1"
        r = self.probe(command=["/bin/sh", "-c", script])
        self.assertEqual(r.lines, ["read 1 -> 1 " + page_range(0, 1), "read 1 -> 1 " + page_range(1, 2)])
        self.assertEqual([line for line in r.log if line.startswith("read")], ["read 5 1 -> 1"] * 2)

    def test_unprivileged(self):
        # As root it runs as nobody; an ordinary user is unprivileged already.
        emulator, probe = self.unprivileged_copies() if os.geteuid() == 0 else (EMULATOR, PROBE)
        self.add_device(0, image(4))
        for name in (self.images[0], self.mtd):
            os.chmod(name, 0o666)
        r = self.run_raw(self.emulator_args(emulator=emulator)
                         + [probe, "open:/proc/mtd:ro", "open:/dev/mtd0:rw", "seek:3", "write:1:77", "read:1"],
                         preexec_fn=drop_to_nobody if os.geteuid() == 0 else None)
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.lines, ["open /proc/mtd -> 3", "open /dev/mtd0 -> 4", "seek 3 -> 3", "write 1 -> 1",
                                   "read 1 -> 0 " + unread(1)])
        self.assertEqual(self.image_of(0), image(3) + b"\x77" * PAGE)


@unittest.skipUnless(PROBE_ARM and os.path.exists(PROBE_ARM) and QEMU_ARM, NO_ARM)
class UnderQemu(EmulatorTest):
    """qemu-arm makes the host calls for the guest.  The probe's static glibc
    needs more than the ti925t core offers, so it runs on an arm926."""

    def arm(self, *ops, faults=(), file=None):
        return self.probe(*ops, faults=faults, file=file, command=[QEMU_ARM, "-cpu", "arm926", PROBE_ARM])

    def test_same_results_as_on_the_host(self):
        ops = ["open:/proc/mtd:ro", "cat", "close", "open:/dev/mtd0:rw", "stat", "seek:6", "read:4", "seek:-1",
               "seek:-3:2", "write:2:50", "tread:1", "read:1", "err:from arm", "errv:a:b", "open:/dev/mtd5:ro",
               "exit:3"]
        runs = {}
        for name, run in (("host", self.probe), ("arm", self.arm)):
            self.add_device(0, image(8))
            r = run(*ops, faults=["read:2=9"])
            runs[name] = (r.rc, r.lines, r.log, r.err, self.image_of(0))
        self.assertEqual(runs["arm"], runs["host"])
        rc, lines, log, err, data = runs["arm"]
        self.assertEqual(rc, 3)
        self.assertIn("read 1 -> 9 " + page_range(7, 8), lines)
        self.assertEqual(data, image(5) + image(2, first=0x50) + image(1, first=8))

    def test_chunked_region(self):
        self.add_device(0, image(100))
        r = self.arm("open:/dev/mtd0:ro", "read:32", "read:32", "read:32", "close", faults=["read:3=8"])
        self.assertEqual(r.log, ["open /dev/mtd0 O_RDONLY -> 3", "read 3 32 -> 32", "read 3 32 -> 32",
                                 "read 3 32 -> 8", "close 3"])
        self.assertEqual(r.lines[3], "read 32 -> 8 " + page_range(64, 72) + unread(24))

    def test_file_faults_same_as_on_the_host(self):
        # qemu's own reads (of the executable, say) are not the named file's.
        data = self.path("data")
        ops = [f"open:{data}:rw", "bread:5", "bread:5", "bwrite:4:61", "bwrite:4:71", "fsync", "fdatasync",
               "seek:0:1", "fd:1", "bwrite:6:30"]
        for file, faults, log in (
                (data, ["file-read:1=2", "file-write:2=1", "fsync:2=fail"],
                 ["file-read 3 5 -> 2", "file-write 3 4 -> 1", "fdatasync 3 -> -1 EIO"]),
                ("stdout", ["file-write:9=2"], ["file-write 1 6 -> 2"])):
            runs = {}
            for name, run in (("host", self.probe), ("arm", self.arm)):
                with open(data, "wb") as f:
                    f.write(LETTERS)
                r = run(*ops, faults=faults, file=file)
                with open(data, "rb") as f:
                    runs[name] = (r.rc, r.out, r.log, f.read())
            with self.subTest(file=file):
                self.assertEqual(runs["arm"], runs["host"])
                self.assertEqual(runs["arm"][2], log)


if __name__ == "__main__":
    unittest.main()
