"""A model of the flash under power cuts, written from doc/power-cuts.md
and doc/page-device.md, against which the device suites and
bench/power_cut.py check what a sweep and the driver give: the cut
states' names in the sweep's order, at one level, two ("S/J") or more
(paths), and the flash that each state shows.  It imports nothing of the host side
(virtual_device/host/), which it checks, and only the standard library,
so that the bench imports it as the suites do.

A state's name is "K" (the first K recorded entries whole) or "K-KIND",
KIND what the cut left of the K+1th entry's page ("torn", "prefix64" ...
"prefix448", "erased", "unreadable"); parse() gives it as Cut(k, kind),
kind "whole" for "K".  A log is the list of recorded entries, each an
Entry: a page programmed, or an erase of a block (erase-blocks).  A flash
is a Flash: its bytes, and the set of its pages that every read fails.
"""

import collections
import hashlib

PAGE = 512
TORN = PAGE // 2  # the bytes of the page that K-torn shows new (the model half)
PARAMETERS = "/sys/module/page_flash/parameters"  # the driver's parameters, in the guest

# The torn states that each flash model gives a cut point, in the sweep's
# order; erase-blocks is a way of recording and gives none of its own.
KINDS = {"half": ("torn",), "prefix": tuple(f"prefix{b}" for b in range(64, PAGE, 64)), "erased": ("erased",),
         "unreadable": ("unreadable",)}
MODELS = tuple(KINDS)  # the models of a torn page
# The bytes of the page new in each torn state but K-erased, whose page is
# all 0xFF; K-unreadable's bytes are those the kernel's MTD device reads,
# K-torn's.
NEW_BYTES = {"torn": TORN, **{f"prefix{b}": b for b in range(64, PAGE, 64)}, "unreadable": TORN}
ERASED = b"\xff"

Cut = collections.namedtuple("Cut", "k kind")
Entry = collections.namedtuple("Entry", "page content pages", defaults=(1,))
Entry.__doc__ = """A recorded entry: page programmed with content, or (content
None) an erase of the block of pages pages from page."""
Flash = collections.namedtuple("Flash", "data bad")
Flash.__doc__ = "A flash: its bytes, and the frozenset of its unreadable pages."


def sha(data):
    """The SHA-256 of data in hexadecimal, as sha256sum prints it."""
    return hashlib.sha256(data).hexdigest()


# ------------------------------------------------------------ names and order

def kinds(models=("half",)):
    """The torn states' kinds of a cut point with models, in the sweep's
    order whatever the models' order: torn, prefix64 ... prefix448, erased,
    unreadable."""
    return [kind for model, its in KINDS.items() if model in models for kind in its]


def name(k, kind="whole"):
    """A level's state name: "33", "33-torn"."""
    return str(k) if kind == "whole" else f"{k}-{kind}"


def parse(state):
    """A level's state name as a Cut: "33-prefix64" is Cut(33, "prefix64")."""
    k, _, kind = state.partition("-")
    return Cut(int(k), kind or "whole")


def cuts(n, models=("half",)):
    """The states of a level of n entries, in the sweep's order: K, its torn
    states, K+1, ..., N (N has none)."""
    torn = kinds(models)
    return [Cut(k, kind) for k in range(n + 1) for kind in ["whole", *(torn if k < n else [])]]


def names(n, models=("half",)):
    """The names of cuts(n, models)."""
    return [name(*c) for c in cuts(n, models)]


def two_levels(outer, inner):
    """The names of a sweep of two cuts: each state S of outer (names), then
    each state J of level 2 in S, "S/J"; inner is level 2's
    names, or a function of S that gives them."""
    return [f"{s}/{j}" for s in outer for j in (inner(s) if callable(inner) else inner)]


def paths(start, entries, boot, depth, models=("half",), prefix=""):
    """The states of a sweep of depth cuts, in its order, each (name, Flash):
    each state of the log entries over start (bytes, or a Flash), then at
    each, when a cut is left, the states of the writes that boot(Flash)
    gives there ((page, bytes) each, in order), named by their path
    "S/J/..."."""
    for state in names(len(entries), models):
        flash = shown(start, entries, state)
        if depth == 1:
            yield prefix + state, flash
        else:
            above = log(flash.data, boot(flash))
            yield from paths(flash, above, boot, depth - 1, models, f"{prefix}{state}/")


def closure(start, entries, boot, models=("half",), most=None):
    """The states that any number of cuts leaves: from each state of the log
    entries over start, those of the writes that boot(Flash) gives there,
    and so on, each flash once, until no flash is new (or most are found).
    Each (name, Flash, paths): named by the shortest path that reached it,
    the first of them in the sweep's order, in the order found (each level
    whole before the next), and the number of cuts that led to it."""
    found, order = {}, []
    level = [(name, shown(start, entries, name)) for name in names(len(entries), models)]
    while level:
        deeper = []
        for path, flash in level:
            if flash in found:
                found[flash][2] += 1
                continue
            if most is not None and len(order) == most:
                return [tuple(state) for state in order], False
            found[flash] = [path, flash, 1]
            order.append(found[flash])
            above = log(flash.data, boot(flash))
            deeper += [(f"{path}/{j}", shown(flash, above, j)) for j in names(len(above), models)]
        level = deeper
    return [tuple(state) for state in order], True


