#!/usr/bin/env python3
"""Makes the demo device's misc partition image, dev/mtdN next to this script.

The partition's number and size come from the demo's partition table,
proc/mtd: the entry named "misc".  The image is all zeros except for the boot
loader message at byte 16384 (the first byte of page 32), a record of three
text fields laid one after another, each padded with zeros:

    command    32 bytes at 16384   empty
    status     32 bytes at 16416   "OKAY"
    recovery 1024 bytes at 16448   "recovery\\n--show_text"

Run it again after changing the table or the message; the output is the same
on every run.  The other partitions of the table have no image: the tools
only need misc.
"""

import os
import re
import sys

MESSAGE_OFFSET = 16384
FIELDS = (("command", 32, b""), ("status", 32, b"OKAY"), ("recovery", 1024, b"recovery\n--show_text"))

here = os.path.dirname(os.path.abspath(__file__))


def misc_entry():
    """(number, size) of the table's entry named misc."""
    with open(os.path.join(here, "proc", "mtd")) as table:
        for line in table:
            m = re.match(r'mtd(\d+): ([0-9a-f]+) ([0-9a-f]+) "([^"]*)"', line)
            if m and m.group(4) == "misc":
                return int(m.group(1)), int(m.group(2), 16)
    sys.exit("make_image.py: proc/mtd has no entry named misc")


def record():
    out = b""
    for name, width, text in FIELDS:
        assert len(text) <= width, name
        out += text.ljust(width, b"\0")
    return out


def main():
    number, size = misc_entry()
    message = record()
    if size < MESSAGE_OFFSET + len(message):
        sys.exit("make_image.py: the misc partition is too small for the message")
    image = bytearray(size)
    image[MESSAGE_OFFSET:MESSAGE_OFFSET + len(message)] = message
    path = os.path.join(here, "dev", f"mtd{number}")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(image)
    print(f"{os.path.relpath(path, here)}: {size} bytes")


if __name__ == "__main__":
    main()
