"""How a run of the device ends when it does not end with a status of its
own: Ended, with the exit status and the one line that says why, on
standard error after "device: "."""

import os

ME = "device"
FAILED = 125  # the device itself failed: the status is not the script's


class Ended(Exception):
    """The run ends with status, after the line "device: text" (none when
    text is empty)."""

    def __init__(self, status, text=""):
        super().__init__(text)
        self.status, self.text = status, text


def bad(text):
    """Bad input: nothing has been started."""
    return Ended(2, text)


def failed(text):
    return Ended(FAILED, text)


def say(text, fd=2):
    os.write(fd, f"{ME}: {text}\n".encode(errors="surrogateescape"))
