"""The target executables on the virtual ARM device (virtual_device/
host/, which scripts/device.sh runs): a real kernel, whose own MTD
layer writes /proc/mtd, and the page_flash driver behind /dev/mtdN.

One boot (through the host side's functions) runs every case of CASES in order on one flash file, printing each
case's status, output and messages, with a host folder shared at /host;
then it writes a line to its standard error and dumps a partition to its
standard output.  The flash file, the folder and the two streams are then
checked from the host.  A second boot on the same file sees what the first
one wrote.  The exact call patterns are checked against the emulator, not
here; the page device cases of tests/flash_emulator/page_cases.txt, which
the emulator's suite runs too, run in the same boot with the target build's
flash_probe.

A boot of its own loads the kernel's NAND simulator and mtdblock and runs
both tools on that stack: exact through /dev/mtdblockN, misread through
the kernel's byte-counted /dev/mtdN (the known limitation, as it is).

Two more boots, through scripts/device.sh as a user types it: the shell
on a terminal, left with exit N; and commands piped in without a terminal,
stopped by a SIGINT once they have written to the flash.  The other signals
and the time limit stop the device while it still boots.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import base64
import os
import pty
import select
import shlex
import shutil
import signal
import subprocess
import unittest

from harness import CHUNK, ERASE, PAGE, RECORD_AT, RECORD_SIZE, REGION, mtd_table, pattern, printed, record
from device.harness import (DEVICE_SH, SOURCE_DIR, Folder, GuestScript, assert_bad_input, captured,
                            device_unprepared, processes_naming, started)
from device.model import PARAMETERS, sha

UNPREPARED = device_unprepared()
FAULTS = f"{PARAMETERS}/faults"

# (number, name, size, read-only); "miscdata" comes before "misc", so only
# an exact match finds misc.
PARTITIONS = [
    (0, "boot", 0x40000, False),
    (1, "miscdata", 0x20000, False),
    (2, "misc", 0x20000, False),
    (3, "system", 0x100000, False),
    (4, "cache", 0x20000, True),
    (5, "scratch", 0x20000, False),
    (6, "probe", 0x20000, False),
    (7, "probe-ro", 0x20000, True),
]
SIZE = {n: size for n, _, size, _ in PARTITIONS}
OFFSET = {n: sum(size for m, _, size, _ in PARTITIONS if m < n) for n in SIZE}
TABLE = mtd_table(*((n, size, name, ro) for n, name, size, ro in PARTITIONS))

# The table of page device cases that the emulator's suite runs too, run by
# the target build's flash_probe on the partitions it names.
PAGE_CASES = os.path.join(SOURCE_DIR, "tests", "flash_emulator", "page_cases.txt")
TARGET_DIR = os.environ.get("TOOLS_TARGET_DIR") or os.path.join(SOURCE_DIR, "build-target")
PROBE = os.path.join(TARGET_DIR, "flash_probe")  # made by the target build
PROBED = (6, 7)


def page_case_report():
    """What flash_probe --cases prints when every case passes."""
    with open(PAGE_CASES) as f:
        return "".join(f"ok {line[5:]}" for line in f if line.startswith("case "))


def initial_image(n):
    if n == 5:
        return bytes(SIZE[n])
    if n in PROBED:
        # As the page device cases expect: page P filled with the byte P + 1.
        return b"".join(bytes([(p + 1) & 0xFF]) * PAGE for p in range(SIZE[n] // PAGE))
    data = bytearray(pattern(SIZE[n], variant=n + 1))
    if n == 1:
        data[RECORD_AT:RECORD_AT + RECORD_SIZE] = record(b"", b"WRONG", b"miscdata")
    if n == 2:
        data[RECORD_AT:RECORD_AT + RECORD_SIZE] = record(b"", b"OKAY", b"recovery\n--show_text")
    return bytes(data)


def pages(n, first, count):
    """count pages of partition n's initial image from page first."""
    return initial_image(n)[first * PAGE:(first + count) * PAGE]


# A file of the shared folder that a case reads: every byte value but zero,
# then a zero, a carriage return and a newline.
PAYLOAD = pattern(100000, variant=9) + b"\0\r\n"
REFUSED = ("page-flash-load: refused by the driver: parts: not SIZE(NAME)[ro],... with sizes in whole erase blocks:"
           " 0x40000(boot),0x30000(odd); the partitions before stay\n")

