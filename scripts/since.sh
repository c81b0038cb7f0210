# Sourced by the set-up scripts that report how long their stages take.

# The time since $1 (seconds since the epoch), as "42s" or "3m 05s".
since() {
    t=$(($(date +%s) - $1))
    if [ $t -ge 60 ]; then
        printf '%dm %02ds' $((t / 60)) $((t % 60))
    else
        printf '%ds' $t
    fi
}

# with_progress REPORT LOG COMMAND... runs COMMAND with its output in LOG and
# returns its status.  Meanwhile REPORT (a command, usually a function that
# prints one line of the work done so far) runs every 10 seconds, so that a
# long stage never stays silent for long.  COMMAND runs in the foreground, so
# an interrupt stops it; the reporter stops with it, or at the latest within
# 10 seconds of the script's end.
with_progress() {
    progress_report=$1
    progress_log=$2
    shift 2
    progress_parent=$$
    (
        # sleep's output streams are not the script's: a reporter killed
        # mid-sleep leaves nothing holding them open.
        while sleep 10 >/dev/null 2>&1 && kill -0 "$progress_parent" 2>/dev/null; do
            "$progress_report" || true
        done
    ) &
    progress_reporter=$!
    progress_status=0
    "$@" >"$progress_log" 2>&1 </dev/null || progress_status=$?
    kill "$progress_reporter" 2>/dev/null || true
    wait "$progress_reporter" 2>/dev/null || true
    return "$progress_status"
}
