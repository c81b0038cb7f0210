"""The power cut sweep as a picture, for scripts/device.sh's `-o NAME.svg`: a
plain SVG 1.1 file, with no script and no fonts of its own, so that any
browser shows it.

A sweep has thousands of cut states, which a reader takes in at a glance
only as a picture: one cut is a strip of the states in their order, two
cuts a grid of SCRIPT's states across and BOOT's down, coloured by CHECK's
status.  When the states are too many for a mark each, neighbours share
one, in the colour of the rarest status among them, so that no failure is
lost among the passes; marks of one colour are drawn as one rectangle, so
that the file stays small at any number of states.  What the states and
their names are: doc/power-cuts.md, and states.py, which this file takes
them from.
"""

import colorsys
import re

from .states import (Columns, column_word, count_by, cover, cut, cut_name, cuts, excerpt, fails, kinds_of,
                     rectangle_words, runs, span, states_word)
from .states import place as place_in_order
from .writers import AFTER, pages, run_words

FONT = 12  # px
MARGIN = 24
STRIP_ROOM = 1200  # px across for a strip's states
STRIP_HEIGHT = 44
GRID_ROOM = (1000, 640)  # px across and down for a grid's states
WIDEST = (40, 16)  # px: the widest mark of a strip's state, of a grid's
NARROWEST = 2  # px: below this, neighbouring states share a mark
SMALL = 6  # px: a failing stretch of a grid smaller than this is ringed
RINGS = 40  # rings at most: more are no help
TIPS = 5000  # a grid's rectangles with a tooltip each at most
LABEL_ROWS = 4  # rows of labels for failing runs, and one more for the others
ROOM = 0.8  # of a row's width that its labels may take
LISTED = 6  # failing spans named in the totals
RECTANGLES = 4  # failing rectangles of two cuts named in lines under the totals

SOUND = "#a8d8b0"  # status 0, calm
UNCHECKED = "#e4e4e4"  # a state the sweep did not check
LIMIT = 124  # the time limit's status, hatched: no status of CHECK's own
PALETTE = ["#d62728", "#ff7f0e", "#9467bd", "#1f77b4", "#8c564b", "#e377c2", "#bcbd22", "#17becf", "#5a3d99"]
INK, FAINT, WHITE = "#222222", "#777777", "#ffffff"
BOLD = ' font-weight="bold"'
DEFS = ('<defs><pattern id="limit" width="8" height="8" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">'
        '<rect width="8" height="8" fill="#333333"/><rect width="4" height="8" fill="#f2c200"/></pattern>'
        '<pattern id="other" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(-45)">'
        '<rect width="2.5" height="6" fill="#ffffff" fill-opacity="0.6"/></pattern></defs>')


# ------------------------------------------------------------------ the states
def columns_of(states):
    """One cut: each state a column of its own.  Two: a column for each
    state of SCRIPT, its BOOT states in it from the top."""
    if not any("/" in s.name for s in states):
        return [[s] for s in states], False
    return runs(states, lambda s: cut_name(s.name, 0)), True


def tally(states):
    """The number of states of each status."""
    counts = {}
    for s in states:
        counts[s.status] = counts.get(s.status, 0) + 1
    return counts


def colours(counts):
    """A fill for each status: 0 calm, 124 hatched, each other its own
    strong colour."""
    fills = {0: SOUND, LIMIT: "url(#limit)", None: UNCHECKED}
    for i, status in enumerate(sorted(s for s in counts if s not in fills)):
        if i < len(PALETTE):
            fills[status] = PALETTE[i]
        else:
            rgb = colorsys.hls_to_rgb((i * 0.618) % 1, 0.45, 0.7)
            fills[status] = "#" + "".join(f"{round(c * 255):02x}" for c in rgb)
    return fills


def ranks(counts):
    """Which status a shared mark shows: a failing one before 0, and among
    those the rarest; any before none (a state not checked)."""
    order = sorted(counts, key=lambda s: (s is not None, s != 0, -counts[s], -(s or 0)))
    return {s: i for i, s in enumerate(order)}


