#!/bin/sh
# Benchmarks the tools against dd, cat and the floor (bench/floor.cpp, built
# as the tools are), and prints one table of figures from the same run, with
# their ratios.
#
#   bench/run.sh [HOST_BUILD_DIR [TARGET_BUILD_DIR]]
#
# The defaults are build and build-target in the source tree.  Scratch files
# (two 256 MiB images) and the floor's builds go to HOST_BUILD_DIR/bench.
# Without a target build the sizes are those of the host's static builds and
# the system calls, counted under qemu-arm, are left out.
# The peak memory of a miscctl without -f needs root (it runs in a chroot).
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
PYTHONPATH=$source_dir${PYTHONPATH:+:$PYTHONPATH} exec python3 -P -m bench.bench "${1:-$source_dir/build}" "${2:-$source_dir/build-target}"
