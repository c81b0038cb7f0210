"""A sweep as JUnit XML, for scripts/device.sh's `-o NAME.xml`, in the form
that `ctest --output-junit` and `pytest --junitxml` write and CI servers
show: one test suite, a test case for each command of SCRIPT (and of
BOOT, for two cuts) that the guest's writers file names, failing when
CHECK failed at a state cut during (or just before) its writes, with the
failing states and the first of them's judged output as the failure's
text.  Without a writers file, one test case, SCRIPT, holds every state.
A sweep that stopped early has one more, skipped: the states not checked.
"""

import os
import re
import xml.etree.ElementTree as ET

from .states import all_of, checked_only, column_runs, cut_states, fails, failing_count, span, two_cuts
from .writers import by_command, command_words

# Characters that XML 1.0 cannot hold.
NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def clean(words):
    return NOT_XML.sub("\ufffd", words)


def failing_runs(group):
    """The runs of neighbouring failing states of group, as column_runs
    gives them (a generator)."""
    return (r for r in column_runs(group, fails) if fails(r[3]))


def cases(sweep_states, names, script, boot, last=False):
    """(classname, name, states) of each test case; last: by the command of
    each state's last cut alone (a closure)."""
    if names is None:
        return [(script, script, sweep_states)]
    found = []
    if last:
        for command, group, places in by_command(sweep_states, names, 1):
            found.append((script if command.who == "SCRIPT" else boot, command_words(command, places), group))
        return found
    for which, who in enumerate([script, boot][:2 if two_cuts(sweep_states) else 1]):
        for command, group, places in by_command(sweep_states, names, which):
            found.append((who, command_words(command, places), group))
    return found


def testcase(suite, classname, name, group, seconds):
    case = ET.SubElement(suite, "testcase", classname=clean(classname), name=clean(name), time=f"{seconds:.3f}")
    failing = list(failing_runs(group))
    if not failing:
        ET.SubElement(case, "system-out").text = f"CHECK passed at {all_of(len(group))}"
        return 0
    first = failing[0][3]
    message = f"the check failed at {failing_count(group):,} of {cut_states(len(group))}"
    text = (f"{message}: {' '.join(span(r[0], r[1]) for r in failing)}\n\n"
            f"state {first.name}: status {first.status}, CHECK's output (its run at {first.by}):\n"
            + first.output.decode("utf-8", "replace"))
    ET.SubElement(case, "failure", message=message, type=f"status {first.status}").text = clean(text)
    return 1


def junit(sweep, names, title, script, boot="", unchecked=""):
    """The JUnit XML text of a sweep (a results.Sweep) and its writers
    (a writers.Writers or None); title names the suite, script and boot
    the test cases' classes; unchecked names the states that a sweep that
    stopped early did not check."""
    every = checked_only(sweep.states)
    found = cases(every, names, os.path.basename(script), os.path.basename(boot) if boot else "BOOT",
                  sweep.closure is not None)
    root = ET.Element("testsuites")
    suite = ET.SubElement(root, "testsuite", name=clean(title), tests=str(len(found)), errors="0", skipped="0",
                          time=f"{sweep.seconds:.3f}")
    failures = 0
    for classname, name, group in found:
        failures += testcase(suite, classname, name, group, sweep.seconds * len(group) / max(len(every), 1))
    tests = len(found)
    if sweep.stopped:
        case = ET.SubElement(suite, "testcase", classname=clean(os.path.basename(script)), name="not checked",
                             time="0.000")
        ET.SubElement(case, "skipped", message=clean(f"{sweep.stop[1]}: not checked {unchecked}"))
        tests += 1
        suite.set("tests", str(tests))
        suite.set("skipped", "1")
    suite.set("failures", str(failures))
    root.set("tests", str(tests))
    root.set("failures", str(failures))
    root.set("errors", "0")
    ET.indent(root)
    return '<?xml version="1.0" encoding="UTF-8"?>\n' + ET.tostring(root, encoding="unicode") + "\n"


def write_junit(path, text):
    """The JUnit XML text (junit's) to the file at path."""
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