# ------------------------------------------------------------------ the marks
def fit(count, room, widest):
    """How many marks count states take along room px, and a mark's size."""
    if count * NARROWEST <= room:
        return count, min(widest, room / count)
    marks = int(room // NARROWEST)
    return marks, room / marks


def first_of(mark, marks, count):
    """The first of count items that falls on a mark, of marks marks."""
    return -(-mark * count // marks)


def shared(columns, xmarks, ymarks, rank):
    """The marks of columns of states, ymarks down and xmarks across: each
    the highest rank of the statuses of its states, None for none."""
    cells = [[None] * xmarks for _ in range(ymarks)]
    rows = max(map(len, columns))
    for c, column in enumerate(columns):
        x = c * xmarks // len(columns)
        for r, s in enumerate(column):
            row = cells[r * ymarks // rows]
            if row[x] is None or rank[s.status] > row[x]:
                row[x] = rank[s.status]
    return cells


def rectangles(cells):
    """Rectangles (x0, x1, y0, y1, value) covering the cells of equal value,
    each row's runs carried down while the next row has the same run; cells
    holding None are left out."""
    done, open_ = [], {}
    for y, row in enumerate(cells + [[]]):
        here = {}
        for group in runs(range(len(row)), lambda x: row[x]):
            key = (group[0], group[-1] + 1, row[group[0]])
            if key[2] is not None:
                here[key] = open_.pop(key, y)
        done += [(x0, x1, y0, y, v) for (x0, x1, v), y0 in open_.items()]
        open_ = here
    return sorted(done, key=lambda r: (r[2], r[0]))


# ------------------------------------------------------------------ the words
def esc(words):
    """Text for the file: XML's special characters escaped, and characters
    that XML cannot hold shown as U+FFFD."""
    words = re.sub("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]", "\ufffd", words)
    return words.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def n(x):
    """A coordinate, short."""
    return f"{x:.2f}".rstrip("0").rstrip(".")


def status_name(status):
    return {0: "status 0, sound", LIMIT: "status 124, time limit", None: "not checked"}.get(status, f"status {status}")


def said(state):
    """A state's status and the first line of what CHECK said there:
    "status 1: slot b incomplete"."""
    lines = excerpt(state.output)
    first = lines[0].decode("utf-8", "replace").strip() if lines else ""
    first = first if len(first) <= 60 else first[:60] + "..."
    return status_name(state.status) + (f": {first}" if first and fails(state) else "")


def status_order(status):
    """Statuses in the order the legend gives them: 0, the failing ones,
    then the states not checked."""
    return status is None, status != 0, status or 0


def statuses(counts):
    """Statuses counted: "status 1, 4 states", or each status's count."""
    if len(counts) == 1:
        (status, count), = counts.items()
        return f"{status_name(status)}, {states_word(count)}"
    return f"{states_word(sum(counts.values()))}: " + ", ".join(
        f"{counts[s]:,} {status_name(s)}" for s in sorted(counts, key=status_order))


def shown(output):
    """CHECK's output as the printed runs give it (states.excerpt), each
    line cut at 100 characters."""
    lines = [line.decode("utf-8", "replace") for line in excerpt(output)]
    return "\n".join("    " + (line if len(line) <= 100 else line[:100] + "...") for line in lines)


def describe(group):
    """A run's tooltip: its span, status, size and output."""
    head = f"states {span(group[0].name, group[-1].name)}: {statuses({group[0].status: len(group)})}"
    return head + "\n" + (shown(group[0].output) or "    (no output)")


def text(x, y, words, anchor="start", attributes="", size=FONT):
    middle = "" if anchor == "start" else f' text-anchor="{anchor}"'
    return f'<text x="{n(x)}" y="{n(y)}" font-size="{size}"{middle}{attributes}>{esc(words)}</text>'


def width(words, size=FONT):
    """A line's width, near enough, in the browser's sans-serif font."""
    return len(words) * size * 0.56


def limit_note(status):
    return " (time limit)" if status == LIMIT else ""


def line_colour(status, fills):
    return FAINT if status in (0, None) else INK if status == LIMIT else fills[status]


# ------------------------------------------------------------------ the parts
class Canvas:
    """The picture's elements, from the top, and how far they reach."""

    def __init__(self):
        self.parts, self.y, self.width = [], MARGIN, 0

    def add(self, part, right=0):
        self.parts.append(part)
        self.width = max(self.width, right)

    def line(self, words, size=FONT, attributes=""):
        self.y += size + 4
        self.add(text(MARGIN, self.y, words, attributes=attributes, size=size), MARGIN + width(words, size))
        self.y += 4

    def svg(self, title):
        w, h = round(self.width + MARGIN), round(self.y + MARGIN)
        return (f'<?xml version="1.0" encoding="UTF-8"?>\n'
                f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{w}" height="{h}" '
                f'viewBox="0 0 {w} {h}" font-family="sans-serif" fill="{INK}">\n'
                f'<title>{esc(title)}</title>\n{DEFS}\n<rect width="{w}" height="{h}" fill="{WHITE}"/>\n'
                + "\n".join(self.parts) + "\n</svg>\n")


def legend(canvas, counts, fills):
    """A swatch for each status with its count, in rows across."""
    canvas.y += 8
    x, parts = MARGIN, ['<g id="legend">']
    for status in sorted(counts, key=status_order):
        words = f"{status_name(status)}: {states_word(counts[status])}"
        if x > MARGIN and x + 18 + width(words) > MARGIN + STRIP_ROOM:
            x, canvas.y = MARGIN, canvas.y + FONT + 8
        parts.append(f'<g><rect x="{n(x)}" y="{n(canvas.y)}" width="12" height="12" fill="{fills[status]}" '
                     f'stroke="{INK}" stroke-width="0.5"/>{text(x + 18, canvas.y + 10.5, words)}</g>')
        x += 18 + width(words) + 24
        canvas.width = max(canvas.width, x)
    canvas.add("".join(parts) + "</g>")
    canvas.y += FONT + 8


def shared_note(canvas, share):
    canvas.line(f"Each mark stands for up to {states_word(share)}, drawn in the colour of the rarest status "
                "among them.", size=FONT - 1)


def ticks(names, start, size, edge, vertical=False):
    """Names along an axis from start, size px each, ticked at edge: every
    step-th name, the step 1, 2 or 4 times a power of 10 that leaves room
    for them."""
    room = FONT + 6 if vertical else max(map(len, names)) * FONT * 0.6 + 12
    step = 1
    while step * size < room:
        step = step * 5 // 2 if str(step).startswith("4") else step * 2
    parts = []
    for i in range(0, len(names), step):
        at = start + (i + 0.5) * size
        if vertical:
            parts.append(f'<path d="M{n(edge - 5)} {n(at)}H{n(edge)}" stroke="{INK}"/>'
                         + text(edge - 8, at + 4, names[i], "end"))
        else:
            parts.append(f'<path d="M{n(at)} {n(edge - 5)}V{n(edge)}" stroke="{INK}"/>'
                         + text(at, edge - 8, names[i], "middle"))
    return "".join(parts)


# ------------------------------------------------------------------ the labels
def place(labels, left, right, top):
    """Labels (anchor x, words, colour, bold, tooltip) in rows below top,
    each with a line up to its anchor.  The bold ones, as many as the rows
    have room for, are dealt to the rows in the order of their anchors, one
    to each row in turn, so that the lines to a lower row pass between the
    labels above; the plain ones join them when all fit in one row, else go
    to the row under them, less those whose lines would cross a label
    above.  In each row, labels sit as near their anchors as their
    neighbours leave room for.  Returns the elements, the rows' bottom, and
    how many labels were left out."""
    room = (right - left) * ROOM
    bold = fitting([label for label in labels if label[3]], room * LABEL_ROWS)
    deal = 1
    while deal < len(bold) and any(sum(w for _, w in bold[r::deal]) > room for r in range(deal)):
        deal += 1
    plain = fitting([label for label in labels if not label[3]], room)
    if deal == 1 and sum(w for _, w in bold + plain) <= room:
        bold, plain = bold + plain, []
    rows = [laid(bold[r::deal], left, right) for r in range(deal if bold else 0)]
    while plain:
        row = laid(plain, left, right)
        clear = [item for item in row if not crosses(item, len(rows), rows, top)]
        if len(clear) == len(row):
            rows.append(row)
            break
        plain = [(label, w) for label, w, _ in clear]
    lines, words, bottom = [], [], top
    for r, row in enumerate(rows):
        y = row_y(top, r)
        for (anchor, say, colour, thick, tip), w, x0 in row:
            bottom = y + 4
            lines.append(f'<path d="M{n(anchor)} {n(top + 1)}V{n(top + 10)}L{n(x0 + w / 2)} {n(y - FONT - 1)}" '
                         f'stroke="{colour}" stroke-width="1.5" fill="none"/>')
            # On white, so that a line to a lower row passes behind it.
            words.append(f'<g><title>{esc(tip)}</title><rect x="{n(x0 + 2)}" y="{n(y - FONT)}" width="{n(w - 4)}" '
                         f'height="{FONT + 4}" fill="{WHITE}"/>'
                         f'{text(x0 + w / 2, y, say, "middle", BOLD if thick else "")}</g>')
    return "".join(lines + words), bottom, len(labels) - sum(map(len, rows))


def fitting(labels, room):
    """The first labels, each with its width, while they fit in room."""
    taken, used = [], 0
    for label in labels:
        w = width(label[1]) + 12
        if used + w > room:
            break
        taken.append((label, w))
        used += w
    return taken


def laid(row, left, right):
    """A row of (label, width) in the order of their anchors, each with its
    start: (label, width, start)."""
    row = sorted(row, key=lambda item: item[0][0])
    return [(label, w, x0) for (label, w), x0 in zip(row, spread(row, left, right))]


def spread(row, left, right):
    """The starts of a row of (label, width), in order and not meeting: each
    cluster of labels that would meet centred where its labels want it, and
    between left and right."""
    clusters = []  # [first, last, start, width, the sum of its labels' wanted starts]
    for i, ((anchor, *_), w) in enumerate(row):
        clusters.append([i, i, anchor - w / 2, w, anchor - w / 2])
        while True:
            c = clusters[-1]
            c[2] = min(max(c[4] / (c[1] - c[0] + 1), left), right - c[3])
            if len(clusters) < 2 or clusters[-2][2] + clusters[-2][3] <= c[2]:
                break
            p = clusters.pop(-2)
            # Behind p's labels, c's labels want a start p's width less.
            c[4] = p[4] + c[4] - p[3] * (c[1] - c[0] + 1)
            c[0], c[3] = p[0], p[3] + c[3]
    starts = []
    for first, last, start, _, _ in clusters:
        for i in range(first, last + 1):
            starts.append(start)
            start += row[i][1]
    return starts


def row_y(top, r):
    return top + 36 + r * (FONT + 8)


def crosses(item, r, rows, top):
    """Whether the line to a label of row r meets a label of a row above."""
    (anchor, *_), w, x0 = item
    y0, y1, x1 = top + 10, row_y(top, r) - FONT - 1, x0 + w / 2
    for above, row in enumerate(rows[:r]):
        xa, xb = (anchor + (x1 - anchor) * (y - y0) / (y1 - y0)
                  for y in (row_y(top, above) - FONT, row_y(top, above) + 4))
        if any(min(xa, xb) < start + w2 - 2 and start + 2 < max(xa, xb) for _, w2, start in row):
            return True
    return False


def unnamed(canvas, words):
    canvas.y += 6
    canvas.line(words, size=FONT - 1)


# ------------------------------------------------------------------ one cut
def strip(canvas, states, counts, fills):
    """The states in a row: a rectangle for each run of the same status and
    output, or, when states share marks, for each stretch of marks of one
    colour; the runs' boundaries ticked, and the runs named, inside the
    strip where they are wide enough, under it where not."""
    total = len(states)
    marks, size = fit(total, STRIP_ROOM, WIDEST[0])
    across = marks * size
    groups = runs(states, lambda s: (s.status, s.output))
    starts = [0]
    for g in groups:
        starts.append(starts[-1] + len(g))
    x_of = (lambda i: MARGIN + i * across / total)
    if marks < total:
        shared_note(canvas, -(-total // marks))
    top = canvas.y + 38
    names = [states[first_of(m, marks, total)].name for m in range(marks)]
    canvas.add(f'<g id="axis">{text(MARGIN, top - 24, "cut states, in the order of the sweep")}'
               f'{ticks(names, MARGIN, size, top)}</g>', MARGIN + across)
    if marks == total:
        rects = [(x_of(start), len(g) * size, fills[g[0].status], describe(g)) for g, start in zip(groups, starts)]
    else:
        rank = ranks(counts)
        by_rank = {v: s for s, v in rank.items()}
        rects = []
        for x0, x1, _, _, v in rectangles(shared([[s] for s in states], marks, 1, rank)):
            i0, i1 = first_of(x0, marks, total), first_of(x1, marks, total)
            tip = f"states {span(states[i0].name, states[i1 - 1].name)}: {statuses(tally(states[i0:i1]))}"
            rects.append((MARGIN + x0 * size, (x1 - x0) * size, fills[by_rank[v]], tip))
    canvas.add('<g id="states" shape-rendering="crispEdges">' + "".join(
        f'<rect x="{n(x)}" y="{n(top)}" width="{n(w)}" height="{STRIP_HEIGHT}" fill="{fill}">'
        f'<title>{esc(tip)}</title></rect>' for x, w, fill, tip in rects)
        + f'<rect x="{MARGIN}" y="{n(top)}" width="{n(across)}" height="{STRIP_HEIGHT}" fill="none" '
        f'stroke="{INK}" stroke-width="0.5"/></g>')
    if marks == total:
        canvas.add(other_outputs(groups, starts, x_of, top))
    bottom = top + STRIP_HEIGHT
    canvas.add(boundaries([x_of(s) for s in starts[1:-1]], top, bottom, size >= 4))
    strip_labels(canvas, groups, starts, x_of, fills, top)
    return MARGIN, top, across, STRIP_HEIGHT


def boundaries(xs, top, bottom, through):
    """The runs' boundaries: a tick under the strip each (one for those on
    the same half pixel), and a white line through the strip too when its
    marks are wide enough to show colour either side."""
    seen = sorted({round(x * 2) / 2 for x in xs})
    parts = ['<g id="boundaries">']
    if seen and through:
        parts.append(f'<path d="{"".join(f"M{n(x)} {n(top)}V{n(bottom)}" for x in seen)}" stroke="{WHITE}"/>')
    if seen:
        parts.append(f'<path d="{"".join(f"M{n(x)} {n(bottom)}v7" for x in seen)}" stroke="{INK}"/>')
    return "".join(parts) + "</g>"


def strip_labels(canvas, groups, starts, x_of, fills, top):
    """Each run named by its pages: inside the strip when it is wide enough
    (not a time limit's hatching), else under it, the failing ones first,
    then the others, the longest first."""
    inside, labels = [], []
    order = sorted(range(len(groups)), key=lambda i: (groups[i][0].status == 0, -len(groups[i]) * (
        groups[i][0].status == 0), i))
    for i in order:
        g, status = groups[i], groups[i][0].status
        words = f"states {span(g[0].name, g[-1].name)}{limit_note(status)}"
        middle = (x_of(starts[i]) + x_of(starts[i + 1])) / 2
        if status != LIMIT and width(words) + 12 <= x_of(starts[i + 1]) - x_of(starts[i]):
            ink = f' fill="{INK if status in (0, None) else WHITE}"'
            inside.append(f'<g><title>{esc(describe(g))}</title>'
                          f'{text(middle, top + STRIP_HEIGHT / 2 + 4, words, "middle", ink)}</g>')
        else:
            labels.append((middle, words, line_colour(status, fills), status != 0, describe(g)))
    right = max(x_of(starts[-1]), MARGIN + 600)
    placed, canvas.y, left_out = place(labels, MARGIN, right, top + STRIP_HEIGHT + 6)
    canvas.add(f'<g id="labels">{"".join(inside)}{placed}</g>', right if placed else 0)
    if left_out:
        unnamed(canvas, f"{left_out:,} run{'s' if left_out > 1 else ''} of the same status and output not named "
                "here; each mark's tooltip names its states.")


# ------------------------------------------------------------------ two cuts
def grid(canvas, columns, counts, fills):
    """SCRIPT's states across, BOOT's down, coloured by status: axes named
    and ticked, and SCRIPT's states where CHECK failed named under it."""
    longest = max(columns, key=len)
    rows = len(longest)
    xmarks, xsize = fit(len(columns), GRID_ROOM[0], WIDEST[1])
    ymarks, ysize = fit(rows, GRID_ROOM[1], WIDEST[1])
    if xmarks == len(columns) and ymarks == rows:
        xsize = ysize = min(xsize, ysize)
    else:
        shared_note(canvas, -(-len(columns) // xmarks) * -(-rows // ymarks))
    left = MARGIN + 26 + max(len(cut_name(s.name, 1)) for s in longest) * FONT * 0.6
    top = canvas.y + 52
    across, down = xmarks * xsize, ymarks * ysize
    script_names = [cut_name(columns[first_of(m, xmarks, len(columns))][0].name, 0) for m in range(xmarks)]
    boot_names = [cut_name(longest[first_of(m, ymarks, rows)].name, 1) for m in range(ymarks)]
    middle = top + down / 2
    canvas.add(f'<g id="axis">{text(left, top - 32, "SCRIPT: its cut states across, in the order of the sweep")}'
               f'{ticks(script_names, left, xsize, top)}'
               f'{text(MARGIN, middle, "BOOT: its cut states down", "middle", rotated(MARGIN, middle))}'
               f'{ticks(boot_names, top, ysize, left, vertical=True)}</g>', left + across)
    rank = ranks(counts)
    canvas.add(grid_marks(columns, (xmarks, ymarks), (left, top, xsize, ysize), rank, fills), left + across)
    found = failing_rectangles(columns)
    canvas.add(outlines(found, (xmarks, ymarks), (left, top, xsize, ysize), (len(columns), rows)))
    grid_labels(canvas, found, rank, fills, (left, across, top + down + 4, len(columns)))
    return left, top, across, down


def grid_marks(columns, marks, frame, rank, fills):
    """The grid's rectangles, xmarks by ymarks marks from (left, top), each
    with a tooltip that names its states while there are no more than TIPS;
    a ring round each failing one too small to see while there are no more
    than RINGS."""
    (xmarks, ymarks), (left, top, xsize, ysize) = marks, frame
    longest = max(columns, key=len)
    rows = len(longest)
    by_rank = {v: s for s, v in rank.items()}
    found = rectangles(shared(columns, xmarks, ymarks, rank))
    parts, rings = ['<g id="states" shape-rendering="crispEdges">'], []
    for x0, x1, y0, y1, v in found:
        x, y, w, h = left + x0 * xsize, top + y0 * ysize, (x1 - x0) * xsize, (y1 - y0) * ysize
        tip = ""
        if len(found) <= TIPS:
            c0, c1 = first_of(x0, xmarks, len(columns)), first_of(x1, xmarks, len(columns))
            r0, r1 = first_of(y0, ymarks, rows), first_of(y1, ymarks, rows)
            covered = tally(s for column in columns[c0:c1] for s in column[r0:r1])
            # BOOT's states by the names of the first column's, which may
            # differ from another's.
            down = columns[c0][r0:r1] or longest[r0:r1]
            first = cut_name(columns[c0][0].name, 0)
            words = (f"{column_word(first)} {span(first, cut_name(columns[c1 - 1][0].name, 0))}, "
                     f"BOOT {span(cut_name(down[0].name, 1), cut_name(down[-1].name, 1))}: {statuses(covered)}")
            tip = f"<title>{esc(words)}</title>"
        parts.append(f'<rect x="{n(x)}" y="{n(y)}" width="{n(w)}" height="{n(h)}" fill="{fills[by_rank[v]]}">'
                     f'{tip}</rect>')
        if by_rank[v] != 0 and min(w, h) < SMALL:
            rings.append(f'<circle cx="{n(x + w / 2)}" cy="{n(y + h / 2)}" r="{SMALL + 2}" fill="none" '
                         f'stroke="{INK}" stroke-width="1.5"/>')
    parts.append(f'<rect x="{n(left)}" y="{n(top)}" width="{n(xmarks * xsize)}" height="{n(ymarks * ysize)}" '
                 f'fill="none" stroke="{INK}" stroke-width="0.5"/></g>')
    return "".join(parts) + f'<g id="rings">{"".join(rings) if len(rings) <= RINGS else ""}</g>'


def rotated(x, y):
    return f' transform="rotate(-90 {n(x)} {n(y)})"'


def failing_rectangles(columns):
    """The failing states of the grid's columns as rectangles
    (states.cover), each with its first column's index and, for each of
    its runs of BOOT's states, where it begins in a column and its
    states."""
    at = {cut_name(c[0].name, 0): i for i, c in enumerate(columns)}
    found = []
    for r in cover((s for c in columns for s in c), fails).get(True, []):
        c0 = at[r.script.first]
        down = [cut_name(s.name, 1) for s in columns[c0]]
        rows = [down.index(b.first) for b in r.boot]
        failing = [s for c in columns[c0:c0 + r.script.count]
                   for r0, b in zip(rows, r.boot) for s in c[r0:r0 + b.count]]
        found.append((r, c0, rows, failing))
    return found


def outlines(found, marks, frame, sizes):
    """An outline round each of the failing rectangles, on the marks that
    show their states, with a tooltip that names it, while there are no
    more than RINGS."""
    (xmarks, ymarks), (left, top, xsize, ysize), (count, rows) = marks, frame, sizes
    boxes = [(r, c0, r0, b) for r, c0, starts, _ in found for r0, b in zip(starts, r.boot)]
    parts = ['<g id="rectangles">']
    for r, c0, r0, b in boxes if len(boxes) <= RINGS else ():
        x0, x1 = c0 * xmarks // count, (c0 + r.script.count - 1) * xmarks // count + 1
        y0, y1 = r0 * ymarks // rows, (r0 + b.count - 1) * ymarks // rows + 1
        words = rectangle_words(r._replace(boot=(b,)))
        parts.append(f'<rect x="{n(left + x0 * xsize)}" y="{n(top + y0 * ysize)}" width="{n((x1 - x0) * xsize)}" '
                     f'height="{n((y1 - y0) * ysize)}" fill="none" stroke="{INK}" stroke-width="1" '
                     f'stroke-dasharray="3 2"><title>{esc(words)}</title></rect>')
    return "".join(parts) + "</g>"


def grid_labels(canvas, found, rank, fills, frame):
    """Each rectangle of SCRIPT's states by BOOT's where CHECK failed named
    under the grid (frame: its left, its width, the labels' top and its
    columns), with the number of failing states."""
    left, across, top, count = frame
    labels = []
    for r, c0, _, failing in found:
        statuses_found = tally(failing)
        most = max(statuses_found, key=lambda s: (statuses_found[s], rank[s]))
        note = limit_note(LIMIT if LIMIT in statuses_found else most)
        words = f"{rectangle_words(r, count=False)}: {r.count:,} failing{note}, {said(failing[0])}"
        labels.append((left + (c0 + r.script.count / 2) * across / count, words, line_colour(most, fills), True,
                       f"{words}: {statuses(statuses_found)}"))
    right = left + max(across, 600)
    placed, canvas.y, left_out = place(labels, left, right, top)
    canvas.add(f'<g id="labels">{placed}</g>', right if placed else 0)
    if left_out:
        unnamed(canvas, f"{left_out:,} more rectangle{'s' if left_out > 1 else ''} of failing states not named "
                "here; each mark's tooltip names its states.")


# ------------------------------------------------------------------ the file
def totals(states, columns, two):
    """The totals line: the states, and where CHECK failed."""
    count = sum(1 for s in states if fails(s))
    unchecked = sum(1 for s in states if s.status is None)
    if two:
        by = column_word(cut_name(columns[0][0].name, 0))
        head = (f"{len(states):,} cut states: {states_word(len(columns))} of {by}, each followed by up to "
                f"{states_word(max(map(len, columns)))} of BOOT")
        found = cover(states, fails).get(True, [])
        where = (f": {rectangle_words(found[0], count=False)}" if len(found) == 1 else
                 f", in {len(found):,} rectangles of {by}'s states by BOOT's")
    else:
        pages = [c.k for s in states for c in cuts(s.name)[:1] if not c.kind]
        head = f"{len(states):,} cut state{'s' if len(states) > 1 else ''}" + (
            f" of {max(pages):,} pages" if pages else "")
        failing = [g for g in runs(states, fails) if fails(g[0])]
        where = ": " + listed([span(g[0].name, g[-1].name) for g in failing])
    partial = f", {unchecked:,} of them not checked" if unchecked else ""
    if not count:
        return f"{head}{partial}; CHECK passed at every one {'checked' if unchecked else ''}".rstrip()
    return f"{head}{partial}; CHECK failed at {count:,}{where}"


def rectangle_lines(canvas, states):
    """Under the totals of two cuts that failed in more than one rectangle:
    the first RECTANGLES of them, and how many more."""
    found = cover(states, fails).get(True, [])
    if len(found) < 2:
        return
    for r in found[:RECTANGLES]:
        canvas.line("    " + rectangle_words(r), size=FONT - 1)
    more = found[RECTANGLES:]
    if more:
        canvas.line(f"    ... and {len(more):,} more rectangle{'s' if len(more) > 1 else ''}, "
                    f"{states_word(sum(r.count for r in more))}: the report (-o REPORT) tells every state",
                    size=FONT - 1)


def listed(names):
    """Names, as many as a line holds."""
    more = len(names) - LISTED
    return ", ".join(names[:LISTED] + ([f"and {more:,} more"] if more > 0 else []))


# States of two cuts past which the picture draws the rectangles of each
# status (states.cover) rather than a mark for every state: those it
# draws from the families, each once, whatever the states' number.
MARKED_PAST = 10_000_000


def svg(states, title, names=None, models=("half",), closure=False):
    """The picture of a sweep's states, given in the sweep's order (each
    with .name, .status and .output), as the text of an SVG file; with
    names (a writers.Writers), the commands' spans beside the axes.  Two
    cuts past MARKED_PAST states (models: the sweep's flash models) are
    drawn as rectangles.  A closure's states are a strip in the order
    found, marked by the commands of their last cuts."""
    if isinstance(states, Columns) and len(states) > MARKED_PAST:
        return rectangles_svg(states, title, kinds_of(models))
    states = list(states)
    canvas = Canvas()
    canvas.line(title, size=FONT + 4, attributes=BOLD)
    if not states:
        canvas.line("no cut states")
        return canvas.svg(title)
    counts = tally(states)
    fills = colours(counts)
    columns, two = ([[s] for s in states], False) if closure else columns_of(states)
    canvas.line(totals(states, columns, two))
    if two:
        rectangle_lines(canvas, states)
    legend(canvas, counts, fills)
    if two:
        frame = grid(canvas, columns, counts, fills)
        blank_note(canvas, columns)
    else:
        frame = strip(canvas, states, counts, fills)
    if names:
        command_strips(canvas, columns, two, names, frame, 1 if closure else 0)
    run_list(canvas, states, names)
    return canvas.svg(title)


# ------------------------------------------------------------------ more words
LISTED_RUNS = 24  # runs named in the list under the picture
SEGMENT_FILLS = ("#d9d9d9", "#b8b8b8")
KEYED = 12  # commands too narrow to be named in their segment, keyed under the strip


def other_outputs(groups, starts, x_of, top):
    """Neighbouring runs of one status with different outputs told apart:
    every second one of them striped over its colour."""
    parts, streak = ['<g id="outputs">'], 0
    for i, g in enumerate(groups):
        streak = streak + 1 if i and groups[i - 1][0].status == g[0].status else 0
        if streak % 2:
            x0, x1 = x_of(starts[i]), x_of(starts[i + 1])
            parts.append(f'<rect x="{n(x0)}" y="{n(top)}" width="{n(x1 - x0)}" height="{STRIP_HEIGHT}" '
                         f'fill="url(#other)"><title>{esc(describe(g))}</title></rect>')
    return "".join(parts) + "</g>"


def blank_note(canvas, columns):
    """The grid's blank below its shorter columns, explained."""
    if len({len(c) for c in columns}) > 1:
        unnamed(canvas, "Blank below a column: BOOT wrote fewer entries after that state of SCRIPT, so it has "
                "fewer cut states (only 0 where BOOT wrote nothing).")


def run_list(canvas, states, names):
    """The runs of states of one status and output, named in lines under
    the picture, the failing ones first, so that a printed picture names
    them too; the striped note when neighbouring runs share a status."""
    groups = runs(states, lambda s: (s.status, s.output))
    if any(a[0].status == b[0].status for a, b in zip(groups, groups[1:])):
        unnamed(canvas, "Neighbouring runs of one status with different outputs are plain and striped in turn.")
    order = sorted(groups, key=lambda g: g[0].status == 0)
    canvas.y += 6
    canvas.line(f"The {len(groups):,} run{'s' if len(groups) > 1 else ''} of states of one status and output"
                + (", the failing ones first:" if len(order) > LISTED_RUNS else ":"), size=FONT - 1)
    parts = ['<g id="runs">']
    for g in order[:LISTED_RUNS]:
        during = f", {run_words(names, g)}" if names else ""
        words = f"states {span(g[0].name, g[-1].name)}{during}: {said(g[0])}"
        canvas.y += FONT + 2
        parts.append(text(MARGIN + 12, canvas.y, words, size=FONT - 1))
        canvas.width = max(canvas.width, MARGIN + 12 + width(words, FONT - 1))
    canvas.add("".join(parts) + "</g>")
    canvas.y += 6
    if len(order) > LISTED_RUNS:
        unnamed(canvas, f"and {len(order) - LISTED_RUNS:,} more; the report (-o REPORT) has every state.")


def segments(items, command):
    """The items (states, or columns of them) in runs of one command:
    (first index, last index + 1, Command) each."""
    found, at = [], 0
    for g in runs(items, command):
        found.append((at, at + len(g), command(g[0])))
        at += len(g)
    return found


def command_strips(canvas, columns, two, names, frame, which=0):
    """Each command's span of states marked beside SCRIPT's axis (under
    the strip or grid) and, for two cuts, BOOT's (right of the grid);
    which 1: by the command of each state's last cut (a closure)."""
    left, top, across, down = frame
    heads = [c[0] for c in columns]
    found = segments(heads, lambda s: names.command(s.name, which))
    places = [names.place(s.name, which) for s in heads]
    canvas.y += 10
    canvas.line("SCRIPT's commands, each over the states cut during its writes (or just before one):" if not which
                else "The commands of each state's last cut, over the states it cut:", size=FONT - 1)
    y = canvas.y + 2
    parts, keyed = ['<g id="writers">'], []
    for i, (a, b, command) in enumerate(found):
        x0, x1 = left + a * across / len(heads), left + b * across / len(heads)
        label = segment_label(command, [p for p in places[a:b] if p])
        fill = WHITE if command in AFTER.values() else SEGMENT_FILLS[i % 2]
        parts.append(f'<rect x="{n(x0)}" y="{n(y)}" width="{n(x1 - x0)}" height="{FONT + 8}" fill="{fill}" '
                     f'stroke="{INK}" stroke-width="0.5"><title>{esc(label)}</title></rect>')
        inside = label if width(label, FONT - 1) + 8 <= x1 - x0 else str(len(keyed) + 1)
        if inside != label:
            keyed.append(label)
        if width(inside, FONT - 1) + 4 <= x1 - x0:
            parts.append(text((x0 + x1) / 2, y + FONT + 2, inside, "middle", size=FONT - 1))
    canvas.y = y + FONT + 10
    canvas.add("".join(parts) + "</g>", left + across)
    if two:
        boot_strip(canvas, columns, names, frame)
    for i, label in enumerate(keyed[:KEYED], 1):
        canvas.line(f"{i}: {label}", size=FONT - 1)
    if len(keyed) > KEYED:
        unnamed(canvas, f"and {len(keyed) - KEYED:,} more commands; the report names each state's writer.")


def segment_label(command, places):
    if command.ordinal < 1:
        return command.label
    return f"{command.label}: {pages(places)}" if places else command.label


def boot_strip(canvas, columns, names, frame):
    """BOOT's commands down the right of the grid, as BOOT wrote after the
    state of SCRIPT with the most BOOT states (its longest column)."""
    left, top, across, down = frame
    longest = max(columns, key=len)
    x = left + across + 10
    found = segments(longest, lambda s: names.command(s.name, 1))
    places = [names.place(s.name, 1) for s in longest]
    head = f"BOOT's commands (after SCRIPT's {cut_name(longest[0].name, 0)}):"
    parts = ['<g id="boot-writers">', text(x, top - 8, head, size=FONT - 1)]
    right = x + width(head, FONT - 1)
    for i, (a, b, command) in enumerate(found):
        y0, y1 = top + a * down / len(longest), top + b * down / len(longest)
        label = segment_label(command, [p for p in places[a:b] if p])
        fill = WHITE if command == AFTER["BOOT"] else SEGMENT_FILLS[i % 2]
        parts.append(f'<rect x="{n(x)}" y="{n(y0)}" width="14" height="{n(y1 - y0)}" fill="{fill}" '
                     f'stroke="{INK}" stroke-width="0.5"><title>{esc(label)}</title></rect>')
        if y1 - y0 >= FONT or len(found) <= 12:
            parts.append(text(x + 20, (y0 + y1) / 2 + 4, label, size=FONT - 1))
            right = max(right, x + 20 + width(label, FONT - 1))
    canvas.add("".join(parts) + "</g>", right)


def rectangles_svg(states, title, kinds):
    """The picture of a sweep of two cuts from its rectangles of each
    status: SCRIPT's states across and BOOT's down by their places in the
    sweep's order, each rectangle a status's colour with its states named
    in its tooltip, and the legend, the totals and the failing rectangles
    named, as a picture of its marks has them."""
    canvas = Canvas()
    canvas.line(title, size=FONT + 4, attributes=BOLD)
    counts = dict(count_by(states, lambda s: s.status))
    fills = colours(counts)
    found = cover(states, lambda s: s.status)
    script_count = len(states.columns)
    rows = max(len(c.family) for c in states.columns)
    canvas.line(f"{len(states):,} cut states: {states_word(script_count)} of SCRIPT, each followed by up to "
                f"{states_word(rows)} of BOOT; drawn as the {sum(map(len, found.values())):,} rectangles of "
                "SCRIPT's states by BOOT's of one status")
    rectangle_lines(canvas, states)
    legend(canvas, counts, fills)
    at = {c.script: i for i, c in enumerate(states.columns)}
    left, top = MARGIN + 40, canvas.y + 40
    xsize, ysize = GRID_ROOM[0] / script_count, GRID_ROOM[1] / rows
    middle = top + GRID_ROOM[1] / 2
    parts = [f'<g id="axis">{text(left, top - 12, "SCRIPT: its cut states across, in the order of the sweep")}'
             f'{text(MARGIN, middle, "BOOT: its cut states down", "middle", rotated(MARGIN, middle))}</g>',
             '<g id="states" shape-rendering="crispEdges">']
    for status in sorted(found, key=status_order):
        for r in found[status]:
            x0, x1 = at[r.script.first], at[r.script.last] + 1
            for b in r.boot:
                y0 = place_in_order(cut(b.first), kinds) if b.first else 0
                y1 = (place_in_order(cut(b.last), kinds) if b.last else 0) + 1
                words = f"{rectangle_words(r._replace(boot=(b,)))}: {status_name(status)}"
                parts.append(f'<rect x="{n(left + x0 * xsize)}" y="{n(top + y0 * ysize)}" '
                             f'width="{n(max((x1 - x0) * xsize, 0.5))}" height="{n(max((y1 - y0) * ysize, 0.5))}" '
                             f'fill="{fills[status]}"><title>{esc(words)}</title></rect>')
    parts.append(f'<rect x="{n(left)}" y="{n(top)}" width="{n(GRID_ROOM[0])}" height="{n(GRID_ROOM[1])}" '
                 f'fill="none" stroke="{INK}" stroke-width="0.5"/></g>')
    canvas.add("".join(parts), left + GRID_ROOM[0])
    canvas.y = top + GRID_ROOM[1] + 8
    unnamed(canvas, "Each rectangle is a run of SCRIPT's states whose BOOT states of one status are the same; its "
            "tooltip names them. The grouped output and -o REPORT tell every state.")
    return canvas.svg(title)
