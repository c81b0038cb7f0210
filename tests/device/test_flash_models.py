"""The page_flash driver's flash models on the virtual device: what a cut
leaves of the page being written (torn in half, new up to a 64-byte
boundary, erased, unreadable), a recording of whole erase blocks rewritten,
and a level 2 of cut states in a cut state's own writes.

One boot of `scripts/device.sh -f FLASH -t TABLE SCRIPT` records a few
writes (zq_flash -w on a data partition, miscctl -w on misc), shows states
of every model and of two levels through the driver's cut parameter, and
prints what the tools read there, one "@" line each.  Every state's flash
is compared with the model of the pages and erase blocks (model.py), and the
digests with the sameness of those flashes.

TOOLS_TARGET_DIR names the target build folder whose executables run there.
"""

import base64
import shlex
import unittest

from harness import ERASE, PAGE, RECORD_AT, mtd_table, pattern, record
from device import model
from device.harness import GuestScript, OneBoot, device_unprepared

UNPREPARED = device_unprepared()
BLOCK = ERASE // PAGE  # pages of an erase block
DATA_PAGES = 2 * BLOCK  # mtd0, pages 0 to 511 of the flash
MISC_AT = DATA_PAGES  # mtd1's first page
MISC_REGION = 96  # the pages miscctl reads and writes whole
TABLE = mtd_table((0, 2 * ERASE, "data"), (1, ERASE, "misc"))

DATA = pattern(DATA_PAGES * PAGE, variant=3)
OLD_RECORD = record(b"", b"OKAY", b"recovery\n--show_text")
MISC = bytes(RECORD_AT) + OLD_RECORD + bytes(ERASE - RECORD_AT - len(OLD_RECORD))
TEXT = "recovery\n--update_package=/cache/update.zip\n" + "--locale=en_US-------------\n" * 30

# Three pages at page 254 of mtd0, across the boundary of its two erase
# blocks; in a cut state, two at page 255 and one at page 10.
W_AT, W = 254, pattern(3 * PAGE, variant=21)
V_AT, V = 255, pattern(2 * PAGE, variant=22)
U_AT, U = 10, pattern(PAGE, variant=23)

MODELS = ["", *model.kinds(model.MODELS)]
# The states shown of the erase-block recording: its two erases, the pages
# of both blocks programmed after them, and the torn states of both kinds.
ERASE_STATES = ["0", "0-torn", "0-unreadable", "1", "1-erased", "1-unreadable", "2", "2-torn", "2-prefix64",
                "2-erased", "2-unreadable", "3", "100", "256-prefix320", "257", "257-torn", "258", "258-unreadable",
                "300", "513-erased", "514"]
LEVEL2_ONE = "1-unreadable"  # page 255 unreadable; level 2 rewrites it
LEVEL2_ONE_STATES = ["0", "0-torn", "0-prefix128", "0-erased", "0-unreadable", "1", "1-torn", "1-unreadable", "2"]
LEVEL2_TWO = "2-torn"  # level 2 rewrites erase block 0
LEVEL2_TWO_STATES = ["0", "0-unreadable", "1", "1-torn", "2", "100-erased", "257"]

