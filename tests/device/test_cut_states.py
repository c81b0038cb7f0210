"""The page_flash driver's power cut states on the virtual device: its log
on the run's scratch disk, its moves between states, the digest of a
state's flash, and the pages read in a state.

One boot of `scripts/device.sh -f FLASH -t TABLE SCRIPT` runs a script that
drives the driver's parameters directly and prints what it reads, one "@"
line each:

- big: a copy of one 17 MiB partition onto another, more pages than the
  in-memory log held, recorded and shown at several cut states;
- small: five writes on a small partition, among them a rewrite of the
  bytes already there and writes that bring the flash back to what it was,
  every state's digest printed going forwards and going backwards, and
  dumps of some states reached from either side;
- reads: the pages read in a state, and in a state whose own writes,
  whole or in part, hold some of them;
- overflow: copies until the log is full;
- memory: the driver loaded again without its log disk, and the small
  partition's writes again, their record in the guest's memory.

A second boot records a level 2 on a small flash through the kernel's
byte-counted MTD device, one page a read: the pages its run read, but
those it wrote whole before, and those it wrote in part; and its index,
as the sweep reads it.

Everything is compared with the model of the flash, tests/device/model.py.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import shlex
import unittest

from harness import ERASE, PAGE, mtd_table, pattern
from device import model
from device.harness import GuestScript, OneBoot, device_unprepared

UNPREPARED = device_unprepared()
CHUNK_PAGES = 32

BIG = 17 * 1024 * 1024  # bytes of src and of dst, mtd0 and mtd1
BIG_PAGES = BIG // PAGE
SMALL_PAGES = ERASE // PAGE  # mtd2
TABLE = mtd_table((0, BIG, "src"), (1, BIG, "dst"), (2, ERASE, "small"))
FLASH_PAGES = 2 * BIG_PAGES + SMALL_PAGES
SMALL_AT = 2 * BIG_PAGES  # mtd2's first page on the flash
# scripts/device.sh gives the driver a log disk for twice the flash's pages.
LOG_LIMIT = 2 * FLASH_PAGES

SRC = pattern(BIG, variant=1)
DST = SRC[1000:] + SRC[:1000]  # another content in every page
# Pages 192 to 255 of mtd2 hold A and B, the data of its writes.
A_AT, B_AT = 192, 224
A, B = pattern(CHUNK_PAGES * PAGE, variant=11), pattern(CHUNK_PAGES * PAGE, variant=12)
SMALL = pattern(A_AT * PAGE, variant=5) + A + B

BIG_STATES = ["0", "0-torn", "1", "17000-torn", "17001", f"{BIG_PAGES - 1}-torn", str(BIG_PAGES)]
DUMP_STATES = ["0-torn", "40", "80-torn", "100", "159-torn"]
DUMP_PAGES = 64
# (state, the first page and the count of each zq_flash -r on mtd2 there)
READ_CASES = [("70", [(40, 32), (200, 32)]), ("95-torn", [(0, 32)]), ("96", []), ("40", [(0, 32)]),
              ("50-torn", [(0, 32)])]

# The pages read in a cut state whose own writes hold some of them: (what,
# first page of mtd2, count) in order, at state 70.  "write" is zq_flash -w
# of A (32 pages whole), "part" 16 bytes at the start of a page through the
# kernel's byte-counted MTD device, "read" zq_flash -r.
WRITTEN_STATE = "70"
WRITTEN_CASES = [("write", 100, 32), ("read", 80, 32), ("part", 150, 1), ("read", 140, 32), ("read", 200, 32),
                 ("write", 200, 32), ("read", 200, 32)]


def written_reads():
    """The pages the driver notes for WRITTEN_CASES: a read notes the pages
    that no write before it in the state holds, a write of part of a page
    notes the page when none before held it."""
    held, noted = set(), set()
    for what, first, count in WRITTEN_CASES:
        pages = set(range(SMALL_AT + first, SMALL_AT + first + count))
        if what != "write":
            noted |= pages - held
        if what != "read":
            held |= pages
    return noted


def shown(start, entries, state):
    """The flash's bytes at state of the log entries over start."""
    return model.shown(start, entries, state).data


