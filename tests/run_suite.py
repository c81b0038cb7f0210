"""Runs test modules as `python -m unittest -v MODULE...` does, and writes
each case that was skipped, with the reason, one a line to the file named
first:

    python3 run_suite.py SKIPPED_FILE MODULE...

scripts/test.sh names these cases at the end of its run, so that a passing
run does not hide work it left undone.
"""

import os
import sys
import unittest


def main():
    skipped_file, modules = sys.argv[1], sys.argv[2:]
    # Modules are found in the working folder, as with `python -m unittest`,
    # and the device's host side (virtual_device.host) in the project's.
    sys.path[:0] = [os.getcwd(), os.path.dirname(os.path.dirname(os.path.abspath(__file__)))]
    os.makedirs(os.path.dirname(os.path.abspath(skipped_file)), exist_ok=True)
    skipped = []

    class Result(unittest.TextTestResult):
        def addSkip(self, test, reason):
            super().addSkip(test, reason)
            skipped.append(f"{test}: {reason}\n")

    with open(skipped_file, "w"):
        pass
    runner = unittest.TextTestRunner(verbosity=2, resultclass=Result)
    program = unittest.main(module=None, argv=[sys.argv[0], *modules], testRunner=runner, exit=False)
    with open(skipped_file, "w") as f:
        f.writelines(skipped)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
