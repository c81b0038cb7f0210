"""The sweep's premise on the host, without a device: how far the pages a
run read keep their content along the sweep's order (next_change, by which
a sweep passes over the states after a run, or after an equal flash), for
logs of whole pages and of erase blocks rewritten, under each flash model,
against the model of the flash (tests/device/model.py).

PREMISE_PROBE names the host build's premise_probe, which feeds a log to
the premise as the driver's index would and answers each state's query.
"""

import os
import random
import subprocess
import unittest

from device import model
from harness import PAGE, pattern

PROBE = os.environ.get("PREMISE_PROBE", "")
ORIGINAL = 0xFFFFFFFF  # the index's version of a page before its first write
WRITTEN, PROGRAMMED, ERASE_ENTRY = 0, 1, 2
MODEL_NUMBERS = {"whole": 0, "torn": 1, "erased": 3, "unreadable": 4}
BLOCK = 8  # the pages of an erase block in these logs
FLASH_PAGES = 4 * BLOCK


def model_of(kind):
    """A state's kind as the premise's model and prefix bytes."""
    if kind.startswith("prefix"):
        return 2, int(kind[6:])
    return MODEL_NUMBERS[kind], 0


def index_lines(start, entries, block):
    """The driver's index of entries over start, as the probe's lines: the
    entries with the version each overwrites, and each page logged with
    the version the recorded state shows and its original content."""
    last, lines = {}, []
    for n, e in enumerate(entries):
        if e.content is None:
            program = next(i for i in range(n + 1, len(entries))
                           if entries[i].content is not None and entries[i].page == e.page)
            lines.append(f"entry {e.page} {ERASE_ENTRY} {program} -")
            continue
        kind = PROGRAMMED if block else WRITTEN
        lines.append(f"entry {e.page} {kind} {last.get(e.page, ORIGINAL)} {e.content.hex()}")
        last[e.page] = n
    pages = [f"page {p} {last[p]} {model.page_of(start, p).hex()}" for p in sorted(last)]
    return pages + lines


def query_line(start, entries, state, reads):
    """A query of state: its cut, its torn pages as the driver shows them,
    and the pages read (None: every page)."""
    k, kind = model.parse(state)
    number, prefix = model_of(kind)
    torn = "0 0 0 -"
    if kind != "whole":
        entry = entries[k]
        if entry.content is None:
            if kind == "unreadable":
                torn = f"{entry.page} {entry.pages} 1 -"
        else:
            before = model.shown(start, entries, str(k)).data
            page = model.page_of(before, entry.page)
            shown = model.torn_page(page, entry.content, "torn" if kind == "unreadable" else kind)
            torn = f"{entry.page} 1 {int(kind == 'unreadable')} {shown.hex()}"
    ranges = "-" if reads is None else f"{reads[0]}-{reads[-1]}"
    return f"query {k} {number} {prefix} {torn} {ranges}"


def probe(start, entries, block, models, queries):
    """The premise's answers to the queries, (state, pages read) each."""
    text = "\n".join([f"flash {FLASH_PAGES} {block or BLOCK} {','.join(models)}",
                      *index_lines(start, entries, block),
                      *(query_line(start, entries, s, r) for s, r in queries)]) + "\n"
    done = subprocess.run([PROBE], input=text.encode(), capture_output=True, check=True)
    return [int(w) for w in done.stdout.split()]


def every_state(entries, models):
    return model.names(len(entries), models)


@unittest.skipUnless(PROBE, "PREMISE_PROBE names no premise_probe (the host build's)")
class NextChange(unittest.TestCase):
    """next_change at every state of a log against the model, the pages read
    a window of the flash, for each model alone and all together."""

    START = pattern(FLASH_PAGES * PAGE, variant=7)

    def logs(self):
        """(name, writes, erase block): a write of new pages, one that writes
        a page as it is, one that brings pages back to their start, a write
        of erased bytes, and the same as erase blocks."""
        start = self.START
        new = pattern(6 * PAGE, variant=9)
        same = model.page_of(start, 7)
        back = start[10 * PAGE:12 * PAGE]
        writes = [(2, new[:3 * PAGE]), (7, same), (10, new[3 * PAGE:5 * PAGE]), (10, back),
                  (20, b"\xff" * PAGE), (5, new[5 * PAGE:])]
        return [("pages", writes, 0), ("erase blocks", writes[:3], BLOCK)]

    def check(self, models, windows):
        for name, writes, block in self.logs():
            entries = model.log(self.START, writes, block)
            queries = [(s, w) for s in every_state(entries, models) for w in windows]
            got = probe(self.START, entries, block, models, queries)
            for (state, window), until in zip(queries, got):
                pages = range(FLASH_PAGES) if window is None else window
                want = model.unchanged_until(self.START, entries, state, models, pages)
                with self.subTest(log=name, models=models, state=state, pages=window and (window[0], window[-1])):
                    self.assertEqual(until, want)

    def test_each_model(self):
        for models in (("half",), ("half", "erased"), ("half", "unreadable"), ("half", "prefix"),
                       ("half", "prefix", "erased", "unreadable")):
            self.check(models, [range(0, 2), range(3, 4), range(7, 8), range(10, 12), range(20, 21), None])

    def test_random_windows(self):
        rng = random.Random(41)
        windows = []
        for _ in range(12):
            first = rng.randrange(FLASH_PAGES)
            windows.append(range(first, min(FLASH_PAGES, first + rng.randrange(1, 6))))
        self.check(("half", "erased"), windows)


if __name__ == "__main__":
    unittest.main()