def small_writes():
    """The five writes on mtd2: A at page 0, A again (the same bytes), B at
    page 16, then pages 16 to 47 as they were before B, then pages 0 to 31
    as they were at the start.  The last two bring the flash back."""
    writes = [(0, A), (0, A)]
    after_two = shown(SMALL, model.log(SMALL, writes), str(2 * CHUNK_PAGES))
    writes += [(16, B), (16, after_two[16 * PAGE:48 * PAGE]), (0, SMALL[:CHUNK_PAGES * PAGE])]
    return writes


SMALL_ENTRIES = model.log(SMALL, small_writes())
SMALL_N = len(SMALL_ENTRIES)


def ranges(pages):
    """Page numbers as the driver's reads parameter prints them."""
    out, pages = [], sorted(pages)
    i = 0
    while i < len(pages):
        j = i
        while j + 1 < len(pages) and pages[j + 1] == pages[j] + 1:
            j += 1
        out.append(str(pages[i]) if i == j else f"{pages[i]}-{pages[j]}")
        i = j + 1
    return ",".join(out)


SCRIPT = GuestScript("""\
P=@@params
say() {
    echo "@$*"
}
sha() {
    sha256sum | cut -d' ' -f1
}
copy() {
    zq_flash -r @@big_pages -f /dev/mtd0 | zq_flash -w -f /dev/mtd1
}
zq_flash -r 32 -s @@a_at -f /dev/mtd2 >/tmp/A
zq_flash -r 32 -s @@b_at -f /dev/mtd2 >/tmp/B
zq_flash -r 32 -f /dev/mtd2 >/tmp/O

echo 1 >$P/record
copy
echo 0 >$P/record
say recorded $(cat $P/recorded) $(cat $P/record_limit)
for s in @@big_states; do
    echo $s >$P/cut
    say big $s $(cat $P/state_digest) $(zq_flash -r @@big_pages -f /dev/mtd1 | sha)
done
echo >$P/cut

# The small partition's writes, recorded, and each state's digest in the
# sweep's order, on lines "@$1 STATE DIGEST".
small() {
    echo 1 >$P/record
    zq_flash -w -f /dev/mtd2 </tmp/A
    zq_flash -w -f /dev/mtd2 </tmp/A
    zq_flash -r 32 -s 16 -f /dev/mtd2 >/tmp/C
    zq_flash -w -s 16 -f /dev/mtd2 </tmp/B
    zq_flash -w -s 16 -f /dev/mtd2 </tmp/C
    zq_flash -w -f /dev/mtd2 </tmp/O
    echo 0 >$P/record
    n=$(cat $P/recorded)
    k=0
    while :; do
        echo $k >$P/cut
        read -r d <$P/state_digest
        say "$1" $k $d
        [ $k -lt $n ] || break
        echo $k-torn >$P/cut
        read -r d <$P/state_digest
        say "$1" $k-torn $d
        k=$((k + 1))
    done
}
small forwards
say small $n
while :; do
    echo $k >$P/cut
    read -r d <$P/state_digest
    say backwards $k $d
    [ $k -gt 0 ] || break
    k=$((k - 1))
    echo $k-torn >$P/cut
    read -r d <$P/state_digest
    say backwards $k-torn $d
done
for s in @@dump_states; do
    for from in live 0 $n; do
        if [ $from = live ]; then
            echo >$P/cut
        else
            echo $from >$P/cut
        fi
        echo $s >$P/cut
        say dump $from $s $(cat $P/state_digest) $(zq_flash -r @@dump_pages -f /dev/mtd2 | sha)
    done
done

@@reads
@@written
echo >$P/cut

echo 1 >$P/record
for i in @@rounds; do
    copy
done
record=kept
echo 0 >$P/record 2>/dev/null || record=refused
cut=shown
echo 0 >$P/cut 2>/dev/null || cut=refused
say overflow $(cat $P/recorded) $record $cut
say message $(dmesg | grep -c 'record: more than @@limit pages were written; the log holds the first @@limit')

# The driver again without its log disk: the record in memory.
sed -i '/^log=/d' /etc/page_flash
page-flash-load
say memory_limit $(cat $P/record_limit)
small memory
for s in @@dump_states; do
    echo $s >$P/cut
    say memory_dump $s $(zq_flash -r @@dump_pages -f /dev/mtd2 | sha)
done
""")


