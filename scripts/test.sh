#!/bin/sh
# Builds everything and runs the whole test suite:
#  - the ARM target executables (build-target/) and the division helpers'
#    test under ARMv4T emulation; the tools themselves are tested under the
#    same emulation from the host build folder, with the system call and
#    instruction audits;
#  - the host executables (build/), with the manual pages, the packages and
#    the static analysers;
#  - the host executables once more as a distribution builds them, GCC at
#    -O2 with hardening flags (build-release/), built only, for the
#    warnings that only the optimizer finds;
#  - the sanitizer build (build-sanitize/), its suites and the fuzzers' short runs.
# Every build here treats compiler warnings as errors.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install_deps.sh

cmake --preset target
cmake --build --preset target
ctest --preset target

cmake --preset host -DBUILD_TESTING=ON -DTOOLS_TARGET_DIR="$root/build-target"
cmake --build --preset host -j2

cmake --preset release -DBUILD_TESTING=OFF
cmake --build --preset release -j2

ctest --test-dir build --output-on-failure -j2

cmake --preset sanitize
cmake --build --preset sanitize -j2
ctest --test-dir build-sanitize --output-on-failure -j2

# Every case a suite skipped, by name, so that a passing run hides no work left
# undone (each suite writes them to skipped/TEST.txt in its build folder).
skipped=$(grep -H "" build/skipped/*.txt build-sanitize/skipped/*.txt 2>/dev/null || true)
if [ -n "$skipped" ]; then
    printf '%s\n' "$skipped" | sed 's/^/skipped: /'
else
    echo "skipped: none"
fi
