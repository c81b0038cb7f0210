"""The device suites' fixtures: they call the host side's functions
(virtual_device/host/) on a prepared device, and run scripts/device.sh
itself, as a user types it, for what only the command shows: the signals,
the shell, piped commands, bad input and a sweep's printed lines.
"""

import os
import string
import subprocess
import tempfile
import unittest

from virtual_device import host as device

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEVICE_SH = os.path.join(SOURCE_DIR, "scripts", "device.sh")


def device_unprepared():
    """The reason to skip a case that boots the device, or None."""
    missing = device.unprepared()
    return missing and f"the virtual device is not prepared ({missing}): scripts/prepare_device.sh prepares it"


class GuestScript(string.Template):
    """A guest shell script with named placeholders, @@name, which leave the
    shell's own $ alone; the caller quotes each value (shlex.quote) or
    builds it from quoted words."""
    delimiter = "@@"


def run_device(*args, timeout=1500, **kwargs):
    """scripts/device.sh with its output streams captured."""
    return subprocess.run([DEVICE_SH, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          **kwargs)


def assert_bad_input(case, args, words):
    """scripts/device.sh with args refuses them as bad input: status 2, one
    "device:" line naming words, and nothing on standard output."""
    r = run_device(*args, timeout=60)
    err = r.stderr.decode()
    case.assertEqual(r.returncode, 2, err)
    case.assertEqual(err.count("\n"), 1, err)
    case.assertTrue(err.startswith("device: "), err)
    case.assertIn(words, err)
    case.assertEqual(r.stdout, b"")


def started(*args, tmp, **kwargs):
    """scripts/device.sh in a session of its own, as a terminal's job is,
    with its temporary files in tmp."""
    return subprocess.Popen([DEVICE_SH, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True, env=dict(os.environ, TMPDIR=tmp), **kwargs)


def processes_naming(path):
    """The processes whose command line names path (qemu and tail name the
    run's temporary folder)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if path.encode() in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def captured(table, call, share=""):
    """call(session) on a session of the prepared device with the table at
    path table and the folder share, its two streams in files: (call's
    result, standard output, standard error)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        result = call(device.session(table, share=share, out=out.fileno(), err=err.fileno()))
        out.seek(0)
        err.seek(0)
        return result, out.read(), err.read()


class OneBoot(unittest.TestCase):
    """A class of cases that share one boot of scripts/device.sh, as a user
    types it, whose guest script prints what the cases check on lines that
    begin with "@"."""

    @classmethod
    def boot_once(cls, prefix, table, flash, script):
        """Writes the table, the flash's bytes and the guest script to a
        temporary folder and boots; sets flash (its path), boot, out, err,
        and said: the words of each "@" line, without the "@"."""
        cls.dir = Folder.of_class(cls, prefix)
        paths = cls.dir.files(("mtd", table), ("flash.img", flash), ("script.sh", script))
        cls.flash = paths[1]
        cls.boot = run_device("-f", paths[1], "-t", paths[0], paths[2])
        cls.out = cls.boot.stdout.decode(errors="replace").replace("\r", "")
        cls.err = cls.boot.stderr.decode(errors="replace")
        cls.said = [line[1:].split(" ") for line in cls.out.splitlines() if line.startswith("@")]

    def lines(self, kind):
        """The words after "@KIND" of each such line."""
        return [words[1:] for words in self.said if words[0] == kind]


# ------------------------------------------------------------ a case's files

class Folder:
    """A temporary folder of a case's files (its table, scripts, flash,
    a folder to share), removed at the end: `with Folder("power-cut-") as
    d`, or Folder.of_class in setUpClass for a class's cases."""

    def __init__(self, prefix, dir=None):
        self._dir = tempfile.TemporaryDirectory(prefix=prefix, dir=dir)
        self.name = self._dir.name

    @classmethod
    def of_class(cls, case_class, prefix):
        """A Folder removed after the last case of case_class."""
        folder = cls(prefix)
        case_class.addClassCleanup(folder.cleanup)
        return folder

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()

    def cleanup(self):
        self._dir.cleanup()

    def path(self, *names):
        return os.path.join(self.name, *names)

    def write(self, name, data, size=None):
        """The file name with data (text or bytes), made size bytes long
        when size is given (its end sparse); its path."""
        path = self.path(name)
        with open(path, "w", encoding="utf-8") if isinstance(data, str) else open(path, "wb") as f:
            f.write(data)
            if size is not None:
                f.truncate(size)
        return path

    def files(self, *named):
        """write() of each (name, data): their paths, in order."""
        return [self.write(name, data) for name, data in named]

    def folder(self, name, *named):
        """The folder name in it, with the files (name, data) named; its
        path."""
        os.mkdir(self.path(name))
        for file, data in named:
            self.write(os.path.join(name, file), data)
        return self.path(name)
