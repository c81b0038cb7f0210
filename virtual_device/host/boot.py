"""One boot of the device, from its start to its power-off: the disks it
is given, its time limit and the signals that stop it, what it says on
standard error, and the results it brings back."""

import dataclasses
import os
import signal

from .errors import Ended, failed, say
from .qemu import STOP_SIGNALS, Disks, Machine, qemu_command, wait_all
from .results import read_results

RESULTS_SIZE = 256 << 20  # sparse: it takes only what the guest writes
LOG_FLASHES = 3  # the power cut log's sparse disk, in sizes of the flash


class Stop(Exception):
    """A signal or the time limit, which powers the device off."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status, self.text = status, text


def stop_on(status, text):
    def handler(signum, frame):
        # No more signals: the stop is under way.
        for s in STOP_SIGNALS + (signal.SIGALRM,):
            signal.signal(s, signal.SIG_IGN)
        raise Stop(status, text)
    return handler


class Signals:
    """During a boot, SIGINT, SIGTERM, SIGHUP and SIGALRM (the time limit)
    raise Stop, which powers the device off; the handlers from before come
    back after it."""

    NAMES = STOP_SIGNALS

    def __init__(self, limit):
        self.limit = limit

    def __enter__(self):
        self.before = {s: signal.getsignal(s) for s in self.NAMES + (signal.SIGALRM,)}
        for s in self.NAMES:
            signal.signal(s, stop_on(128 + s, f"stopped by {s.name}"))
        signal.signal(signal.SIGALRM, stop_on(124, f"the time limit of {self.limit} s is over"))
        return self

    def __exit__(self, *exc):
        signal.setitimer(signal.ITIMER_REAL, 0)
        for s, handler in self.before.items():
            signal.signal(s, handler)


def make_disks(flash, work):
    """The results disk, and the power cut log's: what the flash held
    before the recording, and room for twice its pages written."""
    make_results_disk(work)
    with open(os.path.join(work, "log.img"), "wb") as f:
        f.truncate(LOG_FLASHES * os.path.getsize(flash))


def make_results_disk(work):
    """The results disk alone: a part of a sweep takes the recording's
    log."""
    with open(os.path.join(work, "results.img"), "wb") as f:
        f.truncate(RESULTS_SIZE)


@dataclasses.dataclass(frozen=True)
class Booting:
    """What a boot runs, as it says so: mode "script" (the script's name),
    "piped" or "shell"; sweep, whether it is a sweep's."""
    mode: str = "script"
    name: str = ""
    sweep: bool = False


def boot(session, flash, initrd, work, how=Booting()):
    """Boots session's device on flash with initrd, its channels in work,
    within the session's time limit, and returns the Results the guest
    wrote as it powered off; raises Ended at a signal or the time limit, or
    when the device failed.  A sweep's boot asks the device at a signal to
    stop the sweep, and returns the results so far with the signal's stop
    when they come."""
    mode, name, sweep = how.mode, how.name, how.sweep
    make_disks(flash, work)
    command = qemu_command(session, initrd, Disks(flash, work), mode == "shell")
    err = session.err
    with Signals(session.limit):
        machine = Machine(command, work, mode == "shell", (session.out, err))
        try:
            machine.start()
            if mode == "shell":
                say("booting; leave the device's shell to power it off (Ctrl-A X stops it at once)", err)
            elif mode == "piped":
                say("booting; running the commands read from standard input on the device", err)
            else:
                say(f"booting; running {name} on the device", err)
            status = machine.wait(session.limit)
            signal.setitimer(signal.ITIMER_REAL, 0)
            machine.finish()
        except Stop as stop:
            found = stopped_sweep(machine) if sweep else None
            if found is not None:
                found.stop = (stop.status, stop.text)
                return found
            machine.power_off()
            machine.finish()
            if mode == "shell" and machine.qemu is not None:
                # The shell's prompt may end the terminal's last line; after
                # a hang-up the terminal may be gone.
                try_say_newline()
            raise Ended(stop.status, stop.text + ("; the device is powered off" if machine.qemu else ""))
        except BaseException:
            machine.power_off(ask=False)
            machine.finish()
            raise
    if status > 0:
        raise qemu_failed(work, err)
    found = read_results(os.path.join(work, "results.img"))
    if found is None:
        ran = {"shell": "its shell was left", "piped": "the commands from standard input ended"}
        raise failed(f"the device stopped before {ran.get(mode, 'the script ended')}")
    return found


def boot_parts(session, boots, name, more=None, asks=None):
    """Boots the parts of a sweep at once, each a (qemu command, work
    folder), and more() (when given: the boots it gives, each time it is
    asked, are started too), each device's requests answered by asks
    (Machine's); returns each one's Results, and the Stop that came (or
    None).  At a signal each part is asked to stop, and brings back the
    states so far (or None); when the first brings none, it raises Ended
    as boot does."""
    err = session.err
    machines = [Machine(command, work, False, (session.out, err), asks) for command, work in boots]

    def started():
        return [Machine(command, work, False, (session.out, err), asks) for command, work in more()]

    with Signals(session.limit):
        try:
            for machine in machines:
                machine.start()
            if more:
                say(f"booting; running {name} on the device", err)
            elif asks and len(machines) > 1:
                say(f"booting {len(machines)} devices: the first runs {name}, the others sweep parts of its cut states"
                    " once it is recorded", err)
            elif len(machines) > 1:
                say(f"booting {len(machines)} devices; each sweeps a part of {name}'s cut states", err)
            else:
                say(f"booting; sweeping a part of {name}'s cut states", err)
            statuses = wait_all(machines, session.limit, started if more else None)
            signal.setitimer(signal.ITIMER_REAL, 0)
            for machine in machines:
                machine.finish()
        except Stop as stop:
            # A part that ended before the signal brought back all of its
            # states; the others are asked at once, then waited for.
            ended = [machine.qemu.poll() is not None for machine in machines]
            asked = [not e and machine.ask_stop() for machine, e in zip(machines, ended)]
            found = [read_results(os.path.join(m.work, "results.img")) if e else stopped_sweep(m, a)
                     for m, e, a in zip(machines, ended, asked)]
            for machine in machines:
                machine.power_off(ask=False)
                machine.finish()
            if found[0] is None:
                powered = "the devices are" if len(machines) > 1 else "the device is"
                raise Ended(stop.status, f"{stop.text}; {powered} powered off")
            return found, stop
        except BaseException:
            for machine in machines:
                machine.power_off(ask=False)
                machine.finish()
            raise
    for status, machine in zip(statuses, machines):
        if status > 0:
            raise qemu_failed(machine.work, err)
    found = [read_results(os.path.join(machine.work, "results.img")) for machine in machines]
    if None in found:
        raise failed("a device stopped before its part of the sweep ended")
    return found, None


def qemu_failed(work, err):
    """qemu's own log of the boot in work on err, and the failure to raise."""
    with open(os.path.join(work, "qemu.log"), "rb") as f:
        os.write(err, f.read())
    return failed("qemu-system-arm failed")


def stopped_sweep(machine, asked=None):
    """The results of a sweep that the device was asked to stop (asked: as
    Machine.stopped takes it), once it has powered off with them; None
    when it did not, or brought back none (the script still ran, or the
    stop came before the sweep began)."""
    if not machine.stopped(asked):
        return None
    machine.finish()
    found = read_results(os.path.join(machine.work, "results.img"))
    # A part that the stop found between its runs of cut points ended its
    # sweep with every state it checked, and says no stop.
    if found is None or (b"\n@ stopped " not in b"\n" + found.files.get("states", b"")
                         and "centiseconds" not in found.files):
        return None
    return found


def try_say_newline():
    try:
        os.write(2, b"\n")
    except OSError:
        pass