SCRIPT = GuestScript("""\
P=@@params
say() {
    echo "@$*"
}
# dump KIND PAGES DEVICE: the state, its digest, and zq_flash -r's status,
# the SHA-256 of what it printed and its first line of messages.
dump() {
    zq_flash -r "$2" -f "$3" >/tmp/out 2>/tmp/err
    rc=$?
    say "$1" "$(cat $P/cut)" "$(cat $P/state_digest)" $rc "$(sha256sum </tmp/out | cut -d' ' -f1)" "$(message)"
}
# The first line of /tmp/err, its blanks as _, or - for none.
message() {
    err=$(head -n 1 /tmp/err | tr ' ' _)
    echo "${err:--}"
}
# The kernel's own MTD device of mtd0, which counts in bytes.
mknod /dev/kernel-mtd0 c 90 0
kernel_dump() {
    dd if=/dev/kernel-mtd0 of=/tmp/out bs=512 count=@@data_pages 2>/dev/null
    rc=$?
    say "$1" "$(cat $P/cut)" $rc "$(sha256sum </tmp/out | cut -d' ' -f1)"
}
printf '%s' @@w | base64 -d >/tmp/W
printf '%s' @@v | base64 -d >/tmp/V
printf '%s' @@u | base64 -d >/tmp/U
zq_flash -r 3 -s @@w_at -f /dev/mtd0 >/tmp/old

# Pages: every state of every model.
echo 1 >$P/record
zq_flash -w -s @@w_at -f /dev/mtd0 </tmp/W
echo 0 >$P/record
say recorded pages "$(cat $P/recorded)"
for k in 0 1 2 3; do
    for m in @@models; do
        s=$k${m:+-$m}
        echo "$s" >$P/cut 2>/dev/null || continue
        dump pages @@data_pages /dev/mtd0
        case $m in unreadable)
            kernel_dump kernel
            dump head 32 /dev/mtd0
            # One page read from the page device, the unreadable one: a
            # read that fails copies nothing to dd's one-byte buffer.
            dd if=/dev/mtd0 of=/dev/null bs=1 count=1 skip=$((@@w_at + k)) 2>/tmp/err
            say errno "$s" $? "$(message)" ;;
        esac
    done
done

# A level 2 in a state whose page 255 is unreadable: its writes
# rewrite that page.
echo @@level2_one >$P/cut
echo 1 >$P/record2
say recording2 "$(cat $P/record2)" "$(cat $P/cut)"
zq_flash -w -s @@v_at -f /dev/mtd0 </tmp/V
echo 0 >$P/record2
say recorded2 "$(cat $P/recorded2)" "$(cat $P/cut)" "$(cat $P/record2)"
for j in @@level2_one_states; do
    echo @@level2_one/$j >$P/cut
    dump level2_one @@data_pages /dev/mtd0
done
echo erase-blocks >$P/record2
zq_flash -w -s @@u_at -f /dev/mtd0 </tmp/U 2>/tmp/err
say erase_over_unreadable $? "$(message)"
echo 0 >$P/record2
echo 3 >$P/cut
say dropped "[$(cat $P/recorded2)]"

# Whole erase blocks rewritten: the same write again, from the same flash.
echo >$P/cut
zq_flash -w -s @@w_at -f /dev/mtd0 </tmp/old
echo erase-blocks >$P/record
say mode "$(cat $P/record)"
zq_flash -w -s @@w_at -f /dev/mtd0 </tmp/W
echo 0 >$P/record
say recorded erase_blocks "$(cat $P/recorded)"
for s in @@erase_states; do
    echo "$s" >$P/cut
    dump erase_blocks @@data_pages /dev/mtd0
done
echo @@level2_two >$P/cut
echo erase-blocks >$P/record2
zq_flash -w -s @@u_at -f /dev/mtd0 </tmp/U
echo 0 >$P/record2
say recorded2 "$(cat $P/recorded2)" "$(cat $P/cut)" "$(cat $P/record2)"
for j in @@level2_two_states; do
    echo @@level2_two/$j >$P/cut
    dump level2_two @@data_pages /dev/mtd0
done

# miscctl on the misc partition: which states it can read.
echo >$P/cut
echo 1 >$P/record
miscctl -w -1 boot-recovery -3 @@text
echo 0 >$P/record
n=$(cat $P/recorded)
say recorded misc "$n"
k=0
while [ $k -lt "$n" ]; do
    for s in $k $k-unreadable; do
        echo "$s" >$P/cut
        miscctl >/dev/null 2>/tmp/err
        say misc "$s" $? "$(message)"
    done
    k=$((k + 1))
done
""")


