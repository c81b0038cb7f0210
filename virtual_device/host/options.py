"""scripts/device.sh's command line: the options, read by the standard
library's getopt up to the first word that is no option (SCRIPT, whose
ARGs are its own), each checked as it comes, then the power cut options
checked together."""

import dataclasses
import getopt
import os

from . import index_format, states
from .errors import Ended, bad
from .places import DEMO_TABLE, readable_file
from .report import FORMS

# The most cuts of a path: the driver's levels.
MOST_CUTS = index_format.LEVELS
# The most states of -n all's closure without --max-states.
MAX_STATES = 500_000

USAGE = """\
usage: scripts/device.sh [-f FLASH] [-t TABLE] [-d DIR] [-T SECONDS] [SCRIPT [ARG...]]
       scripts/device.sh [OPTION...] -c CHECK [-a] [-m MODEL,...] [-b BOOT [-n N|all]] [-j N] [--maxfail N]
                         [-o REPORT [-r states|runs]] [-o NAME.svg] [-o NAME.xml] SCRIPT [ARG...]
       scripts/device.sh [OPTION...] [-c CHECK] [-m MODEL,...] [-b BOOT] -k STATE SCRIPT [ARG...]
       scripts/device.sh [OPTION...] -c CHECK [-a] [-m ...] [-b BOOT [-n 2]] -o NAME.rec SCRIPT [ARG...]
       scripts/device.sh [-d DIR] --shard I/N -o NAME.part NAME.rec
       scripts/device.sh --merge [-o REPORT [-r FORM]] [-o NAME.svg] [-o NAME.xml] NAME.part...

Boots the virtual ARM device and runs SCRIPT there under sh, or a shell
(or the commands read from standard input, when it is not a terminal).
Exits with their status; 2: bad input, 124: the time limit, 125: the
device failed, 128+N: signal N.
  -f, --flash FLASH         the flash image, kept (without -f, a fresh one)
  -t, --table TABLE         the partitions, in /proc/mtd's form (demo/proc/mtd)
  -d, --share DIR           the host's folder DIR at /host on the device
  -T, --time-limit SECONDS  the time limit of the script or the shell; in a sweep, of each
                            run of SCRIPT, BOOT and CHECK (124 at a state where it is over)
  -c, --check CHECK         the power cut sweep: CHECK at every cut point of SCRIPT, run
                            once for states that agree on the pages it read
  -a, --all                 with -c, CHECK run at every state: for a CHECK whose result
                            depends on more than the flash (the time, random numbers, CUT)
  -m, --models MODEL,...    the flash models of the page being written at the cut: half
                            (the default), prefix, erased, unreadable, erase-blocks
  -b, --boot BOOT           BOOT runs after each cut, then CHECK judges the flash it left
  -n, --depth N             with -b, N cuts: SCRIPT's, then each power-up's after it in turn
                            (-n 1: SCRIPT's alone, the default; N up to 8); all: every state
                            that any number of cuts leaves, each flash once (the closure)
      --max-states N        with -n all, the closure ends after N states, with status 1
                            (500,000 without it)
  -j, --jobs N              with -c, the states shared among N devices at once (without -j:
                            one a core, for a sweep of 2,000 states a device or more)
      --maxfail N           with -c, the sweep stops after N failing runs of CHECK: the
                            states after are not checked (status 1)
  -o, --output REPORT       with -c, one line a cut state in REPORT (a picture: NAME.svg;
                            JUnit XML, a test case for each command of SCRIPT: NAME.xml);
                            NAME.rec: SCRIPT recorded and kept there, to sweep in parts
      --shard I/N           part I of N of the sweep of the recording NAME.rec, into NAME.part
      --merge               the parts NAME.part, all N of one recording, told as one sweep
  -r, --report-form FORM    REPORT's form: states, one line a cut state, or runs, one line a
                            run of states alike (the default past 1,000,000 states)
  -k, --keep STATE          cut state STATE (33, 33-torn, 33-erased, 33-torn/12 ...) of
                            SCRIPT kept in FLASH.cut-STATE, then CHECK or a shell
  -h, --help                this text
SCRIPT, BOOT and CHECK see the folder of -d at /host.  Preparing the device
once: scripts/prepare_device.sh.  The device, its options and its channels:
doc/virtual-device.md; the sweep, the cut states' names, the report and the
picture: doc/power-cuts.md; the flash driver: doc/page-device.md."""

