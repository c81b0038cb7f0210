"""Who wrote each recorded entry: the power cut runner's "writers" file,
which the driver's notes of each write's process give (its pid and command
line) in runs of one writer's entries on consecutive pages.

A sweep of an update in three commands, miscctl -w on misc, a restore
with zq_flash -w into system from a start page and miscctl -w again, has
its writers file compared with what the script itself says: which pages
each command writes, where its partition begins in the table, the pid that
each command ran as (the script prints it) and its command line.  The same
script recorded in erase blocks gives each erase a line of its own.  A
sweep of two cuts (-b BOOT -n 2) gives BOOT's lines under each of SCRIPT's
states that has a sub-sweep of its own: each state whose flash no earlier
state had, by a model of the flash (BOOT reads none of it, so those after
the first take its recording again, with its pids); its grouped output's
one rectangle names SCRIPT's command and BOOT's two, with their partitions
and pages.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import functools
import io
import re
import shlex
import unittest

from harness import ERASE, PAGE, mtd_table, pattern
from device import model
from device.harness import Folder, GuestScript, captured, device, device_unprepared
from virtual_device import host
from virtual_device.host import writers

UNPREPARED = device_unprepared()

# boot, misc and system, one erase block each but system, of two.
PARTS = ((0, ERASE, "boot"), (1, ERASE, "misc"), (2, 2 * ERASE, "system"))
TABLE = mtd_table(*PARTS)
FLASH = pattern(4 * ERASE, variant=11)
MISC_PAGES = 96  # miscctl rewrites pages 0 to 95 of misc
RESTORE_AT, RESTORE_PAGES = 5, 40  # zq_flash's pages 5 to 44 of system


def offset(number):
    """The first page of partition number, from the table."""
    return sum(size for n, size, _ in PARTS if n < number) // PAGE


# SCRIPT's commands, each with its input, the partition it writes, its
# first page there and its count of pages.  run() starts each one alone
# and prints its pid (the process that writes) on an "@pid" line.
COMMANDS = (
    ("/dev/null", ("miscctl", "-w", "-1", "boot-recovery"), 1, 0, MISC_PAGES),
    ("/tmp/image", ("zq_flash", "-w", "-s", str(RESTORE_AT), "-f", "/dev/mtd2"), 2, RESTORE_AT, RESTORE_PAGES),
    ("/dev/null", ("miscctl", "-w", "-3", "recovery --wipe_data"), 1, 0, MISC_PAGES),
)
SCRIPT = GuestScript(r"""run() {
    input=$1
    shift
    "$@" <"$input" &
    echo "@pid $!"
    wait $!
}
yes abcdefg | head -c @@size >/tmp/image
@@commands
""").substitute(size=RESTORE_PAGES * PAGE, commands="\n".join(
    "run " + shlex.join((stdin, *words)) for stdin, words, *_ in COMMANDS))
CHECK = "miscctl >/dev/null\n"


def pids(out):
    """The pids that SCRIPT printed, in order."""
    return re.findall(r"^@pid (\d+)\r?$", out.decode(errors="replace"), re.M)


def cmdline_field(words):
    """A command's arguments as the writers file has them: apart by
    spaces, and in them a space, a backslash and a control byte in
    octal."""
    return " ".join(re.sub(r"[\x00-\x20\\\x7f]", lambda m: f"\\{ord(m.group()):03o}", w) for w in words)


def page_runs(level, commands, pids, first=1):
    """The writers lines of commands (as COMMANDS) recorded a page an
    entry, with their pids, from entry first on."""
    lines = []
    for (_, words, part, at, count), pid in zip(commands, pids):
        lines.append(f"{level} {first} {count} {offset(part) + at} {pid} {cmdline_field(words)}")
        first += count
    return lines


def erase_block_runs(level, commands, pids, block_pages):
    """The same recorded in erase blocks: each write an erase entry a block
    it touches, then every page of those blocks.  The tools write at most
    32 pages a call, each call from a whole chunk of 32 on, so that a
    command's writes are its pages in chunks counted from its first page."""
    lines, first = [], 1
    for (_, words, part, at, count), pid in zip(commands, pids):
        for chunk in range(at, at + count, 32):
            start, end = offset(part) + chunk, offset(part) + min(chunk + 32, at + count)
            blocks = range(start // block_pages, (end - 1) // block_pages + 1)
            for b in blocks:
                lines.append(f"{level} {first} 1 {b * block_pages} {pid} {cmdline_field(words)}")
                first += 1
            pages = len(blocks) * block_pages
            lines.append(f"{level} {first} {pages} {blocks[0] * block_pages} {pid} {cmdline_field(words)}")
            first += pages
    return lines


def swept(case, cuts, table=TABLE, flash=FLASH, script=SCRIPT, boot=None):
    """A sweep of script judged by CHECK (BOOT too, when given): its result
    and standard output, the sweep checked to have ended well."""
    with Folder("writers-") as d:
        mtd, path, script_path, check = d.files(("mtd", table), ("flash.img", flash), ("update.sh", script),
                                                ("check.sh", CHECK))
        if boot:
            cuts.boot = d.write("boot.sh", boot)
        result, out, err = captured(mtd, lambda s: s.sweep(path, script_path, check, cuts=cuts))
    case.assertEqual(result.status, 0, err)
    return result, out


@unittest.skipIf(UNPREPARED, UNPREPARED)
class OneCut(unittest.TestCase):
    """SCRIPT's three commands recorded a page an entry, and in erase
    blocks."""

    def test_page_entries(self):
        result, out = swept(self, device.Cuts())
        found = pids(out)
        self.assertEqual(len(found), len(COMMANDS), out)
        self.assertEqual(len(set(found)), len(COMMANDS), out)
        self.assertEqual(result.writers.decode().splitlines(), page_runs("-", COMMANDS, found))

    def test_erase_blocks(self):
        # Blocks of 8 pages: miscctl's writes of 32 pages touch 4 blocks
        # each, the restore's first write (pages 5 to 36) 5, its second 2.
        block = 8
        result, out = swept(self, device.Cuts(models=("erase-blocks",)),
                            table=mtd_table(*PARTS, erase=block * PAGE))
        found = pids(out)
        self.assertEqual(len(found), len(COMMANDS), out)
        self.assertEqual(result.writers.decode().splitlines(), erase_block_runs("-", COMMANDS, found, block))


# Two cuts: SCRIPT writes two pages at page 2 of boot, BOOT two at page 7
# of system and one at page 1 of misc, so that every state of BOOT at
# SCRIPT's state S is told by the flash at S alone.
TWO_OLD = FLASH[2 * PAGE:4 * PAGE]
TWO_NEW = b"y\n" * PAGE
TWO_SCRIPT = "yes | head -c 1024 >/tmp/two\nzq_flash -w -s 2 -f /dev/mtd0 </tmp/two\n"
BOOT_COMMANDS = (
    (None, ("zq_flash", "-w", "-s", "7", "-f", "/dev/mtd2"), 2, 7, 2),
    (None, ("zq_flash", "-w", "-s", "1", "-f", "/dev/mtd1"), 1, 1, 1),
)
BOOT = ("yes b | head -c 1024 | zq_flash -w -s 7 -f /dev/mtd2\n"
        "yes c | head -c 512 | zq_flash -w -s 1 -f /dev/mtd1\n")


# CHECK reads the pages SCRIPT writes too, so that each of SCRIPT's states
# whose flash no state before had gets a family of its own.
TWO_CHECK = CHECK + "zq_flash -r 4 -f /dev/mtd0 >/dev/null\n"


def own_sub_sweeps():
    """SCRIPT's states, in the sweep's order, whose flash no state before
    had: those that BOOT is recorded at."""
    seen, own = set(), []
    for state in model.names(2):
        flash = model.cut(TWO_OLD, TWO_NEW, state)
        if flash not in seen:
            seen.add(flash)
            own.append(state)
    return own


@functools.lru_cache(maxsize=None)
def two_cut_sweep():
    """The sweep of TWO_SCRIPT with BOOT at two cuts, made once: its result,
    standard error, and the Writers of its writers file by the table."""
    with Folder("writers-") as d:
        mtd, path, script, check, boot = d.files(("mtd", TABLE), ("flash.img", FLASH), ("update.sh", TWO_SCRIPT),
                                                 ("check.sh", TWO_CHECK), ("boot.sh", BOOT))
        result, _, err = captured(mtd, lambda s: s.sweep(path, script, check, cuts=device.Cuts(boot=boot, depth=2)))
        names = writers.read(result.writers, host.read_table(mtd), result.same_as) if result.status == 0 else None
    return result, err.decode(errors="replace"), names


def commands_words(commands):
    """Commands (as COMMANDS), each with its partition and pages, as the
    outputs name a run of cuts through all of their writes."""
    words = []
    for _, command, part, at, count in commands:
        where = f"{PARTS[part][2]} page {at}" if count == 1 else f"{PARTS[part][2]} pages {at} to {at + count - 1}"
        words.append(f"{' '.join(command)} ({where})")
    return ", ".join(words)


def kept_writers(state):
    """The writers file that -k STATE leaves, of TWO_SCRIPT with BOOT and
    no check."""
    with Folder("writers-") as d:
        mtd, flash, script, boot = d.files(("mtd", TABLE), ("flash.img", FLASH), ("update.sh", TWO_SCRIPT),
                                           ("boot.sh", BOOT))
        work = d.folder("work")
        run = device.Run(script, keep=state, cuts=device.Cuts(boot=boot))
        found, _, _ = captured(mtd, lambda s: s.boot(run, flash, work))
    return found.files.get("writers", b"").decode().splitlines()


@unittest.skipIf(UNPREPARED, UNPREPARED)
class TwoCuts(unittest.TestCase):
    def test_kept_state(self):
        """-k S/J leaves SCRIPT's lines and BOOT's at S."""
        lines = kept_writers("1-torn/2")
        self.assertEqual(len(lines), 3, lines)
        words = [line.split(" ", 5) for line in lines]
        self.assertEqual(lines, [f"- 1 2 2 {words[0][4]} zq_flash -w -s 2 -f /dev/mtd0",
                                 *page_runs("1-torn", BOOT_COMMANDS, [w[4] for w in words[1:]])])

    def test_boot_lines_under_each_state(self):
        result, err, _ = two_cut_sweep()
        self.assertEqual(result.status, 0, err)
        lines = result.writers.decode().splitlines()
        script_line = lines[0].split(" ", 5)
        self.assertEqual(lines[0], f"- 1 2 2 {script_line[4]} zq_flash -w -s 2 -f /dev/mtd0")
        own = own_sub_sweeps()
        self.assertEqual(len(own), 5)
        boot_lines = lines[1:]
        self.assertEqual(len(boot_lines), 2 * len(own), lines)
        # BOOT reads nothing of the flash: it is recorded at the first
        # state, each command a process of its own, and the others take
        # that recording again, with its writers.
        self.assertEqual(result.again, len(own) - 1)
        boot_pids = [line.split(" ", 5)[4] for line in boot_lines[:2]]
        self.assertTrue(all(p.isdigit() and p != script_line[4] for p in boot_pids), lines)
        self.assertEqual(len(set(boot_pids)), 2, lines)
        for state, at in zip(own, range(0, len(boot_lines), 2)):
            with self.subTest(state):
                self.assertEqual(boot_lines[at:at + 2], page_runs(state, BOOT_COMMANDS, boot_pids))

    def test_the_rectangle_names_the_writes(self):
        """CHECK passes everywhere: one rectangle, every state of SCRIPT's
        (its write of boot pages 2 and 3, then after it) by every one of
        BOOT's (its two writes, then after them)."""
        result, err, names = two_cut_sweep()
        self.assertEqual(result.status, 0, err)
        out = io.BytesIO()
        host.print_runs(result.states, out, names=names)
        count = len(model.names(2)) * len(model.names(sum(c[4] for c in BOOT_COMMANDS)))
        script = (None, ("zq_flash", "-w", "-s", "2", "-f", "/dev/mtd0"), 0, 2, 2)
        self.assertEqual(out.getvalue().decode().splitlines()[:2], [
            f"status 0 at {count} states:",
            f"  SCRIPT 0-2 × BOOT 0-3: {count} states, during {commands_words([script])}, and after the last "
            f"write; BOOT during {commands_words(BOOT_COMMANDS)}, and after the last write"])
