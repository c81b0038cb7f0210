"""A session: what one run of the device carries from its start to its
end, the prepared device, the table, the folder shared at /host, the time
limit and the streams, as one value; and what a run does with it: a
script, a sweep, -k's kept state, a shell or the commands piped in."""

import dataclasses
import os
import shutil
import subprocess
import sys
import tempfile

from .boot import Booting, boot
from .errors import failed, say
from .initramfs import Cuts, Run, make_initramfs
from .parts import shared_sweep
from .prepare import Device, current
from .results import sweep_of
from .table import Table, read_table
from .writers import kept_words, read


@dataclasses.dataclass(frozen=True)
class Session:
    """The prepared device with table, the host's folder shared at /host
    ("" for none), the time limit of a boot (seconds, 0 for none; a
    sweep's runs have theirs in Cuts), and the file descriptors that the
    script's standard output and error (and the device's lines) go to."""
    device: Device
    table: Table
    share: str = ""
    limit: int = 0
    out: int = 1
    err: int = 2

    def boot(self, run, flash, work, mode="script", sweep=False):
        """The initramfs for run, and a boot of it on flash: the guest's
        Results (mode, sweep: as boot.boot's)."""
        initrd = make_initramfs(self.device, run, self.table.driver_options(), bool(self.share), work)
        return boot(self, flash, initrd, work, Booting(mode, os.path.basename(run.script), sweep))

    def run_script(self, flash, script, args=()):
        """A script on a flash file; its status."""
        with tempfile.TemporaryDirectory(prefix="device.") as work:
            return self.boot(Run(script, list(args)), flash, work).status

    def sweep(self, flash, script, check, args=(), cuts=None):
        """The sweep of script's cut states on a flash file, judged by check
        and cut as cuts (a Cuts) says, in parts on many devices when it
        may be (parts.py): a results.Sweep."""
        run = Run(script, list(args), check, cuts=cuts or Cuts())
        with tempfile.TemporaryDirectory(prefix="device.") as work:
            if run.cuts.jobs > 1:
                found = shared_sweep(self, run, flash, work)
            else:
                found = self.boot(run, flash, work, sweep=True)
            return sweep_of(found, run.cuts.models, run.cuts.maxfail)

    def record(self, flash, run, keep):
        """SCRIPT of run recorded for parts swept elsewhere (run.cuts says
        record_only): keep(work, Results) of the boot in work, or the
        boot's status when it failed."""
        with tempfile.TemporaryDirectory(prefix="device.") as work:
            found = self.boot(run, flash, work, sweep=True)
            if found.status != 0:
                return found.status
            if "parts" not in found.files or "index" not in found.files:
                raise failed("the device did not bring back the recording")
            return keep(work, found)

    def keep(self, flash, run, work):
        """-k: run's script on a copy of the flash, left as the cut state
        run.keep left it; then run's check's status there, or a boot of the
        copy with a shell.  A flash of the run's own (in work) is not
        kept."""
        if flash == os.path.join(work, "flash.img"):
            copy = os.path.join(work, "cut.img")
        else:
            copy = f"{flash}.cut-{run.keep.replace('/', '_')}"
        if subprocess.run(["cp", "--sparse=always", flash, copy]).returncode != 0:
            raise failed(f"cannot copy {flash} to {copy}")
        found = self.boot(run, copy, work)
        if "kept" not in found.files:
            os.remove(copy)
            return found.status
        names = read(found.files.get("writers"), self.table)
        if names:
            say(kept_words(names, run.keep), self.err)
        if copy != os.path.join(work, "cut.img"):
            say(f"the flash after cut point {run.keep} is kept in {copy}; {flash} is as it was", self.err)
        if run.check:
            return found.status
        shell = os.path.join(work, "shell")
        os.mkdir(shell)
        return self.shell_or_piped(copy, shell)

    def shell_or_piped(self, flash, work):
        """A shell on the terminal, or the commands read from standard
        input; its status."""
        if os.isatty(0):
            return self.boot(Run(), flash, work, mode="shell").status
        return self.boot(Run(read_commands(work)), flash, work, mode="piped").status


def session(table, share="", limit=0, out=1, err=2):
    """A session of the prepared device with the table at path table."""
    return Session(current(), read_table(table), share, limit, out, err)


def read_commands(work):
    """Standard input, when it is not a terminal, as the script."""
    commands = os.path.join(work, "commands")
    with open(commands, "wb") as f:
        shutil.copyfileobj(sys.stdin.buffer, f)
    return commands
