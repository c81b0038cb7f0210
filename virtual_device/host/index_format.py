"""The power cut log's index as the host carries it between boots: its
numbers, read from the one header that defines them for the driver and
the guest's sweep too (virtual_device/module/cut_index.h)."""

import os
import re

from .places import MODULE

HEADER = os.path.join(MODULE, "cut_index.h")


def defines(path=HEADER):
    """The header's numbers, by their names without CUT_: each #define whose
    value is one decimal or hexadecimal number."""
    found = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"#define CUT_([A-Z0-9_]+) (0x[0-9a-fA-F]+|[0-9]+)U?L*\b", line)
            if m:
                found[m.group(1)] = int(m.group(2), 0)
    return found


_NUMBERS = defines()
RECORD = _NUMBERS["INDEX_RECORD"]  # an index is records of this many bytes
HEADER_RECORDS = _NUMBERS["HEADER_RECORDS"]  # its header's records
DISK_AT = _NUMBERS["INDEX_DISK_AT"]  # its first byte on the disk that carries it, after a sector that says so
LEVELS = _NUMBERS["LEVELS"]  # the most levels of cuts the driver records
