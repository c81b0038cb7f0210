"""Power cut sweeps on the virtual device (the sweep of scripts/device.sh -c
CHECK, through a session of the host side, virtual_device/host/): what a
cut point costs, and what a cut leaves for each tool.

    python3 -m bench.power_cut      # in the project's folder
    python3 -m bench.power_cut --verified-boot

First three sweeps, one boot each, on a fresh demo flash (mtd3 "misc" with its
record at pages 32 to 34, mtd5 "cache"):

- miscctl -w -2 of the status alone, with a CHECK that runs miscctl once
  and passes on the old record or the new one;
- miscctl -w of a recovery text of 973 bytes, which crosses two page
  boundaries, with the same CHECK;
- zq_flash -w of 40 pages (a chunk and 8 pages) at
  page 8 of mtd5 over pages that the script wrote before the recording
  started again, with a CHECK that prints the SHA-256 of pages 8 to 103;
  each state's sum is compared with that of "the first K pages new, page
  K+1 half new when torn, the rest old".

It prints one table: the cut states, the failing ones, and the time a state
took in the guest (the sweep's own figure, boot excluded).

Then -a on the update of 1 MiB below, with -j 1, -j 2 and -j N for the N
cores present: the seconds of each whole sweep, boots included, and how
many times faster than -j 1 each is, against the goal of 0.85 N, and
the same of its states alone (the slowest part's seconds in the guest,
from its first state to its last: what the parts share).  Then
-a on a 4 MiB update kept with -o NAME.rec, swept in four shards at once
(as four CI jobs would), and merged, against the same sweep with -j 1:
the seconds of each, and whether the merge tells the same report (but
BY and the pids), grouped output and picture; with --big-shard, on a
64 MiB update instead (262,145 states), against the same sweep on every
core (some 40 minutes more on 8 cores).  With --wrong-order (40 minutes
to an hour and a half more), also the whole sweep of the wrong-order
update below, where CHECK runs at nearly every state, with -j 1, -j 2
and -j N.

Then the update, a payload of 64 MiB restored into mtd4 "system" from a
shared folder and a recovery request written with miscctl, swept with a
CHECK that runs miscctl and, when recovery is asked for, compares the first
chunk of system with the payload's; the same with the whole 200 MiB
partition; and with -a (CHECK run at every state) on 1 MiB.  A table of
their states, failing states, runs of CHECK and the seconds of the script,
of the sweep in the guest and of the host's reading of the results.

Then the rewrite of the 973-byte text cut twice: BOOT, miscctl -w -2
RECOVERED, runs after each cut and is cut itself (-b BOOT -n 2), and CHECK
passes on the old record or the new one with that status: 37,249 states,
meant to be all accounted for within 30 s.  Then every flash model (-m) on
that rewrite, on the status alone and on the zq_flash restore, one sweep
each: the states where miscctl cannot read the record (status 2), those
where it reads one that is neither the old nor the new (1), for zq_flash
the dumps that fail (2) or are no "first K pages new, the rest old" (1),
and the cost.

Then the resumable update cut twice (-b BOOT -n 2) or more: SCRIPT asks for
recovery, restores a payload into system and clears the request; BOOT
resumes it where the request is pending, or clears the request before it
restores the payload (too early); CHECK wants no request and the image
whole.  16 KiB with both BOOTs, 256 KiB with the early clear, 4 MiB and
64 MiB with the resuming one, and 16 KiB with both cut three times (-n
3): a row each of the families (SCRIPT's states, or at three cuts the
states S/J), the states, the failing ones, the runs, the states that took
BOOT's recording at another, and the seconds in the guest and on the
host.

After the judged runs of exit 0, a reading run, as a verified boot's BOOT
makes one: the md5 of 4 MiB of system as CHECK of an -a sweep (ms a
judged run), the same alone in the guest, its dump into a pipe to nothing
and the hash of the bytes from a file in memory (what the run's own work
costs), a shell's start, and the same hash on the host (the physical
limit of the flow): the sweep should add no more than 5 ms.  With
--verified-boot (some 10 minutes more on 15 cores), the A/B update of slot
b in the wrong order with a verified boot, 4 MiB two cuts deep, with the
default split: its states, failing ones, runs, a run's ms and seconds.

Last, the driver's moves between cut states after a recorded restore of
1 MiB and of 64 MiB: to the next state in the sweep's order, and across the
whole log.  A move costs the recorded pages between the two states, so the
first stays the same whatever the log's length.  A benchmark,
not a test, on a prepared device (scripts/prepare_device.sh);
TOOLS_TARGET_DIR as for scripts/device.sh.
"""

import collections
import hashlib
import os
import shlex
import string
import subprocess
import sys
import tempfile
import time

from tests.device import model
from tests.device.model import PAGE, PARAMETERS
from virtual_device import host
from virtual_device.host.parts import PART_STATES

HERE = os.path.dirname(os.path.abspath(__file__))

# The record as miscctl prints it, old and new, compared by the CHECK.
CHECK = string.Template("""now=$$(miscctl) || exit 2
printf '%s\\n' "$$now"
[ "$$now" = $old ] || [ "$$now" = $new ] || exit 1
""")
OLD = "command=\nstatus=OKAY\nrecovery=recovery\n--show_text"
LONG = "recovery\n--update_package=/cache/update.zip\n" + "\n".join(
    "--locale=en_US-%02d-------------" % i for i in range(30))

