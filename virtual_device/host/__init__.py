"""The virtual ARM device's host side: what scripts/device.sh runs
(python3 -m virtual_device.host), and what the device suites and the
benchmark import.  doc/virtual-device.md and doc/power-cuts.md say what it
does.

The package's modules, each one job, in the order a run goes through
them: cli (the run the command line asks for), options (the command
line), table (the partitions and the flash file), prepare (the device's
kernel, module and tools), session (one run's device, table, folder, time
limit and streams, and what a run does with them), initramfs (what a boot
runs), boot (a boot with its time limit and signals), qemu (its command
and process), results (what a boot brings back, a sweep's decoded),
parts (a sweep shared among devices, -j), states (the cut state: its
name and order), writers (each cut's writer,
from the guest's writers file), report, picture and junit (a sweep
told).  Their names for programs:

    session(TABLE, share=, limit=, out=, err=) -> Session
    Session.run_script(FLASH, SCRIPT, ARGS) -> status
    Session.sweep(FLASH, SCRIPT, CHECK, ARGS, Cuts(...)) -> Sweep
    Session.keep(FLASH, Run(SCRIPT, ARGS, CHECK, keep=STATE, cuts=...), WORK) -> status
"""

from .errors import Ended
from .initramfs import Cuts, Run
from .options import MOST_CUTS
from .parts import cores
from .prepare import current, unprepared
from .report import FORMS, not_checked_words, print_runs, report_form, verdict, write_report
from .results import Results, Sweep, sweep_of
from .session import Session, session
from .states import (MODELS, RULES, Columns, Rectangle, Span, State, cover, failing_count, kinds_of,
                     rectangle_words)
from .table import images_for, make_flash, read_table

__all__ = ["Columns", "Cuts", "Ended", "FORMS", "MODELS", "MOST_CUTS", "RULES", "Rectangle", "Results", "Run",
           "Session", "Span", "State", "Sweep", "cores", "cover", "current", "failing_count", "images_for",
           "kinds_of", "make_flash", "not_checked_words", "print_runs", "read_table", "rectangle_words",
           "report_form", "session", "sweep_of", "unprepared", "verdict", "write_report"]
