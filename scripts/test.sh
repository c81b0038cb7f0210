#!/bin/sh
# Builds everything and runs the whole test suite: the host executables, and
# the ARM target executables under ARMv4T emulation.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install_deps.sh

target=""
if [ -f CMakePresets.json ]; then
    cmake --preset target
    cmake --build --preset target
    target="$root/build-target"
fi

cmake -S . -B build -DBUILD_TESTING=ON -DTOOLS_TARGET_DIR="$target"
cmake --build build -j2
ctest --test-dir build --output-on-failure -j2