# The pieces of the pipe case, each its own write with a pause after it, so
# that zq_flash's reads of its standard input come in these odd sizes.
PIECES = (1000, 7000, 513, 16384, 3000)
EMPTY = "command=\nstatus=\nrecovery=\n"
WIPE = "recovery\n--wipe_data"

# (name, guest shell text, exit status, standard error, standard output or
# None when the host checks it).  They run in this order on one flash.
CASES = [
    ("exact_name_over_prefix", "miscctl", 0, "", "command=\nstatus=OKAY\nrecovery=recovery\n--show_text\n"),
    ("rewrite_record", f"miscctl -w -1 boot-recovery -3 '{WIPE}'", 0, "", ""),
    ("read_back", "miscctl", 0, "", f"command=boot-recovery\nstatus=OKAY\nrecovery={WIPE}\n"),
    ("dump_from_start_page", "zq_flash -r 40 -s 5 -f /dev/mtd3", 0, "", None),
    ("dump_to_partition_end", "zq_flash -r 64 -s 2032 -f /dev/mtd3", 0, "", None),
    ("restore_round_trip",
     "zq_flash -r 64 -f /dev/mtd0 >/tmp/boot.bin && zq_flash -w -s 100 -f /dev/mtd3 </tmp/boot.bin &&"
     " zq_flash -r 64 -s 100 -f /dev/mtd3 | cmp - /tmp/boot.bin", 0, "", ""),
    ("restore_past_partition_end", "head -c 20000 /tmp/boot.bin | zq_flash -w -s 2040 -f /dev/mtd3",
     255, "failed to write.\n", ""),
    ("restore_from_pipe_in_pieces",
     "{ at=0; for n in " + " ".join(map(str, PIECES)) + "; do"
     " tail -c +$((at + 1)) /tmp/boot.bin | head -c $n; sleep 0.3; at=$((at + n)); done; }"
     " | zq_flash -w -s 300 -f /dev/mtd3", 0, "", ""),
    ("refused_number", "zq_flash -r 08 -f /dev/mtd3", 255, "failed to parse number '08'.\n", ""),
    ("dump_to_closed_stdout", "zq_flash -r 1 -f /dev/mtd3 >&-", 255, "failed to write output.\n", ""),
    ("restore_from_closed_stdin", "zq_flash -w -f /dev/mtd5 <&-", 255, "failed to read input.\n", ""),
    ("read_only_restore", "zq_flash -w -f /dev/mtd4 </tmp/boot.bin", 255, "failed to open /dev/mtd4.\n", ""),
    ("read_only_record_write", "miscctl -w -1 x -f /dev/mtd4", 1, "failed to write misc.\n", ""),
    ("read_only_dump", "zq_flash -r 1 -f /dev/mtd4", 0, "", None),
    ("short_read_in_dump", "with_faults read:2=8 zq_flash -r 64 -f /dev/mtd0", 0, "", None),
    ("short_read_of_record", "with_faults read:2=8 miscctl", 1, "failed to read misc.\n", EMPTY),
    ("failed_read_in_dump", "with_faults read:1=fail zq_flash -r 1 -f /dev/mtd0", 255, "failed to read.\n", ""),
    ("short_write_in_restore", "with_faults write:1=5 zq_flash -w -s 500 -f /dev/mtd3 </tmp/boot.bin",
     255, "failed to write.\n", ""),
    ("failed_write_of_record", "with_faults write:2=fail miscctl -w -1 lost", 1, "failed to write misc.\n", ""),
    ("failed_open_for_record_write", "with_faults open-rw:1=fail miscctl -w -1 lost", 1,
     "failed to write misc.\n", ""),
    ("failed_seek", "with_faults seek:1=fail zq_flash -r 1 -s 3 -f /dev/mtd0", 255, "failed to lseek.\n", ""),
    # The host checks boot.bin in the folder.
    ("shared_folder_both_ways",
     "sha256sum </host/payload | cut -d' ' -f1 && zq_flash -r 512 -f /dev/mtd0 >/host/boot.bin", 0, "",
     sha(PAYLOAD) + "\n"),
    # The page device cases, when there is a probe to run them.
    *([("page_device_cases", "flash_probe --cases /host/page_cases", 0, "", page_case_report())]
      if os.access(PROBE, os.X_OK) else []),
    # A list the driver refuses (0x30000 is not whole erase blocks): the
    # partitions before still serve.
    ("refused_partition_list", "page-flash-load '0x40000(boot),0x30000(odd)'; rc=$?; miscctl && exit $rc", 1,
     REFUSED, f"command=boot-recovery\nstatus=OKAY\nrecovery={WIPE}\n"),
    # Last, as it changes the table: no entry begins with "misc".
    ("no_misc_partition", "page-flash-load '0x40000(boot),0x20000(mis)' && miscctl", 1,
     "failed to find misc.\n", EMPTY),
]