# Page P of each image: "new P " filled up to 512 bytes with "n", or "old P "
# with "o".
PAGES_AWK = string.Template("""awk -v what=$what -v n=$n 'BEGIN { for (p = 0; p < n; p++) { s = what " " p " ";"""
                            """ while (length(s) < 512) s = s substr(what, 1, 1); printf "%s", s } }'""")


def page_image(what, n):
    return b"".join((f"{what} {p} ".encode()).ljust(PAGE, what[:1].encode()) for p in range(n))


NEW_PAGES, OLD_PAGES = 40, 96
RECORD = f"echo 1 >{PARAMETERS}/record"
ZQ_SCRIPT = (PAGES_AWK.substitute(what="old", n=OLD_PAGES) + " | zq_flash -w -s 8 -f /dev/mtd5\n"
             + RECORD + "\n"
             + PAGES_AWK.substitute(what="new", n=NEW_PAGES) + " | zq_flash -w -s 8 -f /dev/mtd5\n")
ZQ_CHECK = "zq_flash -r 96 -s 8 -f /dev/mtd5 | sha256sum\n"


def zq_expected(state):
    """What ZQ_CHECK prints at a cut state: the sum of the first K pages
    new, page K+1 as the model leaves it, the rest old."""
    return model.sha(model.cut(page_image("old", OLD_PAGES), page_image("new", NEW_PAGES), state)) + "  -\n"


def demo_flash(d, name):
    """A fresh demo flash in d, and the demo's table."""
    flash = os.path.join(d, f"{name}.img")
    table_path = os.path.join(os.path.dirname(HERE), "demo", "proc", "mtd")
    table = host.read_table(table_path)
    host.make_flash(flash, table, host.images_for(table, table_path, ""))
    return flash, table_path


