#!/bin/sh
# Fuzzes the partition table reader and the option parser for longer than
# the test suite does, both at once.
#
#   fuzz/run.sh [SECONDS [BUILD_DIR]]
#
# SECONDS is the time for each target (default 600).  BUILD_DIR (default
# build-fuzz in the source tree) is configured as a clang sanitizer build if
# it is not one yet.  New inputs collect in BUILD_DIR/fuzz/<corpus>/corpus;
# an input that fails is saved in BUILD_DIR/fuzz/<corpus>/artifacts, and once
# the fault is fixed it belongs in fuzz/corpus/<corpus>/ as a regression case.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
build_dir=${2:-$source_dir/build-fuzz}

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -DSANITIZE=ON -DBUILD_TESTING=ON \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$build_dir" -j2 --target fuzz_mtd_table fuzz_getopt

status=0
pids=""
for pair in mtd_table:mtd getopt:getopt; do
    name=${pair%%:*}
    corpus=${pair#*:}
    work=$build_dir/fuzz/$corpus
    mkdir -p "$work/corpus" "$work/artifacts"
    "$build_dir/fuzz_$name" -max_total_time="$seconds" -timeout=10 -max_len=4096 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" "$source_dir/fuzz/corpus/$corpus" \
        >"$work/log" 2>&1 &
    pids="$pids $!"
done
for pid in $pids; do
    wait "$pid" || status=1
done

for corpus in mtd getopt; do
    work=$build_dir/fuzz/$corpus
    echo "== $corpus: $(grep -E '^Done [0-9]+ runs' "$work/log" || echo 'see the log') ($work/log)"
    for artifact in "$work"/artifacts/*; do
        [ -e "$artifact" ] && echo "   failing input: $artifact"
    done
done
exit $status