def reads_script():
    """Each case of READ_CASES: the state set, its reads, and what the
    driver says of them."""
    lines = []
    for state, done in READ_CASES:
        quoted = shlex.quote(state)
        lines.append(f"echo {quoted} >$P/cut")
        lines += [f"zq_flash -r {count} -s {first} -f /dev/mtd2 >/dev/null" for first, count in done]
        lines.append(f'say reads {quoted} "[$(cat $P/reads)]"')
    return "\n".join(lines)


def written_script():
    """WRITTEN_CASES at their state, and the pages read there."""
    lines = ["mknod /dev/kernel-mtd2 c 90 4", f"echo {WRITTEN_STATE} >$P/cut"]
    for what, first, count in WRITTEN_CASES:
        lines.append({"write": f"zq_flash -w -s {first} -f /dev/mtd2 </tmp/A",
                      "read": f"zq_flash -r {count} -s {first} -f /dev/mtd2 >/dev/null",
                      "part": f"printf 0123456789abcdef | dd of=/dev/kernel-mtd2 bs=16 seek={first * 32} conv=notrunc"
                              " 2>/dev/null"}[what])
    lines.append('say written "[$(cat $P/reads)]"')
    return "\n".join(lines)


def guest_script():
    return SCRIPT.substitute(
        params=shlex.quote(model.PARAMETERS),
        big_pages=BIG_PAGES,
        a_at=A_AT,
        b_at=B_AT,
        big_states=" ".join(shlex.quote(s) for s in BIG_STATES),
        dump_states=" ".join(shlex.quote(s) for s in DUMP_STATES),
        dump_pages=DUMP_PAGES,
        reads=reads_script(),
        written=written_script(),
        rounds=" ".join(str(i) for i in range(LOG_LIMIT // BIG_PAGES + 1)),
        limit=LOG_LIMIT,
    )


@unittest.skipIf(UNPREPARED, UNPREPARED)
class CutStates(OneBoot):
    @classmethod
    def setUpClass(cls):
        cls.boot_once("cut-states-", TABLE, SRC + DST + SMALL, guest_script())

    def digests(self, kind):
        return {state: digest for state, digest in self.lines(kind)}

    def test_ran(self):
        self.assertEqual(self.boot.returncode, 0, self.err + self.out[-3000:])

    def test_big_recording(self):
        self.assertEqual(self.lines("recorded"), [[str(BIG_PAGES), str(LOG_LIMIT)]], self.out[-3000:])
        self.assertGreater(BIG_PAGES, 32768)
        entries = model.log(DST, [(0, SRC)])
        got = {state: (digest, dump) for state, digest, dump in self.lines("big")}
        self.assertEqual(list(got), BIG_STATES, self.out[-3000:])
        for state in BIG_STATES:
            with self.subTest(state):
                self.assertEqual(got[state][1], model.sha(shown(DST, entries, state)))
        digests = [digest for digest, _ in got.values()]
        self.assertEqual(digests[0], "0" * 16)
        self.assertEqual(len(set(digests)), len(digests), "the flashes differ, and so must their digests")

    def test_digest_forwards_and_backwards(self):
        self.assertEqual(self.lines("small"), [[str(SMALL_N)]])
        forwards, backwards = self.digests("forwards"), self.digests("backwards")
        everyone = model.names(SMALL_N)
        self.assertEqual(list(forwards), everyone, self.out[-3000:])
        self.assertEqual(sorted(backwards), sorted(everyone))
        self.assertEqual(forwards, backwards)

    def test_digest_equal_for_equal_flash(self):
        forwards = self.digests("forwards")
        flashes = {s: model.sha(shown(SMALL, SMALL_ENTRIES, s)) for s in model.names(SMALL_N)}
        # The model's own sameness: the rewrite of A, and the last two
        # writes that bring the flash back.
        self.assertEqual(flashes["32"], flashes["64"])
        self.assertEqual(flashes["0"], flashes[str(SMALL_N)])
        for a in flashes:
            for b in flashes:
                if (flashes[a] == flashes[b]) != (forwards.get(a) == forwards.get(b)):
                    self.fail(f"states {a} and {b}: flash {'equal' if flashes[a] == flashes[b] else 'different'}, "
                              f"digests {forwards.get(a)} and {forwards.get(b)}")
        self.assertEqual(forwards[str(SMALL_N)], "0" * 16, "the flash as at the start, no differences")

    def test_dumps_from_either_side(self):
        got = self.lines("dump")
        self.assertEqual([(f, s) for f, s, _, _ in got],
                         [(f, s) for s in DUMP_STATES for f in ("live", "0", str(SMALL_N))])
        forwards = self.digests("forwards")
        for reached_from, state, digest, dump in got:
            with self.subTest(f"{state} from {reached_from}"):
                want = shown(SMALL, SMALL_ENTRIES, state)[:DUMP_PAGES * PAGE]
                self.assertEqual(dump, model.sha(want))
                self.assertEqual(digest, forwards[state])

    def test_reads(self):
        got = self.lines("reads")
        self.assertEqual(len(got), len(READ_CASES), self.out[-3000:])
        for (state, done), (shown_state, read) in zip(READ_CASES, got):
            with self.subTest(state):
                pages = {SMALL_AT + first + i for first, count in done for i in range(count)}
                self.assertEqual((shown_state, read), (state, f"[{ranges(pages)}]"))

    def test_reads_of_pages_written_in_the_state(self):
        self.assertEqual(self.lines("written"), [[f"[{ranges(written_reads())}]"]], self.out[-3000:])

    def test_overflow(self):
        self.assertEqual(self.lines("overflow"), [[str(LOG_LIMIT), "refused", "refused"]], self.out[-3000:])
        self.assertEqual(self.lines("message"), [["1"]])

    def test_memory_log(self):
        self.assertEqual(self.lines("memory_limit"), [["32768"]], self.out[-3000:])
        self.assertEqual(self.digests("memory"), self.digests("forwards"))
        self.assertEqual(self.lines("memory_dump"),
                         [[s, model.sha(shown(SMALL, SMALL_ENTRIES, s)[:DUMP_PAGES * PAGE])] for s in DUMP_STATES])

    def test_flash_as_the_script_left_it(self):
        with open(self.flash, "rb") as f:
            after = f.read()
        self.assertTrue(after[:BIG] == SRC, "src changed")
        self.assertTrue(after[BIG:2 * BIG] == SRC, "dst is not the copy")
        self.assertTrue(after[2 * BIG:] == SMALL, "small is not as at the start")


# Level 2: level 1 writes pages 0 to 7 ("x"), and level 2 in state 3
# (pages 0 to 2 written) page 1 whole ("y") and 4 bytes of page 5, then
# reads pages 1 and 2.  "@recorded": the pages its run depended on; then
# its index2's header words and its entries' pages, and the same after
# "again" at state 4.
LEVEL2_SCRIPT = GuestScript("""P=@@parameters
[ -e /dev/kmtd0 ] || mknod /dev/kmtd0 c 90 0
rd() { dd if=/dev/kmtd0 bs=512 skip="$1" count=1 2>/dev/null >/dev/null; }
wr() { yes "$2" | head -c 512 | dd of=/dev/kmtd0 bs=512 seek="$1" count=1 conv=notrunc 2>/dev/null; }
index2() { echo "@$1 $(od -An -tu4 -w4 -v /proc/page_flash/index2 | tr -d ' ' | tr '\\n' ' ')"; }
# Pages 0 to 7 recorded, then level 2 recorded at 3, writing page 1.
at3() {
    echo 1 >$P/record
    for p in 0 1 2 3 4 5 6 7; do wr $p x; done
    echo 0 >$P/record
    echo 3 >$P/cut
    echo 1 >$P/record2
    wr 1 y
}
at3
printf 0123 | dd of=/dev/kmtd0 bs=4 seek=$((5 * 128)) conv=notrunc 2>/dev/null
rd 1
rd 2
echo 0 >$P/record2
echo "@recorded $(cat $P/reads)"
index2 index2
echo 4 >$P/cut
echo again >$P/record2 && echo "@again $(cat $P/cut) $(cat $P/recorded2)"
index2 again2
# Then three levels: BOOT's writes recorded at 3 (level 2, page 1), then at 3/1
# (level 3, page 2).  A path shows each level's state; showing a state of
# level 2 drops level 3, so that its states are none until it is recorded
# again, here by "again" at 3/0, which replays level 3's writes there.
rd1() { dd if=/dev/kmtd0 bs=512 skip="$1" count=1 2>/dev/null | head -c 1; }
at3
echo 0 >$P/record2
echo 3/1 >$P/cut
echo 1 >$P/record3
wr 2 z
echo 0 >$P/record3
echo 3/1/1 >$P/cut
echo "@deep $(cat $P/cut) $(cat $P/recorded3) $(rd1 0)$(rd1 1)$(rd1 2)"
echo 3/1/0-torn >$P/cut
echo "@torn $(cat $P/cut) $(rd1 2)$(dd if=/dev/kmtd0 bs=1 skip=$((2 * 512 + 300)) count=1 2>/dev/null)"
echo 3/0 >$P/cut
echo "@dropped $(cat $P/cut) [$(cat $P/recorded3)] $(rd1 1)$(rd1 2)"
echo 3/0/1 >$P/cut 2>/dev/null || echo "@refused"
echo again >$P/record3 && echo "@again3 $(cat $P/cut) $(cat $P/recorded3)"
echo 3/0/1 >$P/cut && echo "@taken $(cat $P/cut) $(rd1 1)$(rd1 2)"
echo 3/1/1/0 >$P/cut 2>/dev/null || echo "@past"
""").substitute(parameters=model.PARAMETERS)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class Level2(OneBoot):
    @classmethod
    def setUpClass(cls):
        cls.boot_once("cut-states-", mtd_table((0, ERASE, "small")), pattern(ERASE, variant=3), LEVEL2_SCRIPT)

    def test_recording_reads_and_index(self):
        # Page 1, written whole before it was read, is the run's own;
        # page 5, written in part, keeps the state's other bytes.
        self.assertEqual(self.boot.returncode, 0, self.err + self.out[-3000:])
        self.assertEqual(self.lines("recorded"), [["2,5"]], self.out[-3000:])
        # The header (its version and level, from entry 8, 3 entries: one
        # that keeps the place of a torn page, on level 1's last page, and
        # level 2's two; 3 lines, level 2's base 9), then the entries'
        # pages.  Taken again at 4, level 2 is the same.
        for name in ("index2", "again2"):
            words = [int(w) for w in self.lines(name)[0] if w]
            self.assertEqual(words[2:4] + words[6:10], [2, 2, 8, 3, 3, 9], name)
            self.assertEqual([words[12 + 4 * i + 2] for i in range(3)], [7, 1, 5], name)
        self.assertEqual(self.lines("again"), [["4/2", "2"]])

    def test_paths_of_three_levels(self):
        self.assertEqual(self.lines("deep"), [["3/1/1", "1", "xyz"]], self.out[-3000:])
        self.assertEqual(self.lines("torn"), [["3/1/0-torn", "zx"]])
        self.assertEqual(self.lines("dropped"), [["3/0", "[]", "xx"]])
        self.assertEqual(self.lines("refused"), [[]])
        self.assertEqual(self.lines("again3"), [["3/0/1", "1"]])
        self.assertEqual(self.lines("taken"), [["3/0/1", "xz"]])
        self.assertEqual(self.lines("past"), [[]])


if __name__ == "__main__":
    unittest.main()
