"""Power cut sweeps on the virtual device (scripts/device.sh -c CHECK): what
a cut point costs, and what a cut leaves for each tool.

    python3 bench/power_cut.py

Three sweeps, one boot each, on a fresh demo flash (mtd3 "misc" with its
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
took in the guest (the sweep's own figure, boot excluded).  A benchmark,
not a test; TOOLS_TARGET_DIR as for scripts/device.sh.
"""

import hashlib
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEVICE = os.path.join(os.path.dirname(HERE), "scripts", "device.sh")
PAGE = 512
SUMMARY = re.compile(r"(\d+) states checked in ([\d.]+) s, ([\d.]+) s each")

# The record as miscctl prints it, old and new, compared by the CHECK.
CHECK = """now=$(miscctl) || exit 2
printf '%s\\n' "$now"
[ "$now" = 'OLD' ] || [ "$now" = 'NEW' ] || exit 1
"""
OLD = "command=\nstatus=OKAY\nrecovery=recovery\n--show_text"
LONG = "recovery\n--update_package=/cache/update.zip\n" + "\n".join(
    "--locale=en_US-%02d-------------" % i for i in range(30))

# Page P of each image: "new P " filled up to 512 bytes with "n", or "old P "
# with "o".
PAGES_AWK = ("awk -v what=%s -v n=%d 'BEGIN { for (p = 0; p < n; p++) { s = what \" \" p \" \";"
             " while (length(s) < 512) s = s substr(what, 1, 1); printf \"%%s\", s } }'")


def page_image(what, n):
    return b"".join((f"{what} {p} ".encode()).ljust(PAGE, what[:1].encode()) for p in range(n))


NEW_PAGES, OLD_PAGES = 40, 96
ZQ_SCRIPT = (PAGES_AWK % ("old", OLD_PAGES) + " | zq_flash -w -s 8 -f /dev/mtd5\n"
             "echo 1 >/sys/module/page_flash/parameters/record\n"
             + PAGES_AWK % ("new", NEW_PAGES) + " | zq_flash -w -s 8 -f /dev/mtd5\n")
ZQ_CHECK = "zq_flash -r 96 -s 8 -f /dev/mtd5 | sha256sum\n"


def zq_expected(k, torn):
    new = page_image("new", NEW_PAGES)
    old = page_image("old", OLD_PAGES)
    state = bytearray(old)
    state[:k * PAGE] = new[:k * PAGE]
    if torn:
        state[k * PAGE:k * PAGE + PAGE // 2] = new[k * PAGE:k * PAGE + PAGE // 2]
    return hashlib.sha256(bytes(state)).hexdigest() + "  -\n"


def sweep(d, name, script, check):
    paths = [os.path.join(d, f"{name}.{what}") for what in ("sh", "check", "report")]
    for path, text in zip(paths, (script, check)):
        with open(path, "w") as f:
            f.write(text)
    proc = subprocess.run([DEVICE, "-c", paths[1], "-o", paths[2], paths[0]],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    err = proc.stderr.decode(errors="replace")
    found = SUMMARY.search(err)
    if proc.returncode not in (0, 1) or not found:
        sys.exit(f"the {name} sweep failed ({proc.returncode}):\n{err}")
    with open(paths[2]) as f:
        report = [line.rstrip("\n").split("\t") for line in f]
    return report, found, proc.stdout


def main():
    rows = []
    with tempfile.TemporaryDirectory(prefix="power-cut-bench-") as d:
        for name, script, new in (
                ("miscctl -w -2 (status only)", "miscctl -w -2 UPDATED\n",
                 "command=\nstatus=UPDATED\nrecovery=recovery\n--show_text"),
                ("miscctl -w -1 -3 (973-byte recovery text)",
                 f"miscctl -w -1 boot-recovery -3 '{LONG}'\n",
                 f"command=boot-recovery\nstatus=OKAY\nrecovery={LONG}")):
            report, found, _ = sweep(d, "misc", script, CHECK.replace("OLD", OLD).replace("NEW", new))
            failing = [k + ("-torn" if kind == "torn" else "") for k, kind, status, _ in report if status != "0"]
            rows.append((name, found.group(1), f"{len(failing)}: {' '.join(failing) or '-'}", found.group(3)))
        # The report's sums are of the outputs, each the sum of the pages.
        report, found, _ = sweep(d, "zq", ZQ_SCRIPT, ZQ_CHECK)
        wrong = []
        for k, kind, status, digest in report:
            want = hashlib.sha256(zq_expected(int(k), kind == "torn").encode()).hexdigest()
            if status != "0" or digest != want:
                wrong.append(k + ("-torn" if kind == "torn" else ""))
        rows.append(("zq_flash -w, 40 pages at page 8", found.group(1),
                     f"{len(wrong)} not the first K pages new: {' '.join(wrong) or '-'}", found.group(3)))
    head = ("sweep", "cut states", "failing", "s a state (guest)")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(4)]
    for r in [head, tuple("-" * w for w in widths)] + rows:
        print("| " + " | ".join(cell.ljust(w) for cell, w in zip(r, widths)) + " |")


if __name__ == "__main__":
    main()