# The guest's side of a table of cases: run_case NAME TEXT runs TEXT in a
# subshell and prints one line of its status, output and messages, which
# case_results reads.
RUN_CASE = r"""
encode() {
    base64 <"$1" | tr -d '\n'
}
run_case() {
    ( eval "$2" ) >/tmp/out 2>/tmp/err
    rc=$?
    sum=$(sha256sum </tmp/out | cut -d' ' -f1)
    echo "@case $1 $rc $sum $(wc -c </tmp/out) e:$(encode /tmp/err) o:$(head -c 4096 /tmp/out | base64 | tr -d '\n')"
}
"""


def case_lines(cases):
    return "\n".join(f"run_case {name} {shlex.quote(text)}" for name, text, *_ in cases)


def case_results(text):
    """The run_case lines of a boot's output: name: (status, SHA-256 and
    size of the output, messages, the output's first 4096 bytes)."""
    results = {}
    for line in text.decode(errors="replace").splitlines():
        words = line.split(" ")
        if len(words) == 7 and words[0] == "@case":
            results[words[1]] = (int(words[2]), words[3], int(words[4]), base64.b64decode(words[5][2:]),
                                 base64.b64decode(words[6][2:]))
    return results


def check_cases(test, cases, results):
    """Each case's status and messages, and its output where the table
    gives it."""
    for name, text, rc, err, out in cases:
        with test.subTest(name, command=text):
            test.assertIn(name, results)
            got_rc, _, _, got_err, got_out = results[name]
            got, want = (got_rc, got_err.decode(errors="replace")), (rc, err)
            if out is not None:  # together, so that a failure shows the output too
                got, want = got + (got_out.decode(errors="replace"),), want + (out,)
            test.assertEqual(got, want)


def check_dump(test, results, name, expected):
    test.assertIn(name, results)
    _, digest, size, _, _ = results[name]
    test.assertEqual((size, digest), (len(expected), sha(expected)))


GUEST_SCRIPT = GuestScript(r"""
with_faults() {
    echo "$1" >@@faults
    shift
    "$@"
    rc=$?
    echo >@@faults
    return $rc
}
""" + RUN_CASE + r"""
@@cases
# Then a line with a zero byte and a carriage return on standard error, and
# the system partition, binary, on standard output.
printf '@stderr\0\r\n' >&2
page-flash-load && echo @binary && zq_flash -r 2048 -f /dev/mtd3
""").substitute(faults=shlex.quote(FAULTS),
                cases=case_lines(CASES))

SMALL_TABLE = mtd_table((0, ERASE, "scratch"))