# Each option's letter, its long form, and whether it takes an argument.
OPTIONS = (("f", "flash", True), ("t", "table", True), ("d", "share", True), ("T", "time-limit", True),
           ("c", "check", True), ("a", "all", False), ("m", "models", True), ("b", "boot", True),
           ("n", "depth", True), ("o", "output", True), ("r", "report-form", True), ("k", "keep", True),
           ("j", "jobs", True), ("", "maxfail", True), ("", "max-states", True), ("", "shard", True),
           ("", "merge", False),
           ("h", "help", False))
SHORT = "".join(letter + (":" if takes else "") for letter, _, takes in OPTIONS if letter)
LONG = [name + ("=" if takes else "") for _, name, takes in OPTIONS]
# Each flag by its option's letter, or its long name when it has none.
LETTER = {flag: letter or name for letter, name, _ in OPTIONS for flag in (f"-{letter}", f"--{name}") if flag != "-"}


@dataclasses.dataclass
class Options:
    flash: str = ""
    table: str = DEMO_TABLE
    share: str = ""
    limit: int = 0
    check: str = ""
    every: bool = False  # -a
    report: str = ""
    form: str = ""  # -r: REPORT's form, one of report.FORMS; "" for the size's
    picture: str = ""  # -o NAME.svg
    junit: str = ""  # -o NAME.xml
    keep: str = ""
    models: tuple = ("half",)
    boot: str = ""
    depth: str = ""  # -n
    maxfail: int = 0  # --maxfail, 0: none
    max_states: int = 0  # --max-states, 0: none given
    jobs: int = 0  # -j, 0: by the cores and the sweep's size
    recording: str = ""  # -o NAME.rec
    part: str = ""  # -o NAME.part, of --shard
    shard: tuple = ()  # --shard I/N: (I, N)
    merge: bool = False
    script: str = ""
    args: list = dataclasses.field(default_factory=list)


def refusal(error):
    """getopt's complaint as the command's own line: the option as given,
    with its dashes, and what is wrong with it."""
    words = error.msg.split(" ", 2)
    flag = words[1] if len(words) == 3 and words[1].startswith("-") else f"-{error.opt}"
    if error.msg.endswith("requires argument"):
        return f"{flag} needs an argument (-h for help)"
    if error.msg.endswith("must not have an argument"):
        return f"{flag} takes no argument (-h for help)"
    if error.msg.endswith("not a unique prefix"):
        return f"{flag} is the start of more than one option (-h for help)"
    return f"unknown option {flag} (-h for help)"


def read_words(argv):
    """getopt's options and the words after them, and its error (or None).
    When a word is bad, the options before it are those of the longest
    start of argv that getopt reads whole, so that they are taken as they
    come, -h and their own checks before getopt's complaint."""
    try:
        return *getopt.getopt(argv, SHORT, LONG), None
    except getopt.GetoptError as error:
        for start in starts(argv):
            try:
                pairs, rest = getopt.getopt(start, SHORT, LONG)
            except getopt.GetoptError:
                continue
            if not rest:
                return pairs, [], error
        return [], [], error


def starts(argv):
    """The starts of argv, longest first, word by word and, in a word of
    short options, letter by letter."""
    for end in range(len(argv) - 1, -1, -1):
        word = argv[end]
        if word.startswith("-") and not word.startswith("--"):
            yield from (argv[:end] + [word[:j]] for j in range(len(word) - 1, 1, -1))
        yield argv[:end]


def parse_options(argv):
    """The options, then the power cut options' checks; raises Ended for
    -h and for bad input."""
    pairs, rest, error = read_words(argv)
    opts = Options()
    for flag, value in pairs:
        option(opts, LETTER[flag], value)
    if error:
        raise bad(refusal(error))
    if opts.shard or opts.merge:
        check_parts_options(opts, pairs, rest)
        return opts
    if rest:
        opts.script, opts.args = rest[0], rest[1:]
        if not readable_file(opts.script):
            raise bad(f"no script {opts.script}")
    check_power_cut_options(opts)
    return opts