def b64(data):
    return shlex.quote(base64.b64encode(data).decode())


def guest_script():
    return SCRIPT.substitute(
        params=shlex.quote(model.PARAMETERS), data_pages=DATA_PAGES, w=b64(W), v=b64(V), u=b64(U), w_at=W_AT, v_at=V_AT,
        u_at=U_AT, models=" ".join(shlex.quote(m) if m else "''" for m in MODELS), level2_one=LEVEL2_ONE,
        level2_one_states=" ".join(LEVEL2_ONE_STATES), level2_two=LEVEL2_TWO,
        level2_two_states=" ".join(LEVEL2_TWO_STATES), erase_states=" ".join(ERASE_STATES), text=shlex.quote(TEXT))


# ------------------------------------------------------------ the model
# tests/device/model.py's: a flash is (its bytes, the set of its unreadable
# pages); an unreadable page's bytes are those that an MTD read gives all
# the same.

def log_of(flash, writes, erase_blocks):
    """The entries of writes (first page, data) made over flash, in order."""
    return model.log(flash, writes, BLOCK if erase_blocks else 0)


def shown(start, entries, name):
    """The flash of state name of the log entries over start."""
    return model.shown(model.Flash(*start), entries, name)


def as_digested(flash, bad):
    """What a state's digest stands for: the data partition's bytes, an
    unreadable page as a mark whatever bytes it holds."""
    out = bytearray(flash[:DATA_PAGES * PAGE])
    for p in bad:
        out[p * PAGE:(p + 1) * PAGE] = b"?" * PAGE
    return bytes(out)


