# shellcheck shell=sh
# Sourced by the project's shell scripts: their messages, the time a stage
# takes, long commands run quietly with a progress line every 10 seconds,
# the prefix that runs a command as root, and the ARM target build.
#
# A script sets before it sources this file:
#   root            the source tree
#   me              the prefix of its lines, when not its own name without
#                   ".sh" (device.sh's lines are "device: ...")
# and before it runs a command quietly:
#   work            its scratch folder, which takes the command's log
#   failure_status  its exit status when such a command fails (default 1)

me=${me:-$(basename "$0" .sh)}

# say TEXT... writes the line "ME: TEXT" to standard error.
say() {
    printf '%s: %s\n' "$me" "$*" >&2
}

# die STATUS TEXT... says TEXT and exits with STATUS.
die() {
    die_status=$1
    shift
    say "$@"
    exit "$die_status"
}

# The time since $1 (seconds since the epoch), as "42s" or "3m 05s".
since() {
    t=$(($(date +%s) - $1))
    if [ $t -ge 60 ]; then
        printf '%dm %02ds' $((t / 60)) $((t % 60))
    else
        printf '%ds' $t
    fi
}

# begin TEXT... says that the stage TEXT begins and notes the time;
# elapsed is the time it has taken so far, as since gives it; ended TEXT...
# says TEXT with the time the stage took; still, the default progress line,
# says the stage's name with the time so far.
begin() {
    stage=$*
    stage_start=$(date +%s)
    say "$@"
}
elapsed() {
    since "$stage_start"
}
ended() {
    say "$* ($(elapsed))"
}
still() {
    say "$stage ($(elapsed))"
}

# with_progress REPORT LOG COMMAND... runs COMMAND with its output in LOG (or
# on the script's own streams, for a LOG of -) and returns its status.  Meanwhile REPORT (a command, usually a function that
# prints one line of the work done so far) runs every 10 seconds, or every
# $progress_every seconds when that is set, so that a long stage never stays
# silent for long.  COMMAND runs in the foreground, so
# that an interrupt stops it.  When it ends, the reporter is stopped and its
# sleep killed, both waited for: nothing of them is left when this returns.
# Should the script itself be killed, the reporter ends after its next sleep.
with_progress() {
    progress_report=$1
    progress_log=$2
    shift 2
    progress_parent=$$
    (
        # The sleep runs in the background so that the stop signal is taken
        # at once, and is killed with the reporter.  A signal that comes
        # between the sleep's start and its pid's note is seen by the check
        # after the note.
        sleeper=""
        stopping=""
        trap 'stopping=1; [ -z "$sleeper" ] || kill "$sleeper" 2>/dev/null' TERM
        while [ -z "$stopping" ]; do
            # sleep's output streams are not the script's: nothing of the
            # reporter holds them open.
            sleep "${progress_every:-10}" >/dev/null 2>&1 &
            sleeper=$!
            [ -z "$stopping" ] || kill "$sleeper" 2>/dev/null || true
            # The first wait is cut short by the signal; the second one
            # collects the killed sleep.
            wait "$sleeper" 2>/dev/null || true
            wait "$sleeper" 2>/dev/null || true
            sleeper=""
            if [ -n "$stopping" ] || ! kill -0 "$progress_parent" 2>/dev/null; then
                break
            fi
            "$progress_report" || true
        done
    ) &
    progress_reporter=$!
    progress_status=0
    if [ "$progress_log" = - ]; then
        "$@" </dev/null || progress_status=$?
    else
        "$@" >"$progress_log" 2>&1 </dev/null || progress_status=$?
    fi
    kill "$progress_reporter" 2>/dev/null || true
    wait "$progress_reporter" 2>/dev/null || true
    return "$progress_status"
}

# quietly_with REPORT COMMAND... runs COMMAND with its output in a log,
# $work/quietly.log, and REPORT's progress line every 10 seconds.  When it
# fails, the log's last 40 lines go to standard error (without debconf's
# notes that it delays package configuration, as apt-utils is not
# installed), then the line "ME: failed: COMMAND", and the script exits with
# $failure_status.  quietly COMMAND... reports with still.
quietly_with() {
    quietly_report=$1
    shift
    with_progress "$quietly_report" "${work:?}/quietly.log" "$@" && return 0
    sed -e '/^debconf: delaying package configuration/d' "$work/quietly.log" | tail -n 40 >&2
    die "${failure_status:-1}" "failed: $*"
}
quietly() {
    quietly_with still "$@"
}

# build_target [REPORT] makes the ARM target executables in build-target/
# (cmake --preset target), quietly, with REPORT's progress lines (still's
# by default).  The sysroot comes first when it is not complete: its first
# build takes minutes, and prepare_sysroot.sh reports each of its stages,
# where the preset's configure would run it silently.
build_target() {
    [ -f "${root:?}/build-target/sysroot/.complete" ] ||
        sh "$root/target/prepare_sysroot.sh" "$root/build-target"
    (
        cd "$root" &&
        quietly_with "${1:-still}" cmake --preset target &&
        quietly_with "${1:-still}" cmake --build --preset target -j 2
    )
}

# The prefix that runs a command as root: nothing for root, sudo for anyone
# else.
# shellcheck disable=SC2034  # used by the scripts that source this file
SUDO=$([ "$(id -u)" -eq 0 ] || echo sudo)