@unittest.skipIf(UNPREPARED, UNPREPARED)
class VirtualDevice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = Folder.of_class(cls, "device-")
        flash = b"".join(initial_image(n) for n, *_ in PARTITIONS)
        cls.table, cls.flash, script = cls.dir.files(("mtd", TABLE), ("flash.img", flash), ("cases.sh", GUEST_SCRIPT))
        cls.share = cls.dir.folder("share", ("payload", PAYLOAD))
        shutil.copy(PAGE_CASES, os.path.join(cls.share, "page_cases"))
        cls.status, cls.stdout, cls.stderr = captured(cls.table, lambda s: s.run_script(cls.flash, script),
                                                      share=cls.share)
        cls.text, _, cls.binary = cls.stdout.partition(b"@binary\n")
        cls.results = case_results(cls.text)
        with open(cls.flash, "rb") as f:
            cls.after = f.read()

    def partition(self, n):
        return self.after[OFFSET[n]:OFFSET[n] + SIZE[n]]

    def test_boot_ran_every_case(self):
        self.assertEqual(self.status, 0, self.stderr.decode(errors="replace"))
        self.assertEqual(sorted(self.results), sorted(c[0] for c in CASES), self.stdout[-2000:])

    def test_cases(self):
        check_cases(self, CASES, self.results)

    def dumped(self, name, expected):
        check_dump(self, self.results, name, expected)

    @unittest.skipUnless(os.access(PROBE, os.X_OK), f"no {PROBE}: the host build for this target folder makes it")
    def test_page_device_cases_ran(self):
        # Their results are checked with the other cases'.
        self.assertIn("page_device_cases", self.results)

    def test_dumps(self):
        # The count rounded up to whole chunks from the start page; only the
        # pages there at the partition's end; exactly the pages a short read
        # returned.
        self.dumped("dump_from_start_page", pages(3, 5, 64))
        self.dumped("dump_to_partition_end", pages(3, 2032, 16))
        self.dumped("read_only_dump", pages(4, 0, 32))
        self.dumped("short_read_in_dump", pages(0, 0, 40))

    def test_record_rewritten_in_place(self):
        before, after = initial_image(2), self.partition(2)
        # The last stored record: the failed writes after it changed nothing
        # of it (the write that failed was its chunk's).
        self.assertEqual(after[RECORD_AT:RECORD_AT + RECORD_SIZE], record(b"boot-recovery", b"OKAY", WIPE.encode()))
        self.assertEqual(after[:RECORD_AT], before[:RECORD_AT])
        self.assertEqual(after[RECORD_AT + RECORD_SIZE:], before[RECORD_AT + RECORD_SIZE:])
        self.assertEqual(self.partition(1), initial_image(1), "miscdata was written")

    def test_restores(self):
        system, before, boot = self.partition(3), initial_image(3), initial_image(0)
        data = boot[:64 * PAGE]

        def at(page, size):
            return system[page * PAGE:page * PAGE + size]

        self.assertEqual(at(100, len(data)), data)
        # The 8 pages left at the end took the first 8 pages of the chunk.
        self.assertEqual(at(2040, 8 * PAGE), data[:8 * PAGE])
        # One unbroken run from the pipe, zeros only after its end.
        total = sum(PIECES)
        padded = -(-total // PAGE) * PAGE
        self.assertEqual(at(300, padded), data[:total] + bytes(padded - total))
        self.assertEqual(at(300, padded + PAGE)[padded:], before[(300 * PAGE + padded):(300 * PAGE + padded + PAGE)])
        # A write that stored 5 pages: those 5, and nothing after them.
        self.assertEqual(at(500, 6 * PAGE), data[:5 * PAGE] + before[505 * PAGE:506 * PAGE])
        # Nothing else of the partition moved.
        written = [(100, 64), (2040, 8), (300, padded // PAGE), (500, 5)]
        expected = bytearray(before)
        for page, count in written:
            expected[page * PAGE:(page + count) * PAGE] = system[page * PAGE:(page + count) * PAGE]
        self.assertEqual(system, bytes(expected))

    def test_untouched_partitions(self):
        self.assertEqual(self.partition(0), initial_image(0))
        self.assertEqual(self.partition(4), initial_image(4), "the read-only partition was written")
        self.assertEqual(self.partition(5), initial_image(5), "a restore from a closed stdin wrote")
        self.assertEqual(self.partition(7), initial_image(7), "the read-only partition of the cases was written")

    def test_output_byte_exact(self):
        # Nothing but the cases' lines, then the partition as it is in the
        # flash file.
        self.assertEqual([line for line in self.text.splitlines() if not line.startswith(b"@case ")], [])
        self.assertEqual(len(self.binary), SIZE[3])
        self.assertTrue(self.binary == self.partition(3), "the dump differs from the flash file")

    def test_errors_apart(self):
        self.assertIn(b"\n@stderr\0\r\n", self.stderr)
        self.assertNotIn(b"@stderr", self.stdout)

    def test_shared_folder(self):
        # The device read the payload (CASES); what it wrote is there after
        # its power-off.
        with open(os.path.join(self.share, "boot.bin"), "rb") as f:
            self.assertTrue(f.read() == initial_image(0), "boot.bin is not the boot partition")

    def test_second_boot_sees_the_first(self):
        # Also: arguments reach the script as given, and its status is the
        # command's.
        script = self.dir.write("again.sh", 'printf "<%s>" "$@"; echo\nmiscctl\nexit 3\n')
        args = ["two words", "it's", ""]
        status, out, err = captured(self.table, lambda s: s.run_script(self.flash, script, args))
        self.assertEqual(status, 3, err.decode(errors="replace"))
        self.assertEqual(out.decode(errors="replace").replace("\r", ""),
                         f"<two words><it's><>\ncommand=boot-recovery\nstatus=OKAY\nrecovery={WIPE}\n")


# The kernel's own flash stack beside the page_flash driver's one misc
# partition: Linux's NAND simulator (nandsim: 512-byte pages, 16 KiB erase
# blocks, erased to 0xFF), which the kernel numbers after it, with its
# byte-counted /dev/mtdN and, through mtdblock, /dev/mtdblockN.
NAND_TABLE = mtd_table((0, ERASE, "misc"))
NAND_MISC = record(b"", b"OKAY", b"page_flash")
NAND_PAYLOAD = pattern(40000, variant=11)
NAND_PAGES = -(-len(NAND_PAYLOAD) // PAGE)
NAND_RECORD = record(b"boot-recovery", b"OKAY", WIPE.encode())


def nand_region(record_written):
    """The simulator's first 3 chunks as the cases leave them: the restored
    pages (the payload, zeros to the end of its last page), the rest still
    erased, and the record over them once it is written."""
    restored = NAND_PAYLOAD + bytes(NAND_PAGES * PAGE - len(NAND_PAYLOAD))
    region = bytearray(restored + b"\xff" * (REGION - len(restored)))
    if record_written:
        region[RECORD_AT:RECORD_AT + RECORD_SIZE] = NAND_RECORD
    return bytes(region)


# Through the kernel's /dev/mtdN a read of 32 "pages" brings 32 bytes, which
# the tools take for 32 pages, with zeros after them: zq_flash's one chunk
# holds bytes 0 to 31, and miscctl's record, at the start of its second
# read, bytes 32 to 63.
MISREAD_DUMP = nand_region(True)[:32] + bytes(CHUNK - 32)
MISREAD_RECORD = printed(nand_region(True)[32:64] + bytes(RECORD_SIZE - 32))

# (name, guest shell text, exit status, standard error, standard output or
# None when the host checks it), in this order; $char and $block are the
# simulator's devices.
NAND_CASES = [
    ("kernel_nodes", 'stat -c "%n %F %t %T" "$char" "$block"', 0, "",
     "/dev/mtd1 character special file 5a 2\n/dev/mtdblock1 block special file 1f 1\n"),
    ("restore_through_mtdblock", 'zq_flash -w -f "$block" </host/payload', 0, "", ""),
    ("dump_through_mtdblock", f'zq_flash -r {NAND_PAGES} -f "$block"', 0, "", None),
    # The kernel's own byte-counted read of what the tools stored.
    ("restore_on_the_nand", 'dd if="$char" bs=16384 count=3 2>/dev/null', 0, "", None),
    ("record_write_through_mtdblock", f"miscctl -w -1 boot-recovery -2 OKAY -3 '{WIPE}' -f \"$block\"", 0, "", ""),
    ("record_read_through_mtdblock", 'miscctl -f "$block"', 0, "", printed(NAND_RECORD).decode()),
    ("record_on_the_nand", 'dd if="$char" bs=16384 count=3 2>/dev/null', 0, "", None),
    # page_flash's misc, found in the kernel's table beside the simulator.
    ("page_flash_misc_still_found", "miscctl", 0, "", "command=\nstatus=OKAY\nrecovery=page_flash\n"),
    # The known limitation (the manual pages' CAVEATS): both misread the
    # kernel's /dev/mtdN and still succeed.
    ("dump_through_kernel_mtd_misreads", 'zq_flash -r 32 -f "$char"', 0, "", None),
    ("record_read_through_kernel_mtd_misreads", 'miscctl -f "$char"', 0, "", None),
]

NAND_SCRIPT = GuestScript(RUN_CASE + r"""
for m in nandsim mtd_blkdevs mtdblock; do
    insmod "/lib/$m.ko" || exit 1
done
n=$(sed -n 's/^mtd\([0-9]*\): .* "NAND simulator partition 0"$/\1/p' /proc/mtd)
[ -n "$n" ] || { cat /proc/mtd >&2; exit 1; }
char=/dev/mtd$n
block=/dev/mtdblock$n
[ -e "$char" ] || mknod "$char" c 90 $((2 * n))
[ -e "$block" ] || mknod "$block" b 31 "$n"
@@cases
""").substitute(cases=case_lines(NAND_CASES))


@unittest.skipIf(UNPREPARED, UNPREPARED)
class KernelFlashStack(unittest.TestCase):
    """Both tools on the kernel's own flash stack, in one boot: exact
    through /dev/mtdblockN, which counts in bytes as an image file does;
    misread through the kernel's /dev/mtdN, which counts in bytes where
    the tools count a character device in pages (asserted as it is, the
    known limitation)."""

    @classmethod
    def setUpClass(cls):
        cls.dir = Folder.of_class(cls, "device-")
        table, cls.flash, script = cls.dir.files(("mtd", NAND_TABLE), ("flash.img", cls.misc()),
                                                 ("nand.sh", NAND_SCRIPT))
        share = cls.dir.folder("share", ("payload", NAND_PAYLOAD))
        cls.status, cls.stdout, cls.stderr = captured(table, lambda s: s.run_script(cls.flash, script), share=share)
        cls.results = case_results(cls.stdout)

    @staticmethod
    def misc():
        data = bytearray(ERASE)
        data[RECORD_AT:RECORD_AT + RECORD_SIZE] = NAND_MISC
        return bytes(data)

    def test_boot_ran_every_case(self):
        self.assertEqual(self.status, 0, self.stderr.decode(errors="replace"))
        self.assertEqual(sorted(self.results), sorted(c[0] for c in NAND_CASES), self.stdout[-2000:])

    def test_cases(self):
        check_cases(self, NAND_CASES, self.results)

    def test_round_trip_through_mtdblock(self):
        check_dump(self, self.results, "dump_through_mtdblock", nand_region(False))
        check_dump(self, self.results, "restore_on_the_nand", nand_region(False))

    def test_record_through_mtdblock(self):
        check_dump(self, self.results, "record_on_the_nand", nand_region(True))

    def test_kernel_mtd_misread(self):
        check_dump(self, self.results, "dump_through_kernel_mtd_misreads", MISREAD_DUMP)
        check_dump(self, self.results, "record_read_through_kernel_mtd_misreads", MISREAD_RECORD)

    def test_page_flash_untouched(self):
        with open(self.flash, "rb") as f:
            self.assertTrue(f.read() == self.misc(), "the page_flash partition was written")


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Shell(unittest.TestCase):
    """The shell on a terminal gives device.sh the status of its exit N;
    Ctrl-D leaves a shell with 0, whatever the last command gave."""

    def test_exit_status(self):
        with Folder("device-") as tmp:
            pid, fd = pty.fork()
            if pid == 0:
                try:
                    os.execve(DEVICE_SH, [DEVICE_SH], dict(os.environ, TMPDIR=tmp.name))
                finally:
                    os._exit(127)
            seen = bytearray()

            def until(text, count=1):
                while seen.count(text) < count:
                    ready, _, _ = select.select([fd], [], [], 600)
                    self.assertTrue(ready, f"no {text!r} in {bytes(seen[-2000:])!r}")
                    try:
                        data = os.read(fd, 4096)
                    except OSError:
                        data = b""
                    self.assertTrue(data, f"no {text!r} in {bytes(seen[-2000:])!r}")
                    seen.extend(data)

            try:
                prompt = b"/root # "
                until(prompt)
                # A login shell within, left by Ctrl-D after a failed command.
                for n, keys in enumerate((b"sh -l\r", b"false\r", b"\x04"), start=2):
                    os.write(fd, keys)
                    until(prompt, n)
                os.write(fd, b'echo "inner=$?"\r')
                until(b"inner=0\r")
                os.write(fd, b"exit 7\r")
                _, status = os.waitpid(pid, 0)
            finally:
                os.close(fd)
            self.assertEqual(os.waitstatus_to_exitcode(status), 7, bytes(seen[-2000:]))
            self.assertEqual(os.listdir(tmp.name), [])


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Stops(unittest.TestCase):
    """SIGINT, SIGTERM and SIGHUP power the device off and give 128 + N, the
    time limit 124: one device: line, no qemu and no temporary file left."""

    def stopped(self, proc, tmp, status, line):
        out, err = proc.communicate(timeout=120)
        lines = err.decode(errors="replace").splitlines()
        self.assertEqual((proc.returncode, lines[-1:]), (status, [line]), err)
        self.assertEqual([x for x in lines if not x.startswith("device: ")], [], err)
        self.assertEqual(os.listdir(tmp), [])
        self.assertEqual(processes_naming(tmp), [])
        return out

    def test_piped_commands_stopped_by_sigint(self):
        # Without a terminal the commands piped in are the script.  Once
        # zq_flash has written two chunks, and still holds the device open for
        # the rest, a Ctrl-C's SIGINT: the two chunks are on the flash.
        data = (b"0123456789abcdef\n" * 2500)[:40000]
        commands = ("yes 0123456789abcdef | head -c 40000 >/tmp/data\n"
                    "head -c 32768 /tmp/data >/tmp/chunks\n"
                    "{ cat /tmp/data; sleep 1000; } | zq_flash -w -f /dev/mtd0 &\n"
                    "until zq_flash -r 64 -f /dev/mtd0 | cmp -s - /tmp/chunks; do sleep 0.1; done\n"
                    "echo written\n"
                    "wait\n")
        with Folder("device-") as d, Folder("device-") as tmp:
            table, flash = d.write("mtd", SMALL_TABLE), d.path("flash.img")
            proc = started("-f", flash, "-t", table, tmp=tmp.name, stdin=subprocess.PIPE)
            proc.stdin.write(commands.encode())
            proc.stdin.close()
            proc.stdin = None  # for communicate
            self.assertEqual(proc.stdout.readline(), b"written\n")
            os.killpg(proc.pid, signal.SIGINT)
            self.stopped(proc, tmp.name, 130, "device: stopped by SIGINT; the device is powered off")
            with open(flash, "rb") as f:
                self.assertTrue(f.read() == data[:32768] + bytes(0x20000 - 32768), "not the two chunks written")

    def test_while_booting(self):
        with Folder("device-") as d:
            script, table = d.files(("s.sh", "sleep 1000\n"), ("mtd", SMALL_TABLE))
            cases = [(sig, [], 128 + sig, f"device: stopped by {sig.name}; the device is powered off")
                     for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
            cases.append((None, ["-T", "1"], 124, "device: the time limit of 1 s is over; the device is powered off"))
            for sig, options, status, line in cases:
                with self.subTest(line), Folder("device-") as tmp:
                    proc = started(*options, "-t", table, script, tmp=tmp.name, stdin=subprocess.DEVNULL)
                    if sig is not None:
                        for progress in iter(proc.stderr.readline, b""):
                            if progress.startswith(b"device: booting"):
                                break
                        os.killpg(proc.pid, sig)
                    self.assertEqual(self.stopped(proc, tmp.name, status, line), b"")


class BadInput(unittest.TestCase):
    """One line on standard error and nothing started: no flash is made."""

    def test_refused(self):
        with Folder("device-") as d:
            flash = d.path("new.img")
            small, script = d.files(("small.img", bytes(ERASE)), ("s.sh", "true\n"))

            def table(text):
                return d.write(f"table{len(os.listdir(d.name))}", text)

            cases = [
                ("missing script", ["-f", flash, d.path("none.sh")], "no script"),
                ("number out of order", ["-f", flash, "-t", table('mtd0: 00020000 00020000 "a"\n'
                                                                  'mtd2: 00020000 00020000 "misc"\n'), script],
                 "line 2: mtd1 expected"),
                ("no quotes", ["-f", flash, "-t", table("mtd0: 00020000 00020000 misc\n"), script], "line 1: not"),
                ("part of an erase block", ["-f", flash, "-t", table('mtd0: 00030000 00020000 "misc"\n'), script],
                 "whole number of erase blocks"),
                ("table larger than the flash", ["-f", small, "-t", table('mtd0: 00040000 00020000 "misc"\n'),
                                                 script], "needs 262144 bytes"),
                ("time limit not in seconds", ["-f", flash, "-T", "5s", script], "-T takes whole seconds"),
                ("no folder to share", ["-f", flash, "-d", d.path("none"), script], "no folder"),
                ("long time limit not in seconds", ["--flash", flash, "--time-limit=5s", script],
                 "-T takes whole seconds"),
                ("unknown long option", ["-f", flash, "--flash-image", flash, script],
                 "unknown option --flash-image (-h for help)"),
                ("long option without its argument", ["-f", flash, "--table"], "--table needs an argument"),
                ("long option given an argument", ["-f", flash, "--all=yes", script], "--all takes no argument"),
                ("start of two long options", ["-f", flash, "--t", "x", script], "--t is the start of more than one"),
            ]
            for what, args, words in cases:
                with self.subTest(what):
                    assert_bad_input(self, [*args], words)
                    self.assertFalse(os.path.exists(flash))
                    self.assertEqual(os.path.getsize(small), ERASE)


if __name__ == "__main__":
    unittest.main()