@unittest.skipIf(UNPREPARED, UNPREPARED)
class FlashModels(OneBoot):
    @classmethod
    def setUpClass(cls):
        cls.boot_once("flash-models-", TABLE, DATA + MISC, guest_script())

    def check_dumps(self, kind, start, entries, prefix=""):
        """Each dump of kind against the model: the sum of the flash read,
        or zq_flash failing where a page read is unreadable.  Returns the
        digests by each state's flash."""
        got = self.lines(kind)
        self.assertTrue(got, self.out[-3000:])
        digests = {}
        for state, digest, rc, dump, err in got:
            with self.subTest(kind=kind, state=state):
                self.assertTrue(state.startswith(prefix), state)
                flash, bad = shown(start, entries, state[len(prefix):])
                pages = DATA_PAGES if kind != "head" else 32
                if bad & set(range(pages)):
                    self.assertNotEqual(rc, "0", "a read of an unreadable page must fail")
                    self.assertNotEqual(err, "-", "and say so")
                else:
                    self.assertEqual((rc, dump), ("0", model.sha(flash[:pages * PAGE])))
                digests.setdefault(as_digested(flash, bad), set()).add(digest)
        return digests

    def check_digests(self, *tables):
        """States of the same flash share a digest, and others differ."""
        by_flash = {}
        for table in tables:
            for flash, digests in table.items():
                by_flash.setdefault(flash, set()).update(digests)
        every = [d for digests in by_flash.values() for d in digests]
        for digests in by_flash.values():
            self.assertEqual(len(digests), 1, digests)
        self.assertEqual(len(every), len(set(every)), "different flashes, different digests")

    def start(self):
        return DATA + MISC, frozenset()

    def test_ran(self):
        self.assertEqual(self.boot.returncode, 0, self.err + self.out[-3000:])

    def test_every_model_of_a_page(self):
        self.assertEqual(self.lines("recorded")[0], ["pages", "3"], self.out[-3000:])
        entries = log_of(DATA + MISC, [(W_AT, W)], False)
        pages = self.check_dumps("pages", self.start(), entries)
        want = [f"{k}{'-' + m if m else ''}" for k in range(4) for m in MODELS if k < 3 or not m]
        self.assertEqual([line[0] for line in self.lines("pages")], want)
        self.check_dumps("head", self.start(), entries)
        self.assertEqual(len(self.lines("head")), 3)
        level2 = self.check_dumps("level2_one", shown(self.start(), entries, LEVEL2_ONE),
                                  log_of(shown(self.start(), entries, LEVEL2_ONE)[0], [(V_AT, V)], False),
                                  prefix=LEVEL2_ONE + "/")
        self.check_digests(pages, level2)

    def test_kernel_mtd_device_reads_the_bytes_of_an_unreadable_page(self):
        """The kernel's own MTD device passes a read's bytes on when the
        driver reports an uncorrectable error, as it does for NAND."""
        entries = log_of(DATA + MISC, [(W_AT, W)], False)
        got = self.lines("kernel")
        self.assertEqual([state for state, _, _ in got], ["0-unreadable", "1-unreadable", "2-unreadable"])
        for state, rc, dump in got:
            with self.subTest(state):
                flash, bad = shown(self.start(), entries, state)
                self.assertEqual((rc, dump), ("0", model.sha(flash[:DATA_PAGES * PAGE])))

    def test_page_device_read_fails_with_ebadmsg(self):
        got = self.lines("errno")
        self.assertEqual([state for state, _, _ in got], ["0-unreadable", "1-unreadable", "2-unreadable"], self.out)
        for state, rc, message in got:
            self.assertNotEqual(rc, "0", state)
            self.assertIn("Bad_message", message, state)

    def test_second_level(self):
        self.assertEqual(self.lines("recording2"), [["1", f"{LEVEL2_ONE}/0"]])
        self.assertEqual(self.lines("recorded2"), [["2", f"{LEVEL2_ONE}/2", "0"], ["257", f"{LEVEL2_TWO}/257", "0"]])
        self.assertEqual([line[0] for line in self.lines("level2_one")],
                         [f"{LEVEL2_ONE}/{j}" for j in LEVEL2_ONE_STATES])
        # An erase block rewritten over an unreadable page fails, as its read.
        rc, message = self.lines("erase_over_unreadable")[0]
        self.assertNotEqual(rc, "0")
        self.assertEqual(self.lines("dropped"), [["[]"]])

    def test_erase_blocks(self):
        self.assertEqual(self.lines("mode"), [["erase-blocks"]])
        entries = log_of(DATA + MISC, [(W_AT, W)], True)
        self.assertEqual(self.lines("recorded")[1], ["erase_blocks", str(len(entries))], self.out[-3000:])
        self.assertEqual(len(entries), 2 + 2 * BLOCK)
        self.assertEqual([line[0] for line in self.lines("erase_blocks")], ERASE_STATES)
        blocks = self.check_dumps("erase_blocks", self.start(), entries)
        two = shown(self.start(), entries, LEVEL2_TWO)
        level2 = self.check_dumps("level2_two", two, log_of(two[0], [(U_AT, U)], True), prefix=LEVEL2_TWO + "/")
        self.check_digests(blocks, level2)
        # Pages the write did not change read as 0xFF after the erases.
        flash, _ = shown(self.start(), entries, "2")
        self.assertEqual(flash[:DATA_PAGES * PAGE], b"\xff" * DATA_PAGES * PAGE)

    def test_miscctl_cannot_read_an_unreadable_region(self):
        n = int(self.lines("recorded")[2][1])
        self.assertEqual(n, MISC_REGION)
        got = {state: (rc, err) for state, rc, err in self.lines("misc")}
        self.assertEqual(len(got), 2 * n, self.out[-3000:])
        for k in range(n):
            with self.subTest(k):
                self.assertEqual(got[str(k)][0], "0")
                self.assertNotEqual(got[f"{k}-unreadable"][0], "0", "miscctl read a record over an unreadable page")
                self.assertNotEqual(got[f"{k}-unreadable"][1], "-")


if __name__ == "__main__":
    unittest.main()
