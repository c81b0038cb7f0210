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
#
# Every stage runs even when one before it failed (the tests of a build that
# failed are reported as not run).  The run ends with a summary: each stage,
# passed or failed; the tests that failed, by name; the cases the suites
# skipped, counted by suite and reason, each reason saying what would run
# them (each case by name in build/skipped.txt).  The exit status is 1 when
# anything failed.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
# shellcheck source=/dev/null
. scripts/lib.sh
all_start=$(date +%s)

summary=""
stages_failed=0

# note TEXT adds the line TEXT to the summary; none for an empty TEXT.
note() {
    [ -z "$1" ] || summary="$summary$1
"
}

# stage NAME COMMAND... runs COMMAND as the stage NAME and notes whether it
# passed ($passed is true or false afterwards).  COMMAND runs where errexit
# does not apply, so a function given as COMMAND chains its steps with &&.
stage() {
    name=$1
    shift
    printf '\n== %s\n' "$name"
    start=$(date +%s)
    if "$@"; then
        passed=true
        note "passed: $name ($(since "$start"))"
    else
        passed=false
        stages_failed=$((stages_failed + 1))
        note "FAILED: $name ($(since "$start"))"
    fi
}

# tests NAME BUILD_DIR BUILT COMMAND... is the stage that runs ctest in
# BUILD_DIR, not run when BUILT is false (its build failed).  The tests that
# failed are taken from ctest's list of them, each with the failed cases of
# its Python suite from ctest's log.
tests() {
    name=$1
    dir=$2
    built=$3
    shift 3
    if ! $built; then
        printf '\n== %s\nnot run: the build failed\n' "$name"
        stages_failed=$((stages_failed + 1))
        note "FAILED: $name (not run: the build failed)"
        return 0
    fi
    # Nothing left from an earlier run may show in this run's summary.
    rm -rf "$dir/skipped" "$dir/Testing/Temporary/LastTestsFailed.log"
    ctest_log=$dir/ctest.log
    ctest_size=""
    ctest_quiet=0
    progress_every=1
    stage "$name" with_progress ctest_report - logged "$@"
    unset progress_every
    list=$dir/Testing/Temporary/LastTestsFailed.log
    log=$dir/Testing/Temporary/LastTest.log
    [ -f "$log" ] || log=/dev/null
    if [ -s "$list" ]; then
        # The list holds "NUMBER:NAME" lines; the log each test's output
        # after a line "I/N Test: NAME".
        note "$(awk -v dir="$dir" '
            FNR == NR { sub(/^[0-9]+:/, ""); failed[++n] = $0; next }
            /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); test = $0; next }
            /^(FAIL|ERROR): / { cases[test] = cases[test] "        " $0 "\n" }
            END { for (i = 1; i <= n; i++) printf "    failed test: %s/%s\n%s", dir, failed[i], cases[failed[i]] }
        ' "$list" "$log")"
    fi
}

# logged COMMAND... runs COMMAND with its output shown and copied to
# $ctest_log as it comes, and returns its status.
logged() {
    { "$@" 2>&1; echo $? >"$ctest_log.status"; } | tee "$ctest_log"
    logged_status=$(cat "$ctest_log.status")
    rm -f "$ctest_log.status"
    return "$logged_status"
}

# While ctest runs, called every second: a line when it has said nothing
# for 10 s, naming the tests still running (the virtual device's take
# minutes), as ctest's own output in $ctest_log tells them; and again after
# every further 10 s of quiet.  The quiet is counted in seconds from the
# call that saw the output last grow, so a line comes 10 to 11 s after it.
ctest_report() {
    size=$(wc -c <"$ctest_log" 2>/dev/null) || size=0
    if [ "$size" != "$ctest_size" ]; then
        ctest_size=$size
        ctest_quiet=0
        return 0
    fi
    ctest_quiet=$((ctest_quiet + progress_every))
    [ $ctest_quiet -ge 10 ] || return 0
    ctest_quiet=0
    running=$(awk '
        /^ *Start +[0-9]+: / { sub(/^ *Start +[0-9]+: /, ""); running[$0] = 1 }
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
            sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "")
            sub(/ .*/, "")
            delete running[$0]
        }
        END { for (test in running) printf " %s", test }' "$ctest_log")
    echo "test.sh: still running:$running ($(since "$start"))"
}

stage "packages, scripts/install_deps.sh all" scripts/install_deps.sh all

target_build() {
    cmake --preset target &&
    cmake --build --preset target
}
stage "target build, build-target/" target_build
stage "virtual device, scripts/prepare_device.sh" scripts/prepare_device.sh
tests "target tests, ctest --preset target" build-target $passed ctest --preset target

host_build() {
    cmake --preset host -DBUILD_TESTING=ON -DTOOLS_TARGET_DIR="$root/build-target" &&
    cmake --build --preset host -j2
}
stage "host build, build/" host_build
host_built=$passed

release_build() {
    cmake --preset release -DBUILD_TESTING=OFF &&
    cmake --build --preset release -j2
}
stage "release build for its warnings, build-release/" release_build

tests "host and target suites, ctest in build/" build $host_built ctest --test-dir build --output-on-failure -j2

sanitize_build() {
    cmake --preset sanitize &&
    cmake --build --preset sanitize -j2
}
stage "sanitizer build, build-sanitize/" sanitize_build
tests "sanitizer suites and fuzzers, ctest in build-sanitize/" build-sanitize $passed \
    ctest --test-dir build-sanitize --output-on-failure -j2

# skipped LIST prints one line for each suite and reason of the cases that
# the suites skipped, with their count, so that a passing run hides no work
# left undone (each reason says what would run its cases); and writes every
# case by name to LIST.  Each suite writes its skipped cases, "NAME (ID): REASON" a line, to
# skipped/TEST.txt in its build folder.
skipped() {
    list=$1
    rm -f "$list"
    set --
    for f in build/skipped/*.txt build-sanitize/skipped/*.txt; do
        if [ -s "$f" ]; then
            set -- "$@" "$f"
        fi
    done
    if [ $# -eq 0 ]; then
        echo "skipped: none"
        return 0
    fi
    awk -v list="$list" '
        {
            suite = FILENAME
            sub(/\/skipped\//, "/", suite)
            sub(/\.txt$/, "", suite)
            at = index($0, "): ")
            if (!at)
                at = index($0, "]: ")
            reason = at ? substr($0, at + 3) : $0
            key = suite SUBSEP reason
            if (!(key in count))
                order[++groups] = key
            count[key]++
            total++
            print suite ": " $0 > list
        }
        END {
            for (g = 1; g <= groups; g++) {
                split(order[g], part, SUBSEP)
                printf "skipped: %d of %s: %s\n", count[order[g]], part[1], part[2]
            }
            printf "skipped: %d case%s in all, each by name in %s\n", total, total == 1 ? "" : "s", list
        }' "$@"
}

printf '\n== Summary (%s in all)\n' "$(since "$all_start")"
printf '%s' "$summary"
skipped build/skipped.txt
if [ $stages_failed -ne 0 ]; then
    echo "test.sh: $stages_failed stage(s) failed"
    exit 1
fi
echo "test.sh: every stage passed"