def split(state):
    """A two-level state's names: "33-torn/12-erased" is ("33-torn", "12-erased")."""
    s, j = state.split("/")
    return s, j


# ------------------------------------------------------------ the flash

def torn_page(old, new, kind):
    """A page whose program of new over old the cut stopped, as kind shows it."""
    if kind == "erased":
        return ERASED * PAGE
    return new[:NEW_BYTES[kind]] + old[NEW_BYTES[kind]:]


def cut(old, new, state, at=0):
    """The pages of a write of new over old, one entry a page in order, at
    state: the first K pages new, page K+1 as the state's kind leaves it,
    the rest old.  old and new may be the write's pages from its page at
    on."""
    k, kind = parse(state)
    k -= at
    count = len(old) // PAGE
    whole = min(max(k, 0), count) * PAGE
    out = bytearray(old)
    out[:whole] = new[:whole]
    if kind != "whole" and 0 <= k < count:
        out[k * PAGE:(k + 1) * PAGE] = torn_page(old[k * PAGE:(k + 1) * PAGE], new[k * PAGE:(k + 1) * PAGE], kind)
    return bytes(out)


def page_of(data, page):
    return data[page * PAGE:(page + 1) * PAGE]


def log(start, writes, block=0):
    """The entries of writes (first page, data) made in order over the flash
    bytes start: a page an entry; with block (the pages of an erase block),
    as erase-blocks records them: an erase of each block a write touches,
    then a program of each page of those blocks, new or as it was."""
    flash = bytearray(start)
    entries = []
    for first, data in writes:
        count = len(data) // PAGE
        if block:
            blocks = range(first // block, (first + count - 1) // block + 1)
            entries += [Entry(b * block, None, block) for b in blocks]
            flash[first * PAGE:first * PAGE + len(data)] = data
            entries += [Entry(p, page_of(flash, p)) for b in blocks for p in range(b * block, (b + 1) * block)]
        else:
            entries += [Entry(first + i, page_of(data, i)) for i in range(count)]
            flash[first * PAGE:first * PAGE + len(data)] = data
    return entries


def shown(start, entries, state):
    """The Flash at a level's state of the log entries over start (bytes, or
    a Flash): the first K entries done, an unreadable page readable again
    where one writes it; the K+1th as the state's kind leaves its page
    (unreadable: unreadable, with K-torn's bytes), or for an erase, the
    erase done, but with K-unreadable, its block's pages all unreadable."""
    data, bad = (start.data, start.bad) if isinstance(start, Flash) else (start, frozenset())
    flash, bad = bytearray(data), set(bad)
    k, kind = parse(state)
    for entry in entries[:k]:
        done(flash, bad, entry)
    if kind != "whole":
        entry = entries[k]
        if entry.content is not None:
            page = entry.page
            put(flash, bad, page, torn_page(page_of(flash, page), entry.content, kind))
            if kind == "unreadable":
                bad.add(page)
        elif kind == "unreadable":
            done(flash, bad, entry)
            bad.update(range(entry.page, entry.page + entry.pages))
        else:
            done(flash, bad, entry)
    return Flash(bytes(flash), frozenset(bad))


def done(flash, bad, entry):
    """An entry done whole on flash (a bytearray) and bad (a set)."""
    if entry.content is None:
        for p in range(entry.page, entry.page + entry.pages):
            put(flash, bad, p, ERASED * PAGE)
    else:
        put(flash, bad, entry.page, entry.content)


def put(flash, bad, page, content):
    flash[page * PAGE:(page + 1) * PAGE] = content
    bad.discard(page)


# ------------------------------------------------------------ what a read sees

def unchanged_until(start, entries, state, models, pages):
    """How far a read of pages at state keeps what it sees: the last K
    (whole) such that every state from the one given to K, in the order K,
    K-torn, K-prefix64, ..., K-prefix448, K-erased, K-unreadable, K+1 (of
    the models given), shows the pages as the state given does, unreadable
    ones too; len(entries) when none changes them."""
    def seen(name):
        flash, bad = shown(start, entries, name)
        return [(p in bad, page_of(flash, p)) for p in pages]

    suffixes = kinds(models)
    now = seen(state)
    k, current = parse(state)
    after = suffixes[suffixes.index(current) + 1:] if current in suffixes else [] if current != "whole" else suffixes
    n = k
    while n < len(entries):
        later = [f"{n}-{s}" for s in (after if n == k else suffixes)] + [str(n + 1)]
        if any(seen(s) != now for s in later):
            return n
        n += 1
    return n
