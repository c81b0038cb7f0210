"""One boot's qemu: its command line (the kernel, the initramfs, the
flash, results and log disks, the control channel, the shared folder, and
the console and the script's streams), and the machine started, waited
for and powered off, with the followers that pass its files on to the
streams."""

import dataclasses
import os
import selectors
import signal
import socket
import subprocess

from .kernel_image import image_path

MEMORY_MIB = 256  # the guest's
STOP_WAIT = 10  # seconds a device that listens is given to power off
TICK = 0.2  # seconds between the looks for machines to start
# The signals that stop a boot; SIGALRM, the time limit, too.
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def commas(path):
    """qemu's option lists separate on commas: a comma in a path doubled."""
    return path.replace(",", ",,")


def disk(path, name, snapshot=False):
    """A raw disk, told apart by its serial; with snapshot, its writes go
    to a copy that qemu drops at its end, so that many boots share it,
    and it takes no lock, as the recording's qemu may still have it open
    (why that is sound: doc/power-cuts.md, "Sweeps in parts")."""
    shared = ",snapshot=on,file.locking=off" if snapshot else ""
    return ["-drive", f"file={commas(path)},format=raw,if=none,id={name}{shared}",
            "-device", f"virtio-blk-device,drive={name},serial={name}"]


def port(name, backend):
    return ["-chardev", f"{backend},id={name}", "-device", f"virtserialport,chardev={name},name={name}"]


@dataclasses.dataclass(frozen=True)
class Disks:
    """A boot's disks: the flash, and the folder work of its channels
    (results.img, log.img, control; console, stdout and stderr); a part of
    a sweep takes the recording in the folder recording: its log.img and
    index.img, with the flash, each as a copy of its own, which another
    qemu may still have open; with handover, a sweep may hand its
    recording over on index.img."""
    flash: str
    work: str
    recording: str = ""
    handover: bool = False


def qemu_command(session, initrd, disks, shell=False):
    """The command of a boot of session's device with initrd on disks, the
    console the terminal's with shell."""
    flash, work, recording, handover = disks.flash, disks.work, disks.recording, disks.handover
    device = session.device
    command = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", str(MEMORY_MIB), "-no-reboot",
               "-nic", "none", "-kernel", image_path(device.kernel),
               "-initrd", initrd,
               # The crypto self-tests cost a second of the emulated boot, and
               # nothing on the device uses the kernel's crypto.
               "-append", "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=0 cryptomgr.notests",
               *disk(flash, "flash", bool(recording)), *disk(os.path.join(work, "results.img"), "results"),
               *disk(os.path.join(recording or work, "log.img"), "log", bool(recording)),
               "-device", "virtio-serial-device",
               *port("control", f"socket,path={commas(os.path.join(work, 'control'))}")]
    if recording or handover:
        command += disk(os.path.join(recording or work, "index.img"), "index", bool(recording))
    if session.share:
        command += ["-fsdev", f"local,id=host,path={commas(os.path.abspath(session.share))},security_model=none",
                    "-device", "virtio-9p-device,fsdev=host,mount_tag=host"]
    if shell:
        return command + ["-nographic"]
    return command + ["-display", "none", "-monitor", "none",
                      "-chardev", f"file,id=console,path={commas(os.path.join(work, 'console'))}",
                      "-serial", "chardev:console",
                      *port("stdout", f"file,path={commas(os.path.join(work, 'stdout'))}"),
                      *port("stderr", f"file,path={commas(os.path.join(work, 'stderr'))}")]