def write(d, name, text):
    """A file of d with text; its path."""
    path = os.path.join(d, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def shared_payload(d, size):
    """A payload of size random bytes in d's shared folder, at /host/payload
    on the device: the folder and the payload."""
    share = os.path.join(d, "share")
    os.makedirs(share, exist_ok=True)
    payload = os.urandom(size)
    with open(os.path.join(share, "payload"), "wb") as f:
        f.write(payload)
    return share, payload


def sweep(d, name, script, check, share="", cuts=None):
    """One sweep on a fresh demo flash (cuts: host.Cuts): its states and
    its figures (the script's seconds, the sweep's in the guest, the
    host's to decode its states, the states CHECK ran at)."""
    paths = [write(d, f"{name}.{what}", text) for what, text in (("sh", script), ("check", check))]
    cuts = cuts or host.Cuts()
    flash, table = demo_flash(d, name)
    with open(os.devnull, "wb") as null, tempfile.TemporaryDirectory(prefix="device.", dir=d) as work:
        # The boot and the decoding apart, to time the host's part.
        found = host.session(table, share=share, out=null.fileno()).boot(
            host.Run(paths[0], [], paths[1], cuts=cuts), flash, work)
        begun = time.monotonic()
        result = host.sweep_of(found, cuts.models)
        seconds = time.monotonic() - begun
    if result.status != 0:
        sys.exit(f"the {name} sweep failed ({result.status})")
    os.remove(flash)
    figures = {"script": result.script_seconds, "guest": result.seconds, "host": seconds,
               "ran": result.counts[host.RULES[0]], "again": result.again, "runs": result.run_seconds,
               "closure": result.closure}
    return result.states, figures


# The update: a payload restored into system (mtd4), then the boot loader
# record asks for recovery with it.  Sound at every cut: the record is
# written last, and its new fields lie in the first half of page 32.
UPDATE_SCRIPT = """zq_flash -w -f /dev/mtd4 </host/payload
miscctl -w -1 boot-recovery -3 'recovery
--update_package=/cache/update.zip'
"""
UPDATE_CHECK = string.Template("""now=$$(miscctl) || exit 2
printf '%s\\n' "$$now"
case $$now in
command=boot-recovery*)
    [ "$$(zq_flash -r 32 -f /dev/mtd4 | sha256sum)" = '$head  -' ] || exit 1 ;;
esac
""")


def update(d, size, every=False):
    """The update's sweep with a payload of size bytes in a shared folder:
    its states and figures."""
    share, payload = shared_payload(d, size)
    check = UPDATE_CHECK.substitute(head=model.sha(payload[:32 * PAGE]))
    return sweep(d, "update", UPDATE_SCRIPT, check, share, host.Cuts(every=every))


# The rewrite of the long recovery text, cut twice: BOOT sets the status,
# and CHECK passes on the old record or the new one with that status; 2
# when miscctl cannot read the record, 1 when it is neither.
BOOT = "miscctl -w -2 RECOVERED\n"
REWRITE = f"miscctl -w -1 boot-recovery -3 {shlex.quote(LONG)}\n"
RECOVERED_CHECK = CHECK.substitute(old=shlex.quote(OLD.replace("OKAY", "RECOVERED")),
                                   new=shlex.quote(f"command=boot-recovery\nstatus=RECOVERED\nrecovery={LONG}"))
MODEL_SWEEPS = ("half", "prefix", "erased", "unreadable", "erase-blocks", "erase-blocks,half")


def two_cuts(d):
    """The rewrite with -b BOOT -n 2: its row."""
    cuts = host.Cuts(boot=write(d, "two.boot", BOOT), depth=2)
    states, figures = sweep(d, "two", REWRITE, RECOVERED_CHECK, cuts=cuts)
    failing = sum(s.status != 0 for s in states)
    ran, cost = ran_and_cost(figures)
    return ("-b 'miscctl -w -2 RECOVERED' -n 2", str(len(states)), str(failing), ran,
            f"{figures['guest']:.1f}", f"{figures['host']:.1f}", f"{figures['guest'] + figures['host']:.1f}")


# A resumable update, cut twice: SCRIPT asks for recovery, restores the
# payload into system and clears the request; BOOT resumes it when the
# request is pending (restores the payload again, then clears the request),
# or clears the request too early, before it restores the payload; CHECK
# wants no request left and the image whole, old or new.
RESUMABLE_SCRIPT = """miscctl -w -1 boot-recovery -3 'recovery
--update_package=/cache/update.zip'
zq_flash -w -f /dev/mtd4 </host/payload
miscctl -w -1 ''
"""
RESUMABLE_BOOTS = {
    "resuming": "zq_flash -w -f /dev/mtd4 </host/payload && miscctl -w -1 ''",
    "clearing too early": "miscctl -w -1 '' && zq_flash -w -f /dev/mtd4 </host/payload"}
RESUMABLE_CHECK = string.Template("""now=$$(miscctl) || exit 2
printf '%s\\n' "$$now"
case $$now in command=boot-recovery*) exit 1 ;; esac
image=$$(zq_flash -r $pages -f /dev/mtd4 | head -c $size | sha256sum)
echo "$$image"
[ "$$image" = '$old  -' ] || [ "$$image" = '$new  -' ] || exit 3
""")


def resumable(d, size, boot, depth=2):
    """The resumable update of a payload of size bytes with -b BOOT -n 2
    (or depth): its row."""
    share, payload = shared_payload(d, size)
    flash, table = demo_flash(d, "old")
    with open(flash, "rb") as f:
        f.seek(host.read_table(table).places[4][0])
        old = f.read(size)
    os.remove(flash)
    check = RESUMABLE_CHECK.substitute(pages=size // PAGE, size=size, old=model.sha(old), new=model.sha(payload))
    text = f"case $(miscctl) in\ncommand=boot-recovery*) {RESUMABLE_BOOTS[boot]} ;;\nesac\n"
    cuts = host.Cuts(boot=write(d, "resumable.boot", text), depth=depth)
    states, figures = sweep(d, "resumable", RESUMABLE_SCRIPT, check, share, cuts)
    failing = host.failing_count(states)
    image = f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"
    return (f"{image}, BOOT {boot}, -n {depth}", f"{len(states.columns):,}", f"{len(states):,}", f"{failing:,}",
            str(figures["ran"]), str(figures["again"]), f"{figures['guest']:.1f}", f"{figures['host']:.1f}")


# The resumable update's closure (-n all) as a model gives it: the pages
# that the programs write, misc's 96 pages (miscctl rewrites them all) and
# the image's in system, as one small flash, over which SCRIPT's writes
# are logged and BOOT's writes are a function of the flash, as the model
# of the closure takes them.
MISC_PAGES, RECORD_AT = 96, 16384


def misc_region(region, command=None, recovery=None):
    """The misc region with the record's command and recovery fields set
    as miscctl -w -1 and -3 set them (zeros after a shorter value)."""
    out = bytearray(region)
    for at, width, value in ((0, 32, command), (64, 1024, recovery)):
        if value is not None:
            out[RECORD_AT + at:RECORD_AT + at + width] = value.ljust(width, b"\0")
    return bytes(out)


def resumable_model(d, size, boot):
    """The resumable update's model: the small flash at its start, SCRIPT's
    entries, BOOT's writes as a function of a model.Flash, and CHECK's
    status after a whole BOOT."""
    _, payload = shared_payload(d, size)
    flash, table = demo_flash(d, "model")
    places = host.read_table(table).places
    with open(flash, "rb") as f:
        f.seek(places[3][0])
        region = f.read(MISC_PAGES * PAGE)
        f.seek(places[4][0])
        old = f.read(size)
    os.remove(flash)
    image = MISC_PAGES

    def pending(flash):
        return flash.data[RECORD_AT:RECORD_AT + 32].startswith(b"boot-recovery")

    def cleared(flash):
        return misc_region(flash.data[:MISC_PAGES * PAGE], command=b"")

    def boot_writes(flash):
        if not pending(flash):
            return []
        writes = [(image, payload), (0, cleared(flash))]
        return writes if boot == "resuming" else writes[::-1]

    def status(flash):
        above = model.log(flash.data, boot_writes(flash))
        after = model.shown(flash, above, str(len(above)))
        if pending(after):
            return 1
        return 0 if after.data[image * PAGE:] in (old, payload) else 3

    asked = misc_region(region, b"boot-recovery", b"recovery\n--update_package=/cache/update.zip")
    entries = model.log(region + old, [(0, asked), (image, payload), (0, misc_region(asked, command=b""))])
    return region + old, entries, boot_writes, status, payload


def resumable_closure(d, size, boot, most=0):
    """-n all of the resumable update of size bytes: its row; at 16 KiB its
    states, their statuses and the cuts that led to each checked against
    the model's closure (the payload shared with the model's)."""
    start, entries, boot_writes, status, payload = resumable_model(d, size, boot)
    share = os.path.join(d, "share")
    old = start[MISC_PAGES * PAGE:]
    check = RESUMABLE_CHECK.substitute(pages=size // PAGE, size=size, old=model.sha(old), new=model.sha(payload))
    text = f"case $(miscctl) in\ncommand=boot-recovery*) {RESUMABLE_BOOTS[boot]} ;;\nesac\n"
    cuts = host.Cuts(boot=write(d, "resumable.boot", text), depth=host.MOST_CUTS, max_states=most or 10_000_000)
    states, figures = sweep(d, "resumable", RESUMABLE_SCRIPT, check, share, cuts)
    closure = figures["closure"]
    exact = "-"
    if size <= 16 << 10:
        found, closed = model.closure(start, entries, boot_writes)
        exact = "yes" if closed and [(s.name, s.status, closure.paths[s.name]) for s in states] == [
            (name, status(flash), paths) for name, flash, paths in found] else "NO"
    image = f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"
    return (f"{image}, BOOT {boot}", f"{len(states):,}", f"{sum(closure.paths.values()):,}",
            f"{host.failing_count(states):,}", str(figures["ran"]), f"{max(s.name.count('/') for s in states) + 1}",
            exact, f"{figures['guest']:.1f}", f"{figures['host']:.1f}")


# A boot counter: BOOT adds one to the number in the record's status at
# every power-up, so that the closure never closes; it ends at
# COUNTER_STATES states, before the most cuts of a path (67 of SCRIPT's
# distinct states, each a new one at every level).
COUNTER_BOOT = """n=$(miscctl | sed -n 's/^status=\\([0-9]*\\).*/\\1/p')
miscctl -w -2 "$((${n:-0} + 1))"
"""
COUNTER_STATES = 300


def counter_closure(d):
    """-n all of the resumable update at 16 KiB with the boot counter as
    BOOT and a CHECK that passes: its row, where the closure ended and its
    seconds."""
    share, _ = shared_payload(d, 16 << 10)
    cuts = host.Cuts(boot=write(d, "counter.boot", COUNTER_BOOT), depth=host.MOST_CUTS,
                     max_states=COUNTER_STATES)
    states, figures = sweep(d, "counter", RESUMABLE_SCRIPT, "exit 0\n", share, cuts)
    closure = figures["closure"]
    ended = f"{closure.unclosed} at {closure.found:,}" if closure.unclosed else "closed"
    return (f"a boot counter, --max-states {COUNTER_STATES}: {ended}", f"{len(states):,}",
            f"{sum(closure.paths.values()):,}", f"{host.failing_count(states):,}", str(figures["ran"]),
            str(closure.deepest), "-", f"{figures['guest']:.1f}", f"{figures['host']:.1f}")


# The cost of a judged run itself: CHECK is `exit 0`, run at each of the
# 2,001 states of a restore of 1,000 pages (-a).
RUN_PAGES = 1000
RUN_SCRIPT = f"head -c {RUN_PAGES * PAGE} /dev/zero | tr '\\0' x | zq_flash -w -f /dev/mtd5\n"
# An A/B update in the wrong order: the boot message flipped to the idle
# slot (system) before the image is written there, and the CHECK a user
# writes first: the old message, or the slot equal to the image.
WRONG_ORDER_SCRIPT = """miscctl -w -1 boot-slot-b
zq_flash -w -f /dev/mtd4 </host/payload
"""
WRONG_ORDER_CHECK = string.Template("""now=$$(miscctl) || exit 2
case $$now in command=boot-slot-b*) ;; *) exit 0 ;; esac
zq_flash -r $pages -f /dev/mtd4 | head -c $size | cmp -s - /host/payload
""")


def judged_run(d):
    """The row of -a with CHECK exit 0: ms a state in the guest."""
    states, figures = sweep(d, "exit0", RUN_SCRIPT, "exit 0\n", cuts=host.Cuts(every=True))
    return ("-a, CHECK exit 0: a restore of 1,000 pages", f"{len(states):,}", f"{os.cpu_count()}",
            f"{1e3 * figures['guest'] / len(states):.1f} ms a state", f"{figures['guest']:.1f}")


def first_failure(d, size):
    """The row of --maxfail 1 on the wrong-order update of size bytes: the
    seconds from the boot's end (the script's, then the sweep's)."""
    share, _ = shared_payload(d, size)
    check = WRONG_ORDER_CHECK.substitute(pages=size // PAGE, size=size)
    states, figures = sweep(d, "wrong-order", WRONG_ORDER_SCRIPT, check, share, host.Cuts(maxfail=1))
    first = next((s.name for s in states if host.states.fails(s)), "none")
    checked = host.states.checked_count(states)
    return (f"--maxfail 1, the wrong-order A/B update of {size >> 20} MiB", f"{checked:,} checked",
            f"{os.cpu_count()}", f"first failing state {first}", f"{figures['script'] + figures['guest']:.1f}")


def job_counts():
    """The -j counts of the rows on many cores: 1, 2 and the cores present."""
    return sorted({1, min(2, host.cores()), host.cores()})


Flow = collections.namedtuple("Flow", "name script check")
Flow.__doc__ = "A sweep of the benchmark: its name, SCRIPT's text and CHECK's."


def timed_sweeps(d, flow, share, jobs, every=False):
    """The sweep of flow on a fresh demo flash, once for each -j count of
    jobs: the seconds of each whole sweep, boots included, and of its
    states alone (the slowest part's, in the guest), as (whole, states),
    and its states as (name, status, output), the same for every count."""
    name = flow.name
    paths = [write(d, f"{name}.{what}", text) for what, text in (("sh", flow.script), ("check", flow.check))]
    seconds, told = {}, {}
    for count in jobs:
        flash, table = demo_flash(d, name)
        with open(os.devnull, "wb") as null:
            begun = time.monotonic()
            result = host.session(table, share=share, out=null.fileno(), err=null.fileno()).sweep(
                flash, paths[0], paths[1], cuts=host.Cuts(every=every, jobs=count))
            seconds[count] = (time.monotonic() - begun, result.seconds)
        os.remove(flash)
        if result.status != 0:
            sys.exit(f"the {name} sweep with -j {count} failed ({result.status})")
        told[count] = [(s.name, s.status, s.output) for s in result.states]
        if told[count] != told[jobs[0]]:
            sys.exit(f"-j {count} told the {name} sweep otherwise than -j {jobs[0]}")
    return seconds, told[jobs[0]]


def speed_rows(label, states, seconds, one):
    """A row for each -j count of seconds (timed_sweeps's): the whole
    sweep's seconds and how many times faster than one's (-j 1's), against
    the goal of 0.85 N, then the same of its states alone."""
    return [(f"{label}, -j {count}", states, f"{host.cores()}", f"{whole:.1f}",
             f"{one[0] / whole:.2f} (goal {0.85 * count:.2f})", f"{alone:.1f}", f"{one[1] / alone:.2f}")
            for count, (whole, alone) in sorted(seconds.items())]


SPEED_HEAD = ("a sweep on many cores", "states", "cores", "s, boots included", "times faster than -j 1",
              "s of the states (guest)", "times faster")


def parts_rows(d, size):
    """The rows of -a on the update of size bytes, with -j 1, -j 2 and -j N."""
    share, payload = shared_payload(d, size)
    check = UPDATE_CHECK.substitute(head=model.sha(payload[:32 * PAGE]))
    seconds, told = timed_sweeps(d, Flow("parts", UPDATE_SCRIPT, check), share, job_counts(), every=True)
    return speed_rows(f"-a, {size >> 20} MiB into system", f"{len(told):,}", seconds, seconds[1])


def wrong_order_rows(d, size):
    """The rows of the whole sweep of the wrong-order update of size bytes
    (CHECK runs at nearly every state) with -j 1, -j 2 and -j N."""
    share, _ = shared_payload(d, size)
    check = WRONG_ORDER_CHECK.substitute(pages=size // PAGE, size=size)
    seconds, told = timed_sweeps(d, Flow("wrong", WRONG_ORDER_SCRIPT, check), share, job_counts())
    failing = sum(status != 0 for _, status, _ in told)
    return speed_rows(f"the wrong-order A/B update of {size >> 20} MiB", f"{len(told):,} ({failing:,} failing)",
                      seconds, seconds[1])


def shard_row(d, size, count=4, jobs=1):
    """The row of -a on the update of size bytes kept (-o NAME.rec), swept
    in count shards at once as count CI jobs would, and merged, against
    the same sweep with -j jobs through scripts/device.sh: the seconds of
    each, and whether the merge told the report (but BY and the pids),
    the grouped output and the picture of the one sweep."""
    share, payload = shared_payload(d, size)
    check = UPDATE_CHECK.substitute(head=model.sha(payload[:32 * PAGE]))
    script, check = (write(d, f"shard.{what}", text) for what, text in (("sh", UPDATE_SCRIPT), ("check", check)))
    device = os.path.join(os.path.dirname(HERE), "scripts", "device.sh")

    def told(*args, flash=None):
        """A run of device.sh: its standard output; it must not fail but
        by CHECK's failing states (1)."""
        r = subprocess.run([device, *(["-f", flash] if flash else []), *args], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if r.returncode not in (0, 1):
            sys.exit(f"device.sh {' '.join(args)} failed ({r.returncode}): {r.stderr.decode()}")
        return r.stdout

    def outputs(name):
        with open(os.path.join(d, f"{name}.report")) as f:
            report = [line.split("\t") for line in f]
        with open(os.path.join(d, f"{name}.svg"), "rb") as f:
            return [fields[:4] + fields[6:] for fields in report], f.read()

    begun = time.monotonic()
    whole = told("-d", share, "-a", "-j", str(jobs), "-c", check, "-o", os.path.join(d, "whole.report"),
                 "-o", os.path.join(d, "whole.svg"), script, flash=os.path.join(d, "whole.img"))
    one = time.monotonic() - begun
    begun = time.monotonic()
    rec = os.path.join(d, "sweep.rec")
    told("-d", share, "-a", "-c", check, "-o", rec, script, flash=os.path.join(d, "shard.img"))
    shards = [subprocess.Popen([device, "-d", share, "--shard", f"{i}/{count}", "-o", os.path.join(d, f"{i}.part"),
                                rec], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
              for i in range(1, count + 1)]
    if any(shard.wait() != 0 for shard in shards):
        sys.exit("a shard failed")
    merged = told("--merge", "-o", os.path.join(d, "merged.report"), "-o", os.path.join(d, "merged.svg"),
                  *(os.path.join(d, f"{i}.part") for i in range(1, count + 1)))
    sharded = time.monotonic() - begun
    same = merged == whole and outputs("merged") == outputs("whole")
    for name in ("whole.img", "shard.img", "sweep.rec"):
        os.remove(os.path.join(d, name))
    return (f"-a, {size >> 20} MiB into system, --shard I/{count} at once", f"{len(outputs('whole')[0]):,}",
            f"{host.cores()}", f"-j {jobs} {one:.1f} s, kept and {count} shards merged {sharded:.1f} s",
            "the same" if same else "NOT the same")


def model_rows(d, label, script, check):
    """One sweep of script for each model: what CHECK found, and the cost."""
    rows = []
    for models in MODEL_SWEEPS:
        print(f"{label}, -m {models}...", file=sys.stderr, flush=True)
        # A script that starts the recording again records as the sweep does.
        if "erase-blocks" in models:
            script = script.replace(RECORD, f"echo erase-blocks >{PARAMETERS}/record")
        states, figures = sweep(d, "model", script, check, cuts=host.Cuts(models=tuple(models.split(","))))
        unread = [s.name for s in states if s.status == 2]
        other = [s.name for s in states if s.status not in (0, 2)]
        ran, cost = ran_and_cost(figures)
        rows.append((f"{label}, -m {models}", str(len(states)), f"{len(unread)}", f"{len(other)}: {listed(other)}",
                     ran, f"{figures['guest']:.1f}", cost))
    return rows


def listed(names):
    """Names, the first 8 and the last when more."""
    if len(names) > 9:
        return " ".join(names[:8]) + f" ... {names[-1]}"
    return " ".join(names) or "-"


# zq_flash -w's states as dumps: 0 when the dump is the first K pages new
# and the rest old for some K, 1 when not, 2 when it fails.
ZQ_CLEAN = " ".join(zq_expected(str(k)).split()[0] for k in range(NEW_PAGES + 1))
ZQ_MODEL_CHECK = f"""zq_flash -r 96 -s 8 -f /dev/mtd5 >/tmp/dump 2>/dev/null || exit 2
sum=$(sha256sum </tmp/dump)
for k in {ZQ_CLEAN}; do
    [ "$sum" != "$k  -" ] || exit 0
done
exit 1
"""


def ran_and_cost(figures):
    """The states CHECK ran at, and the guest's seconds a run."""
    return str(figures["ran"]), f"{figures['guest'] / figures['ran']:.3f}"


def update_row(label, states, figures):
    failing = [s.name for s in states if s.status != 0]
    ran, cost = ran_and_cost(figures)
    total = figures["script"] + figures["guest"] + figures["host"]
    return (label, str(len(states)), f"{len(failing)}", ran, f"{figures['script']:.1f}",
            f"{figures['guest']:.1f}", f"{figures['host']:.1f}", f"{total:.1f}", cost)


def table(head, rows):
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    for r in [head, tuple("-" * w for w in widths)] + rows:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |")
    print()


# The driver's moves between states, after a recorded restore of the
# payload: WALK cut points in the sweep's order from 0 (at most the N the
# restore wrote: past it the driver refuses the state), then JUMPS moves
# from 0 to N and back; the centiseconds of each, on "@walk" (with the cut
# points walked) and "@jump".
# A guest's shell function: the centiseconds since boot in now.
CENTIS = """centis() {
    read -r up _ </proc/uptime
    c=${up#*.}
    now=$((${up%.*} * 100 + 1${c%"${c#??}"} - 100))
}"""
MOVES_SCRIPT = string.Template("""P=$parameters
$centis
echo 1 >$$P/record
zq_flash -w -f /dev/mtd4 </host/payload
echo 0 >$$P/record
read -r n <$$P/recorded
centis
start=$$now
k=0
while [ $$k -lt $walk ] && [ $$k -lt $$n ]; do
    echo $$k >$$P/cut
    echo $$k-torn >$$P/cut
    k=$$((k + 1))
done
centis
echo "@walk $$((now - start)) $$k"
start=$$now
i=0
while [ $$i -lt $jumps ]; do
    echo 0 >$$P/cut
    echo $$n >$$P/cut
    i=$$((i + 1))
done
centis
echo "@jump $$((now - start))"
""")
WALK, JUMPS = 5000, 50


def moves(d, size):
    """The seconds of a move to the next state, walking in order, and of a
    move across the whole log, after a restore of size bytes."""
    share, _ = shared_payload(d, size)
    script = os.path.join(d, "moves.sh")
    with open(script, "w") as f:
        f.write(MOVES_SCRIPT.substitute(parameters=PARAMETERS, centis=CENTIS, walk=WALK, jumps=JUMPS))
    flash, table = demo_flash(d, "moves")
    with tempfile.TemporaryFile() as out:
        status = host.session(table, share=share, out=out.fileno()).run_script(flash, script)
        out.seek(0)
        said = {words[0]: words[1:] for words in map(str.split, out.read().decode().splitlines())
                if words and words[0].startswith("@")}
    os.remove(flash)
    if status != 0 or set(said) != {"@walk", "@jump"}:
        sys.exit(f"the moves' script failed ({status})")
    (walk, walked), (jump,) = said["@walk"], said["@jump"]
    return int(walk) / 100 / (2 * int(walked)), int(jump) / 100 / (2 * JUMPS)


# A reading run, as a verified boot's BOOT makes one: the hash of 4 MiB
# of system (mtd4), as CHECK of an -a sweep whose SCRIPT writes a page of
# cache 20 times (41 judged runs, each at a cut state), then alone in the
# guest, by its parts: the dump into a pipe to nothing, and the hash of the
# same bytes from a file in memory; and the same hash on the host.
HASHED = 4 << 20
READING = f"zq_flash -r {HASHED // PAGE} -f /dev/mtd4 | md5sum\n"
READING_SCRIPT = "for i in $(seq 20); do head -c 512 /dev/zero | zq_flash -w -s $i -f /dev/mtd5; done\n"
READING_ALONE = string.Template("""$centis
zq_flash -r $pages -f /dev/mtd4 >/tmp/image
for what in "zq_flash -r $pages -f /dev/mtd4 | md5sum" "zq_flash -r $pages -f /dev/mtd4 | cat >/dev/null" \\
        "md5sum </tmp/image" "true"; do
    centis
    start=$$now
    i=0
    while [ $$i -lt $runs ]; do
        sh -c "$$what" >/dev/null
        i=$$((i + 1))
    done
    centis
    echo "@$$((now - start))"
done
""")
READING_RUNS = 10


def reading_run(d):
    """The row of a reading run: ms of a judged run in a sweep, of the same
    alone in the guest and of its parts, and of the hash on the host."""
    states, figures = sweep(d, "reading", READING_SCRIPT, READING, cuts=host.Cuts(every=True))
    in_sweep = 1e3 * figures["runs"] / max(figures["ran"], 1)
    script = write(d, "alone.sh", READING_ALONE.substitute(centis=CENTIS, pages=HASHED // PAGE, runs=READING_RUNS))
    flash, table = demo_flash(d, "alone")
    with tempfile.TemporaryFile() as out:
        status = host.session(table, out=out.fileno()).run_script(flash, script)
        out.seek(0)
        said = [int(line[1:]) * 10 / READING_RUNS for line in out.read().decode().split() if line.startswith("@")]
    os.remove(flash)
    if status != 0 or len(said) != 4:
        sys.exit(f"the reading run's script failed ({status})")
    alone, dump, digest, shell = said
    data = bytes(HASHED)
    begun = time.perf_counter()
    for _ in range(READING_RUNS):
        hashlib.md5(data).hexdigest()
    on_host = 1e3 * (time.perf_counter() - begun) / READING_RUNS
    return (f"a reading run: md5 of {HASHED >> 20} MiB, {len(states)} states", f"{in_sweep:.0f}", f"{alone:.0f}",
            f"{dump:.0f}", f"{digest:.0f}", f"{shell:.0f}", f"{on_host:.1f}", f"{in_sweep - alone:+.0f}")


# A verified boot of slot b (recovery, mtd2), two cuts deep (--verified-boot,
# some 10 minutes more on 15 cores): SCRIPT asks to boot slot b with the
# image's md5 in the message, then writes the image (the wrong order);
# BOOT hashes the slot when asked, boots it when the hash matches and
# else writes a fallback message; CHECK wants a message that boots slot b
# to name the hash of what the slot holds.  The default split, as
# device.sh's without -j.
VERIFIED_SCRIPT = """miscctl -w -1 boot-slot-b -3 "md5=$(md5sum </host/payload | cut -d ' ' -f 1)"
zq_flash -w -f /dev/mtd2 </host/payload
"""
VERIFIED_HASH = string.Template("""now=$$(miscctl) || exit $failed
case $$now in command=boot-slot-b*) ;; *) exit 0 ;; esac
want=$$(printf '%s\\n' "$$now" | sed -n 's/^recovery=md5=//p')
got=$$(zq_flash -r $pages -f /dev/mtd2 | head -c $size | md5sum | cut -d ' ' -f 1)
[ "$$got" = "$$want" ] && exit 0
""")


def verified_boot(d, size):
    """The row of the verified boot of size bytes, two cuts deep, swept as
    device.sh sweeps it without -j."""
    share, _ = shared_payload(d, size)
    hashed = VERIFIED_HASH.substitute(pages=size // PAGE, size=size, failed=0)
    boot = write(d, "verified.boot", hashed + "miscctl -w -1 boot-fallback\n")
    check = VERIFIED_HASH.substitute(pages=size // PAGE, size=size, failed=2) + "exit 1\n"
    cuts = host.Cuts(boot=boot, depth=2, jobs=host.cores(), part_states=PART_STATES)
    script, check = (write(d, f"verified.{what}", text) for what, text in (("sh", VERIFIED_SCRIPT), ("check", check)))
    flash, table = demo_flash(d, "verified")
    begun = time.monotonic()
    with open(os.devnull, "wb") as null:
        result = host.session(table, share=share, out=null.fileno()).sweep(flash, script, check, cuts=cuts)
    seconds = time.monotonic() - begun
    os.remove(flash)
    if result.status != 0:
        sys.exit(f"the verified boot's sweep failed ({result.status})")
    ran = result.counts[host.RULES[0]]
    return (f"a verified boot of {size >> 20} MiB, two cuts", f"{len(result.states):,}",
            f"{host.failing_count(result.states):,}", f"{ran:,}", f"{1e3 * result.run_seconds / max(ran, 1):.0f}",
            f"{seconds:.0f}")


def main():
    missing = host.unprepared()
    if missing:
        sys.exit(f"the virtual device is not prepared ({missing}): scripts/prepare_device.sh prepares it")
    rows = []
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        for name, script, new in (
                ("miscctl -w -2 (status only)", "miscctl -w -2 UPDATED\n",
                 "command=\nstatus=UPDATED\nrecovery=recovery\n--show_text"),
                ("miscctl -w -1 -3 (973-byte recovery text)",
                 f"miscctl -w -1 boot-recovery -3 {shlex.quote(LONG)}\n",
                 f"command=boot-recovery\nstatus=OKAY\nrecovery={LONG}")):
            check = CHECK.substitute(old=shlex.quote(OLD), new=shlex.quote(new))
            states, figures = sweep(d, "misc", script, check)
            failing = [s.name for s in states if s.status != 0]
            rows.append((name, str(len(states)), f"{len(failing)}: {' '.join(failing) or '-'}",
                         *ran_and_cost(figures)))
        # Each state's output is the sum of the pages it shows.
        states, figures = sweep(d, "zq", ZQ_SCRIPT, ZQ_CHECK)
        wrong = [s.name for s in states if s.status != 0 or s.output.decode() != zq_expected(s.name)]
        rows.append(("zq_flash -w, 40 pages at page 8", str(len(states)),
                     f"{len(wrong)} not the first K pages new: {' '.join(wrong) or '-'}",
                     *ran_and_cost(figures)))
    table(("sweep", "cut states", "failing", "CHECK ran", "s a run (guest)"), rows)
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        print("judged runs of exit 0, and --maxfail 1...", file=sys.stderr, flush=True)
        table(("a run's own cost, the first failure", "states", "cores", "figure", "s after the boot"),
              [judged_run(d), first_failure(d, 2 << 20)])
        print("a reading run, in a sweep, alone and on the host...", file=sys.stderr, flush=True)
        table(("where a reading run's time goes", "ms a judged run", "ms alone", "ms the dump", "ms the hash",
               "ms a shell", "ms on the host", "ms the sweep adds"), [reading_run(d)])
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        print("-a on 1 MiB, with -j 1 and on every core...", file=sys.stderr, flush=True)
        table(SPEED_HEAD, parts_rows(d, 1 << 20))
    if "--verified-boot" in sys.argv:
        with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
            print("a verified boot of 4 MiB, two cuts deep, on every core by default (some 10 minutes)...",
                  file=sys.stderr, flush=True)
            table(("verified boot", "states", "failing", "runs", "ms a run", "s, boots included"),
                  [verified_boot(d, 4 << 20)])
    if "--wrong-order" in sys.argv:
        with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
            print("the wrong-order update of 2 MiB, every state, with -j 1, -j 2 and -j N"
                  " (40 minutes to an hour and a half)...", file=sys.stderr, flush=True)
            table(SPEED_HEAD, wrong_order_rows(d, 2 << 20))
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        size, jobs = (64 << 20, host.cores()) if "--big-shard" in sys.argv else (4 << 20, 1)
        print(f"-a on {size >> 20} MiB, kept, in four shards at once, and merged...", file=sys.stderr, flush=True)
        table(("a sweep in shards", "states", "cores", "s", "report, grouped output, picture"),
              [shard_row(d, size, jobs=jobs)])
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        print("two cuts of the rewrite...", file=sys.stderr, flush=True)
        table(("two cuts of the 973-byte rewrite", "cut states", "failing", "ran", "sweep s (guest)", "host s",
               "total s"), [two_cuts(d)])
        new = f"command=boot-recovery\nstatus=OKAY\nrecovery={LONG}"
        check = CHECK.substitute(old=shlex.quote(OLD), new=shlex.quote(new))
        status = CHECK.substitute(old=shlex.quote(OLD), new=shlex.quote(OLD.replace("OKAY", "UPDATED")))
        rows = model_rows(d, "miscctl -w, 973-byte text", REWRITE, check)
        rows += model_rows(d, "miscctl -w -2, status only", "miscctl -w -2 UPDATED\n", status)
        rows += model_rows(d, "zq_flash -w, 40 pages", ZQ_SCRIPT, ZQ_MODEL_CHECK)
    table(("flash model", "cut states", "unreadable (2)", "neither old nor new (1); zq: not K pages new", "ran",
           "sweep s (guest)", "s a run"), rows)
    rows = []
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        for size, boot, depth in ((16 << 10, "resuming", 2), (16 << 10, "clearing too early", 2),
                                  (256 << 10, "clearing too early", 2), (4 << 20, "resuming", 2),
                                  (64 << 20, "resuming", 2), (16 << 10, "resuming", 3),
                                  (16 << 10, "clearing too early", 3), (16 << 10, "resuming", 4)):
            print(f"{depth} cuts of the resumable update, {size >> 10} KiB, BOOT {boot}...", file=sys.stderr,
                  flush=True)
            rows.append(resumable(d, size, boot, depth))
    table(("cuts of the resumable update", "families", "cut states", "failing", "ran",
           "BOOT taken again", "sweep s (guest)", "host s"), rows)
    rows = []
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        for size, boot in ((16 << 10, "resuming"), (16 << 10, "clearing too early"), (4 << 20, "resuming")):
            print(f"the closure of the resumable update, {size >> 10} KiB, BOOT {boot}...", file=sys.stderr,
                  flush=True)
            rows.append(resumable_closure(d, size, boot))
        print("the closure of a boot counter...", file=sys.stderr, flush=True)
        rows.append(counter_closure(d))
    table(("the closure (-n all)", "states", "cuts to them", "failing", "ran", "most cuts", "the model's",
           "sweep s (guest)", "host s"), rows)
    rows = []
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        for label, size, every in (("the update: 64 MiB into system, then miscctl -w", 64 << 20, False),
                                   ("the whole partition: 200 MiB into system", 200 << 20, False),
                                   ("the old way, -a: 1 MiB into system", 1 << 20, True)):
            print(f"{label}...", file=sys.stderr, flush=True)
            rows.append(update_row(label, *update(d, size, every)))
    table(("update sweep", "cut states", "failing", "ran", "script s", "sweep s (guest)", "host s",
           "total s", "s a run"), rows)
    rows = []
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        for size in (1 << 20, 64 << 20):
            print(f"moves after {size >> 20} MiB...", file=sys.stderr, flush=True)
            step, jump = moves(d, size)
            rows.append((f"{size >> 20} MiB: {2 * (size // PAGE) + 1} states", f"{step * 1e3:.3f}",
                         f"{jump * 1e3:.2f}"))
    table(("the driver's moves, after a restore of", "ms to the next state", "ms from 0 to N or back"), rows)


if __name__ == "__main__":
    main()
