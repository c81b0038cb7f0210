"""The partition table, in /proc/mtd's form, and the flash file it lays
out: read by the reader that the guest and the demo use too, and a new
flash made from the table's partition images."""

import dataclasses
import os
import shlex
import shutil
import subprocess

from .errors import Ended, ME, bad
from .places import GUEST, readable_file


@dataclasses.dataclass
class Table:
    size: int  # the flash's, in bytes
    erasesize: int
    parts: str  # the driver's partition list, SIZE(NAME)[ro],...
    places: list  # (offset, size) of each partition, in bytes

    def driver_options(self):
        """The flash driver's options, as the guest's loader reads them
        (its /etc/page_flash)."""
        return f"erasesize={self.erasesize}\nparts={shlex.quote(self.parts)}\n"


def read_table(path):
    """The table, checked by virtual_device/guest/mtd_table.awk; raises
    Ended(2) with its line."""
    if not readable_file(path):
        raise bad(f"no table {path}")
    awk = subprocess.run(["awk", "-v", f"who={ME}", "-v", f"table={path}", "-f",
                          os.path.join(GUEST, "mtd_table.awk"), path],
                         stdout=subprocess.PIPE, env=dict(os.environ, LC_ALL="C"))
    if awk.returncode != 0:
        raise Ended(2)
    size, erasesize, parts, *places = awk.stdout.decode(errors="surrogateescape").splitlines()
    return Table(int(size), int(erasesize), parts, [tuple(map(int, p.split())) for p in places])


def images_for(table, table_path, flash):
    """A flash given is used as it is, and must hold the table.  For a new
    one, the images ROOT/dev/mtdN of a table at ROOT/proc/mtd, laid in at
    their offsets: (offset, image) each."""
    if flash and os.path.exists(flash):
        if not os.path.isfile(flash):
            raise bad(f"{flash} is not a file")
        if not os.access(flash, os.W_OK):
            raise bad(f"cannot write {flash}")
        have = os.path.getsize(flash)
        if have < table.size:
            raise bad(f"the table needs {table.size} bytes of flash; {flash} holds {have}")
        return []
    if flash and not os.path.isdir(os.path.dirname(flash) or "."):
        raise bad(f"no folder for {flash}")
    folder = os.path.dirname(os.path.abspath(table_path))
    dev = os.path.join(os.path.dirname(folder), "dev")
    if os.path.basename(folder) != "proc" or not os.path.isdir(dev):
        return []
    images = []
    for n, (offset, size) in enumerate(table.places):
        image = os.path.join(dev, f"mtd{n}")
        if os.path.isfile(image):
            if os.path.getsize(image) > size:
                raise bad(f"{image} is larger than mtd{n}")
            images.append((offset, image))
    return images


def make_flash(path, table, images):
    """A new flash: a sparse file of the table's size with the images laid
    in; an existing one stays as it is."""
    if os.path.exists(path):
        return
    with open(path, "wb") as f:
        f.truncate(table.size)
        for offset, image in images:
            f.seek(offset)
            with open(image, "rb") as i:
                shutil.copyfileobj(i, f)