class Machine:
    """One boot of qemu: started, waited for, or stopped."""

    def __init__(self, command, work, shell, streams, asks=None):
        """asks(machine, line), when given, answers the device's requests
        on the control channel after "ready" (a line, or None), and is
        told the device's end (line None)."""
        self.work, self.shell, (self.out, self.err), self.asks = work, shell, streams, asks
        self.qemu, self.followers, self.connection, self.ready = None, [], None, False
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(os.path.join(work, "control"))
        self.listener.listen(1)
        self.command = command

    def start(self):
        """qemu, and in a script's run the followers of its files.  In a run
        of its own session, with no terminal, a Ctrl-C or a hang-up reaches
        this program, which then powers the device off, and not qemu, which
        would stop at once; the followers too outlive such a signal, to pass
        on what the device wrote before its power-off."""
        log = open(os.path.join(self.work, "qemu.log"), "ab")
        old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS + (signal.SIGALRM,))
        try:
            if self.shell:
                self.qemu = subprocess.Popen(self.command, stderr=log)
            else:
                for name in ("stdout", "stderr", "console"):
                    open(os.path.join(self.work, name), "wb").close()
                self.qemu = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                             start_new_session=True)
                for name, stream in (("stdout", self.out), ("stderr", self.err), ("console", self.err)):
                    self.followers.append(subprocess.Popen(
                        ["tail", "-c", "+1", "-s", "0.1", "-f", f"--pid={self.qemu.pid}",
                         os.path.join(self.work, name)], stdin=subprocess.DEVNULL, stdout=stream,
                        start_new_session=True))
        finally:
            log.close()
            signal.pthread_sigmask(signal.SIG_SETMASK, old)

    def wait(self, limit):
        """Until qemu ends, the time limit set once the guest said "ready";
        returns qemu's status."""
        return wait_all([self], limit)[0]

    def watch(self, selector):
        self.pidfd = os.pidfd_open(self.qemu.pid)
        self.heard = b""
        selector.register(self.pidfd, selectors.EVENT_READ, (self, "qemu"))
        selector.register(self.listener, selectors.EVENT_READ, (self, "listener"))

    def event(self, selector, what, limit):
        """One event of the boot in the selector: True when qemu ended."""
        if what == "qemu":
            selector.unregister(self.pidfd)
            os.close(self.pidfd)
            if self.asks:
                self.asks(self, None)
            return True
        if what == "listener":
            self.connection, _ = self.listener.accept()
            selector.unregister(self.listener)
            selector.register(self.connection, selectors.EVENT_READ, (self, "control"))
            return False
        try:
            data = self.connection.recv(4096)
        except OSError:
            data = b""
        if not data:
            selector.unregister(self.connection)
        self.heard += data
        *lines, self.heard = self.heard.split(b"\n")
        for line in lines:
            if not self.ready and line == b"ready":
                self.ready = True
                if limit:
                    signal.setitimer(signal.ITIMER_REAL, limit)
            elif self.ready and self.asks:
                self.answer(self.asks(self, line.decode(errors="replace")))
        return False

    def answer(self, reply):
        """A line of reply to the device (none for None)."""
        if reply is not None:
            try:
                self.connection.sendall(reply.encode() + b"\n")
            except OSError:
                pass

    def ask_stop(self):
        """Asks the device to stop its sweep; False when it cannot hear."""
        if self.qemu is None or not self.ready:
            return False
        try:
            self.connection.sendall(b"stop\n")
            return True
        except OSError:
            return False

    def stopped(self, asked=None):
        """Whether the device, asked to stop its sweep (asked: the answer
        of an ask_stop made before), powered off within STOP_WAIT seconds
        (with the sweep's results so far)."""
        if not (self.ask_stop() if asked is None else asked):
            return False
        try:
            self.qemu.wait(STOP_WAIT)
            return True
        except subprocess.TimeoutExpired:
            return False

    def power_off(self, ask=True):
        """A device that listens is asked, and given STOP_WAIT seconds; one
        still booting, with nothing of the script run yet, is stopped at
        once."""
        if self.qemu is None:
            return
        if self.ready and ask:
            try:
                self.connection.sendall(b"off\n")
                self.qemu.wait(STOP_WAIT)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.qemu.kill()
        self.qemu.wait()

    def finish(self):
        """The followers, which end after qemu with all it wrote; nothing of
        the boot is left."""
        for follower in self.followers:
            follower.wait()
        for s in (self.connection, self.listener):
            if s is not None:
                s.close()


def wait_all(machines, limit=0, more=None):
    """Until every machine's qemu ends (the time limit, when there is one,
    set once one guest said "ready"), more() asked every TICK seconds for
    machines to start and wait for too (the list grows); returns their
    statuses, in the list's order."""
    statuses = {}
    with selectors.DefaultSelector() as selector:
        for machine in machines:
            machine.watch(selector)
        try:
            while len(statuses) < len(machines):
                for key, _ in selector.select(TICK if more else None):
                    machine, what = key.data
                    if machine.event(selector, what, limit):
                        statuses[machine] = machine.qemu.wait()
                for machine in more() if more else ():
                    machines.append(machine)
                    machine.start()
                    machine.watch(selector)
        finally:
            for machine in machines:
                if machine not in statuses and machine.qemu is not None:
                    os.close(machine.pidfd)
    return [statuses[m] for m in machines]
