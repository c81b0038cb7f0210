#!/bin/sh
# Builds everything and runs the whole test suite:
#  - the ARM target executables (build-target/), tested under ARMv4T emulation
#    from the host build folder, with the system call and instruction audits;
#  - the host executables (build/), with the manual pages, the packages and
#    the static analysers;
#  - the sanitizer build (build-sanitize/), its suites and the fuzzers' short runs.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install_deps.sh

cmake --preset target
cmake --build --preset target

cmake -S . -B build -DBUILD_TESTING=ON -DTOOLS_TARGET_DIR="$root/build-target"
cmake --build build -j2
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