def option(opts, letter, value):
    """One option, checked as it comes."""
    if letter == "h":
        print(USAGE)
        raise Ended(0)
    if letter == "a":
        opts.every = True
    elif letter == "merge":
        opts.merge = True
    elif letter == "shard":
        numbers = value.split("/")
        if (len(numbers) != 2 or not all(n.isascii() and n.isdigit() and not n.startswith("0") for n in numbers)
                or int(numbers[0]) > int(numbers[1])):
            raise bad(f"--shard takes I/N, part I of N parts, 1 <= I <= N, not {value}")
        opts.shard = (int(numbers[0]), int(numbers[1]))
    elif letter == "d":
        if not os.path.isdir(value):
            raise bad(f"no folder {value} to share")
        if not os.access(value, os.R_OK | os.W_OK | os.X_OK):
            raise bad(f"cannot read and write {value}")
        opts.share = value
    elif letter == "T":
        if not value.isascii() or not value.isdigit() or value.startswith("0"):
            raise bad(f"-T takes whole seconds from 1, not {value}")
        opts.limit = int(value)
    elif letter == "m":
        models = value.split(",")
        unknown = [m for m in models if m not in states.MODELS]
        if unknown:
            raise bad(f"-m takes {', '.join(states.MODELS)}, not {unknown[0] or 'an empty name'}")
        opts.models = tuple(m for m in states.MODELS if m in models)
    elif letter == "o":
        kind, what = output_kind(value)
        if getattr(opts, kind):
            raise bad(f"-o takes one table, one picture (NAME.svg), one JUnit file (NAME.xml), one recording"
                      f" (NAME.rec) and one part (NAME.part), not two {what}")
        setattr(opts, kind, value)
    elif letter in ("maxfail", "j", "max-states"):
        flag, count = {"maxfail": ("--maxfail", "failing runs"), "j": ("-j", "devices"),
                       "max-states": ("--max-states", "states")}[letter]
        if not value.isascii() or not value.isdigit() or value.startswith("0"):
            raise bad(f"{flag} takes a count of {count} from 1, not {value}")
        setattr(opts, {"j": "jobs", "max-states": "max_states"}.get(letter, letter), int(value))
    elif letter == "r":
        if value not in FORMS:
            raise bad(f"-r takes {' or '.join(FORMS)}, not {value or 'an empty name'}")
        opts.form = value
    else:
        setattr(opts, {"f": "flash", "t": "table", "c": "check", "k": "keep", "b": "boot", "n": "depth"}[letter], value)


def output_kind(path):
    """What -o writes to path, by its ending: the Options field, and its
    name in the plural."""
    if path.endswith(".svg"):
        return "picture", "pictures"
    if path.endswith(".xml"):
        return "junit", "JUnit files"
    if path.endswith(".rec"):
        return "recording", "recordings"
    if path.endswith(".part"):
        return "part", "parts"
    return "report", "tables"


def check_outputs(opts):
    """Each -o's file: one that the sweep can write when it ends."""
    for path in filter(None, (opts.report, opts.picture, opts.junit, opts.recording, opts.part)):
        folder = os.path.dirname(path) or "."
        if not os.path.isdir(folder):
            raise bad(f"no folder for {path}")
        if os.path.isdir(path):
            raise bad(f"{path} is a folder: -o names a file")
        if not os.access(path if os.path.exists(path) else folder, os.W_OK):
            raise bad(f"cannot write {path}")


# The options that --shard and --merge take (--shard: the folder that the
# runs see at /host, which is the machine's own); the rest come from the
# recording.
SHARD_TAKES = {"shard", "o", "d"}
MERGE_TAKES = {"merge", "o", "r"}


