# shellcheck shell=sh disable=SC2154  # device.sh's variables
# Sourced by scripts/device.sh: the host's half of its power cut options,
#
#   -c CHECK [-o REPORT]   the sweep: CHECK at every cut point of SCRIPT
#   -k K|K-torn            one cut point of SCRIPT, kept in a copy of FLASH
#
# whose guest half is virtual_device/power-cut (doc/power-cuts.md).  Uses
# device.sh's variables (root, work, flash, table, share, limit, script, and
# check, report and keep from its options) and its bad and fail, and sets
# cuts, the disk that brings back what the device did, for its boot.

# The options, checked with the others before anything is started.
power_cut_options() {
    cuts=""
    [ -n "$check" ] || [ -z "$report" ] || bad "-o REPORT needs -c CHECK"
    [ -n "$script" ] || [ -z "$check$keep" ] || bad "-c and -k need a SCRIPT to cut"
    [ -z "$keep" ] || [ -z "$report" ] || bad "-o REPORT is for a sweep, not -k"
    [ -z "$check" ] || readable_file "$check" || bad "no check $check"
    case ${keep%-torn} in
    *[!0-9]*) bad "-k takes K or K-torn, K a number of pages" ;;
    '') [ -z "$keep" ] || bad "-k takes K or K-torn, K a number of pages" ;;
    esac
    [ -z "$report" ] || [ -d "$(dirname "$report")" ] || bad "no folder for $report"
}

# Into the initramfs IR: the runner, SCRIPT and CHECK in /run/power-cut, and
# in /run/script the runner's call, which init makes with the ARGs; and the
# results disk.  -k runs SCRIPT on a copy of the flash, which becomes the
# flash of the boot.
power_cut_initramfs() {
    [ -n "$check$keep" ] || return 0
    cp "$root/virtual_device/power-cut" "$1/bin/"
    chmod 755 "$1/bin/power-cut"
    mkdir -p "$1/run/power-cut"
    mv "$1/run/script" "$1/run/power-cut/script"
    [ -z "$check" ] || cp "$check" "$1/run/power-cut/check"
    if [ -n "$keep" ]; then
        echo "exec power-cut keep $keep \"\$@\"" >"$1/run/script"
        if [ "$flash" = "$work/flash.img" ]; then
            copy=$work/cut.img
        else
            copy=$flash.cut-$keep
        fi
        cp --sparse=always "$flash" "$copy" || fail "cannot copy $flash to $copy"
        kept_from=$flash
        flash=$copy
        # It says whether the cut state was written to the copy.
        truncate -s 512 "$work/cuts.img"
    else
        echo 'exec power-cut sweep "$@"' >"$1/run/script"
        # Sparse: it takes only what the device writes.
        truncate -s 256M "$work/cuts.img"
    fi
    cuts=$work/cuts.img
}

# The boot's outcome, STATUS the device's: for -k, the copy (removed when
# the device did not make it), then CHECK's status or a shell on the copy; for a sweep, its runs of cut points, the
# report, and 0 when CHECK passed at every one.  Exits.
power_cut_outcome() {
    if [ -n "$keep" ]; then
        if [ "$(head -c 4 "$cuts")" != kept ]; then
            rm -f "$flash"
            exit "$1"
        fi
        [ "$flash" = "$work/cut.img" ] ||
            say "the flash after cut point $keep is kept in $flash; $kept_from is as it was"
        [ -z "$check" ] || exit "$1"
        # The copy's boot is a device.sh of its own, which takes the signals
        # and says what they did; this one, whose device is off, only waits
        # for it and returns its status.
        trap : INT TERM HUP ALRM
        shell_status=0
        "$root/scripts/device.sh" -f "$flash" -t "$table" ${share:+-d "$share"} ${limit:+-T "$limit"} ||
            shell_status=$?
        exit "$shell_status"
    fi
    [ "$1" -eq 0 ] || exit "$1"
    results=$work/cuts/results
    mkdir -p "$work/cuts"
    if ! tar -x -f "$cuts" -C "$work/cuts" 2>/dev/null || ! [ -f "$results/states" ]; then
        fail "the device did not bring back the sweep's results"
    fi
    (cd "$results/out" && find . -type f -exec sha256sum {} +) >"$results/sums"
    LC_ALL=C awk -v out="$results/out" -v report="$report" -v me="$me" \
        -v centis="$(cat "$results/centiseconds")" '
        # The sums first, by state number; then one state a line.
        FILENAME != ARGV[2] { sub(/^\.\//, "", $2); sum[$2] = $1; next }
        function name(i) { return k[i] (kind[i] == "torn" ? "-torn" : "") }
        function span(a, b) {
            if (a == b)
                return name(a)
            return name(a) (kind[a] == "torn" || kind[b] == "torn" ? " to " : "-") name(b)
        }
        # A run of states with the same status and output: its line, and
        # the output indented, its first and last 3 lines when longer.
        function run(a, b,    line, n, i, file) {
            printf "pages %s: status %s\n", span(a, b), status[a]
            file = out "/" (a - 1)
            for (n = 0; (getline line <file) > 0; n++)
                text[n] = line
            close(file)
            for (i = 0; i < n; i++) {
                if (n > 7 && i == 3) {
                    print "    ..."
                    i = n - 3
                }
                print "    " text[i]
            }
        }
        {
            i = FNR
            k[i] = $1; kind[i] = $2; status[i] = $3; hash[i] = sum[i - 1]
            if (report != "")
                printf "%s\t%s\t%s\t%s\n", k[i], kind[i], status[i], hash[i] >report
        }
        END {
            for (i = first = 1; i <= FNR; i++) {
                if (i == FNR || status[i + 1] != status[i] || hash[i + 1] != hash[i]) {
                    run(first, i)
                    first = i + 1
                }
            }
            for (i = 1; i <= FNR; i++) {
                if (status[i] == 0)
                    continue
                for (j = i; j < FNR && status[j + 1] != 0; j++)
                    ;
                failed = failed " " span(i, j)
                count += j - i + 1
                i = j
            }
            cost = sprintf("%d states checked in %.1f s, %.3f s each", FNR, centis / 100, centis / 100 / FNR)
            if (count)
                printf "%s: the check failed at %d of %d cut states:%s (%s)\n", me, count, FNR, failed, cost | "cat 1>&2"
            else
                printf "%s: the check passed at all %d cut states (%s)\n", me, FNR, cost | "cat 1>&2"
            close("cat 1>&2")
            exit count != 0
        }' "$results/sums" "$results/states" && exit 0
    exit 1
}