def check_parts_options(opts, pairs, rest):
    """--shard I/N -o NAME.part NAME.rec, or --merge [-o ...] NAME.part..."""
    if opts.shard and opts.merge:
        raise bad("--shard sweeps a part and --merge joins parts: not both")
    name, takes = ("--shard", SHARD_TAKES) if opts.shard else ("--merge", MERGE_TAKES)
    other = next((flag for flag, _ in pairs if LETTER[flag] not in takes), None)
    if other:
        raise bad(f"{name} takes no {other}: the recording says how the sweep cuts and checks")
    if opts.shard:
        if len(rest) != 1 or not rest[0].endswith(".rec"):
            raise bad("--shard I/N sweeps one recording, NAME.rec (from -o NAME.rec)")
        if not opts.part or opts.report or opts.picture or opts.junit or opts.recording:
            raise bad("--shard I/N writes its part into -o NAME.part, and nothing else")
    else:
        if not rest or not all(p.endswith(".part") for p in rest):
            raise bad("--merge joins the parts NAME.part of one recording (from --shard I/N -o NAME.part)")
        if opts.part or opts.recording:
            raise bad("--merge writes a report, a picture and a JUnit file: no NAME.part or NAME.rec")
        if opts.form and not opts.report:
            raise bad("-r FORM needs -o REPORT")
    for path in rest:
        if not readable_file(path):
            raise bad(f"no {'recording' if opts.shard else 'part'} {path}")
    opts.script, opts.args = rest[0], rest[1:]
    check_outputs(opts)


def check_power_cut_options(opts):
    if opts.recording and (not opts.check or opts.keep or opts.jobs or opts.maxfail):
        raise bad("-o NAME.rec keeps a sweep's recording (-c CHECK, without -k, -j or --maxfail)")
    if opts.recording and (opts.report or opts.picture or opts.junit):
        raise bad("-o NAME.rec sweeps nothing: its parts' merge writes REPORT, NAME.svg and NAME.xml")
    if opts.part:
        raise bad("-o NAME.part is the part of --shard I/N")
    if (opts.report or opts.picture or opts.junit) and not opts.check:
        raise bad("-o REPORT needs -c CHECK")
    if opts.form and not opts.report:
        raise bad("-r FORM needs -o REPORT")
    if opts.every and (not opts.check or opts.keep):
        raise bad("-a is for a sweep (-c CHECK without -k)")
    if opts.maxfail and (not opts.check or opts.keep):
        raise bad("--maxfail is for a sweep (-c CHECK without -k)")
    if opts.jobs and (not opts.check or opts.keep):
        raise bad("-j is for a sweep (-c CHECK without -k)")
    if (opts.check or opts.keep) and not opts.script:
        raise bad("-c and -k need a SCRIPT to cut")
    if opts.keep and (opts.report or opts.picture or opts.junit):
        raise bad("-o REPORT is for a sweep, not -k")
    if opts.check and not readable_file(opts.check):
        raise bad(f"no check {opts.check}")
    if opts.keep and not states.is_name(opts.keep):
        raise bad("-k takes a cut state's name: K, K-MODEL (K-torn, K-prefix64 ... K-prefix448, K-erased,"
                  " K-unreadable) or a path S/J, S/J/K ... with each part of those forms")
    if opts.keep.count("/") >= MOST_CUTS:
        raise bad(f"-k names at most {MOST_CUTS} cuts, not {opts.keep.count('/') + 1}")
    if "/" in opts.keep and not opts.boot:
        raise bad(f"-k {opts.keep} names a cut of BOOT: it needs -b BOOT")
    if opts.models != ("half",) and not (opts.check or opts.keep):
        raise bad("-m is for a sweep or -k")
    if opts.boot and not (opts.check or opts.keep):
        raise bad("-b BOOT is for a sweep or -k")
    if opts.boot and not readable_file(opts.boot):
        raise bad(f"no boot script {opts.boot}")
    if opts.depth and not opts.boot:
        raise bad("-n needs -b BOOT")
    if opts.depth and opts.depth != "all" and not (opts.depth.isdigit() and 1 <= int(opts.depth) <= MOST_CUTS):
        raise bad(f"-n takes a number of cuts from 1 to {MOST_CUTS}, or all, not {opts.depth}")
    if opts.max_states and opts.depth != "all":
        raise bad("--max-states is for -n all")
    if opts.depth == "all" and (opts.jobs or opts.recording):
        raise bad("-n all finds its states on one device: not with -j or -o NAME.rec")
    if opts.depth and opts.keep:
        raise bad("-n is for a sweep: -k names the cuts in STATE")
    check_outputs(opts)
