#!/bin/sh
# The power cut points of a script, on the virtual device (device.sh -c
# CHECK, -k STATE; the host's half is virtual_device/host/, the
# contract doc/power-cuts.md, the driver's parameters doc/page-device.md):
#
#   power-cut sweep|every [ARG...]
#   power-cut keep STATE [ARG...]
#   power-cut renew
#
# All run /run/power-cut/script with the ARGs while the flash driver records
# its writes, from /root, with an empty standard input; /run/power-cut/options
# says the time limit, the record's mode, the flash models and BOOT's depth.
#
# sweep and every then hand the cut states over to sweep, the compiled walk
# (virtual_device/guest/sweep.cpp), which runs the judged run
# (/run/power-cut/boot, when there is one, then /run/power-cut/check) at
# each state that no run before settles (every: at every state), and
# writes the results to /run/results, which init hands to the host:
# "states", one line a run or a settling, in the sweep's order (its forms:
# sweep.cpp and virtual_device/host/results.py), "outs", the judged runs'
# outputs, and "centiseconds", the sweep's time.  This script leaves
# "script_centiseconds", the script's time, "total", the states of one
# level (SCRIPT's), and "writers": who wrote the entries, a line a run of
# one writer's entries on consecutive pages, "- FIRST COUNT PAGE PID
# CMDLINE" for SCRIPT's (the driver's /proc/page_flash/writers; sweep adds
# BOOT's at each state S with a family of its own, after S).  A script or
# a sweep of more than 15 s says every 10 s how far it is.
#
# A sweep worth sharing among boots (-j; doc/power-cuts.md, "Sweeps in
# parts") hands SCRIPT's recording over to the host on the disk "index"
# and sweeps a part itself; with record_only (-o NAME.rec) it ends after
# the recording, with "parts" ("COUNT PAGES"), the driver's index in
# "index", "writers", "total" and "script_centiseconds".  A part is a
# sweep whose options give its number: it takes the recording from the
# disk "index" instead of running SCRIPT, on copies of the flash and the
# log that the recording left, and sweeps runs of SCRIPT's cut points,
# its share (a shard's) or those the host hands out as it asks for more
# ("next I" on /run/to-host, answered "take FIRST LAST LEFT" or "none"
# on /run/from-host: init's channel to the host).
#
# keep writes STATE (at two levels: after a recorded run of BOOT at its
# first cut) onto the flash as the cut left it and leaves
# /run/results/kept and "writers" (SCRIPT's, and BOOT's at the first cut),
# then runs the judged run there when there is a check, as sweep would,
# with its output on the script's streams.
#
# renew makes the runs' roots anew (sweep asks for it once it has used
# them all).
#
# The status is sweep's 0 when every state was checked (whatever the check
# said), keep's the check's (0 without one), 2 for a STATE that is no cut
# point of the record, and 125 when the device failed.
params=/sys/module/page_flash/parameters
runs_of=/proc/page_flash/writers
here=/run/power-cut
results=/run/results

say() {
    echo "device$told_part: $*" >&2
}
fail() {
    say "$@"
    exit 125
}

# The centiseconds since boot, without a fork.
now() {
    read -r up _ </proc/uptime
    centis=${up#*.}
    # "1" before the hundredths keeps a leading 0 from reading as octal.
    now=$((${up%.*} * 100 + 1${centis%"${centis#??}"} - 100))
}

# Each run of SCRIPT, BOOT and CHECK starts as after a power-up.  It runs
# in a cgroup of its own, and whatever it left running there is killed at
# its end, the runner waiting until the cgroup is empty, before the next
# state is shown.  It runs chrooted into a root of its own, an overlay over
# the device's root (the initramfs) whose upper layer is on a tmpfs, with
# /proc, /sys, /dev and the host's folder /host bound in: what it writes
# there outside the flash is dropped at its end, but for /host, which the
# host keeps.  A run that wrote nothing leaves its root as it found it, and
# the next run takes the same one.  The roots come ROOTS at a time, so that
# the forks that renew them are shared by as many runs that wrote files.
# The runs are started, timed, ended and looked at by fresh-run, the
# compiled helper, which takes one request a line on descriptor 5 and
# answers on 6 (doc/power-cuts.md), and in a sweep by sweep itself (with
# the same code): a run then costs its own exec of sh, not a fork of this
# shell and an exec of chroot too.
# A process that leaves the cgroup (a run is root, and may) is not ended
# with its run: the driver refuses its writes to the flash, from the
# moment the cgroup is made until the power-off (its runs_cgroup
# parameter), and the sweep says how many it refused.
cgroup=/sys/fs/cgroup
layers=/run/layers
roots=/run/roots
ROOTS=16
left=0

# The ROOTS roots' folders: layer_dirs, their upper and work layers, and
# mounted, where they are mounted.
root_lists() {
    layer_dirs=
    mounted=
    i=0
    while [ "$i" -lt "$ROOTS" ]; do
        layer_dirs="$layer_dirs $layers/$i/upper $layers/$i/work"
        mounted="$mounted $roots/$i"
        i=$((i + 1))
    done
}

# runs_prepare [ARG...]: the runs' cgroup and tmpfs, the first ROOTS
# roots (their overlays and bind mounts are the lines of $here/fstab, for
# one mount -a), and fresh-run started with SCRIPT's ARGs.  favordynmods
# makes the moves into the cgroup cheaper.
runs_prepare() {
    insmod /lib/overlay.ko || fail "the overlay driver did not load"
    mount -t cgroup2 -o favordynmods cgroup2 "$cgroup" 2>/dev/null || mount -t cgroup2 cgroup2 "$cgroup" ||
        fail "no cgroup for the runs"
    mkdir "$cgroup/run" || fail "no cgroup for the runs"
    echo /run >"$params/runs_cgroup" || fail "the driver does not take the runs' cgroup"
    { mkdir -p "$layers" && mount -t tmpfs tmpfs "$layers"; } || fail "no tmpfs for the runs' roots"
    root_lists
    i=0
    while [ "$i" -lt "$ROOTS" ]; do
        echo "overlay $roots/$i overlay lowerdir=/,upperdir=$layers/$i/upper,workdir=$layers/$i/work 0 0"
        for d in /proc /sys /dev /host; do
            [ ! -d "$d" ] || echo "$d $roots/$i$d none bind 0 0"
        done
        i=$((i + 1))
    done >"$here/fstab"
    # shellcheck disable=SC2086  # the lists are of words without blanks
    mkdir -p $mounted || fail "no folders for the runs' roots"
    fresh_roots
    mkfifo "$here/ask" "$here/told" || fail "no channel to fresh-run"
    fresh-run "$cgroup/run" "$limit" "$params" "$@" 3>&1 4>>"$results/outs" <"$here/ask" >"$here/told" &
    exec 5>"$here/ask" 6<"$here/told"
}

# The ROOTS roots made anew: their upper layers empty, each mounted;
# the run after this takes the first.
fresh_roots() {
    # shellcheck disable=SC2086  # the list is of words without blanks
    mkdir -p $layer_dirs || fail "no layers for the runs' roots"
    mount -a -T "$here/fstab" || fail "the runs' roots did not mount"
    at=0
    root=$roots/0
}

# run_in OUT FILE [CUT]: a run of FILE, with its output in OUT ("-": this
# shell's), its standard input empty, within the time limit when there is
# one; BOOT's and CHECK's with the faults cleared and CUT=CUT, SCRIPT's
# (no CUT) with the script's arguments.  rc is its status, 124 when the
# time limit stopped it; left counts the runs that left processes running
# (ended by fresh-run), and the root is renewed when the run left anything
# in it.
run_in() {
    echo "$root $layers/$at/upper $1 $2 ${3:--}" >&5
    if ! read -r rc gone used _ <&6; then
        # The host's stop may interrupt the read before the answer comes.
        { [ -n "$stop" ] && read -r rc gone used _ <&6; } || fail "fresh-run stopped; no more runs"
    fi
    left=$((left + gone))
    [ "$used" -eq 0 ] || renew
}

# renew: the next root, once a run left something in this one's upper
# layer; after the last, the ROOTS made anew.
renew() {
    at=$((at + 1))
    root=$roots/$at
    [ "$at" -eq "$ROOTS" ] || return 0
    roots_anew
}

# All the roots unmounted (with what is bound in them), their layers
# removed and mounted anew.
roots_anew() {
    # shellcheck disable=SC2086  # the list is of words without blanks
    umount -l $mounted || fail "the runs' roots did not unmount"
    rm -rf -- "${layers:?}"/* || fail "the runs' roots' layers were not removed"
    fresh_roots
}

# Says how many runs of BOOT and CHECK left processes running, when any
# did, and how many writes the driver refused from processes outside the
# runs' cgroup, when it refused any.
said_left() {
    [ "$left" -eq 0 ] || say "$left of the runs left processes running; each run's were ended at its end"
    read -r refused <"$params/refused"
    if [ "$refused" -eq 1 ]; then
        say "1 write to the flash from a process outside the runs' cgroup was refused"
    elif [ "$refused" -gt 1 ]; then
        say "$refused writes to the flash from processes outside the runs' cgroup were refused"
    fi
}

# The judged run at the state $1, its output in $2 (as run_in's OUT):
# BOOT to its end (when there is one), then CHECK; rc is CHECK's status,
# or 124 when BOOT ran past the limit.
judge() {
    if [ -n "$boot" ]; then
        run_in "$2" "$here/boot" "$1"
        [ "$rc" -ne 124 ] || return 0
    fi
    run_in "$2" "$here/check" "$1"
}

# The driver's runs of one writer in the file $2 (writers, or writers2 for
# level 2), each after the level's name $1, to the results' "writers".
writers() {
    while IFS= read -r line; do
        printf '%s %s\n' "$1" "$line"
    done <"$2" >>"$results/writers"
}

# BOOT run at SCRIPT's state $1 with its writes recorded at level 2, its
# writers noted; entries is how many it wrote.
recorded_boot() {
    echo "$record" >"$params/record2" || fail "the driver does not record at $1"
    run_in - "$here/boot" "$1"
    echo 0 >"$params/record2" || fail "BOOT at $1 wrote more pages than the driver's log holds (dmesg)"
    read -r entries <"$params/recorded2"
    writers "$1" "${runs_of}2"
}

# SCRIPT run with the ARGs and recorded; pages is how many it wrote.
recorded_script() {
    now
    begun=$now
    echo "$record" >"$params/record" || fail "the driver does not record"
    # A script that writes for long (a restore of hundreds of MiB) is told
    # about every 10 s.
    while sleep 10; do
        read -r written <"$params/recorded"
        say "the script has written $written pages"
    done 5>&- 6<&- &
    watcher=$!
    # What the script left running may still write: fresh-run ends it, and
    # what it wrote until then is recorded, before the recording stops.
    run_in - "$here/script"
    kill "$watcher"
    [ -z "$stop" ] || exit 143
    echo 0 >"$params/record" || fail "the script wrote more pages than the driver's log holds (dmesg)"
    now
    read -r pages <"$params/recorded"
    writers - "$runs_of"
    if [ "$limit" -gt 0 ] && [ "$rc" -eq 124 ]; then
        say "the script ran past the time limit of $limit s; its cut points are checked all the same"
    elif [ "$rc" -ne 0 ]; then
        say "the script exited with status $rc; its cut points are checked all the same"
    fi
    [ "$left" -eq 0 ] || say "the script left processes running; they were ended before the cut states"
    left=0
    echo $((now - begun)) >"$results/script_centiseconds"
}

# The recording that another boot made, from the disk "index" (its
# index_bytes bytes from byte index_at on) into the driver, which checks it
# against this flash and log: SCRIPT's pages are index_pages.
imported() {
    { [ -n "$index" ] && [ -n "$index_at" ]; } || fail "no disk with the recording's index"
    dd if="$index" bs="$index_at" skip=1 2>/dev/null | head -c "$index_bytes" >/proc/page_flash/index ||
        fail "the driver refused the recording's index (dmesg)"
    read -r pages <"$params/recorded"
    [ "$pages" = "$index_pages" ] || fail "the recording's index was not taken whole"
}

# The recording handed over to the host for the other split - 1 parts,
# while this boot sweeps part 1: the index from byte index_at of the disk
# "index" on, then its first sector says "index BYTES PARTS PAGES", each
# on the host's file before the next.
handed_over() {
    { [ -n "$index" ] && [ -n "$index_at" ]; } || fail "no disk to hand the recording over on"
    cat /proc/page_flash/index >/run/index || fail "the driver did not give the recording's index"
    bytes=$(wc -c </run/index)
    { dd if=/run/index of="$index" bs="$index_at" seek=1 2>/dev/null && sync &&
        echo "index $((bytes)) $split $pages" | dd of="$index" 2>/dev/null && sync; } ||
        fail "the recording could not be handed over"
    rm -f /run/index
    part=1 parts=$split told_part=" (part 1 of $split)"
}

# taken: the first run of cut points, first to last, that the host hands
# this part, with unhanded, the cut points that no part has yet; false
# when none are left.  sweep asks for the others.
taken() {
    echo "next $part" >/run/to-host || fail "no channel to the host"
    read -r word first last unhanded <&8 || return 1
    [ "$word" = take ]
}

# A part booted beside the recording's boot (-j N given) asks for its
# first run of cut points at once: the host answers once the recording is
# handed over, and then the index's first sector says its bytes and
# SCRIPT's pages, read past the blocks of the disks that this boot read
# before the recording ended.  When there is none, the sweep was not
# shared: this part ends with nothing swept.
awaited() {
    exec 8<>/run/from-host
    if ! taken; then
        : >"$results/states"
        echo 0 >"$results/centiseconds"
        exit 0
    fi
    given="$first $last $unhanded"
    sync
    echo 3 >/proc/sys/vm/drop_caches
    # shellcheck disable=SC2046  # the sector's words
    set -- $(dd if="$index" count=1 2>/dev/null | tr -d '\0')
    if [ "$#" -ne 4 ] || [ "$1" != index ]; then
        fail "no recording on the disk index"
    fi
    index_bytes=$2 index_pages=$4
}

mode=$1
shift
if [ "$mode" = renew ]; then
    root_lists
    roots_anew
    exit 0
fi
if [ "$mode" = keep ]; then
    state=$1
    shift
fi
# limit (seconds, 0: none), record (1 or erase-blocks), models (the
# driver's), kinds (the torn states' names after K-), boot (its path or
# nothing), depth (0 without BOOT, 1, 2) and maxfail (the failing runs
# after which the sweep stops, 0: none); for a part, part (its number
# from 1), shard ("FIRST LAST", a shard's cut points; none: the host's),
# parts (their number), index_bytes and index_pages (imported's, or 0
# for a part booted before the recording was made: awaited's); the
# most parts of a sweep, jobs, of part_states states at least; record_only
# (1: the recording kept, nothing swept); index_at, where the index lies
# on the disk "index" (the host's, from the index's format).
limit=0 record=1 models=half kinds=torn boot='' depth=0 maxfail=0
part=0 shard='' parts=1 index_bytes=0 index_pages=0 told_part='' jobs=1 part_states=1 record_only=0 index_at=''
# SIGTERM (the host's stop) ends the sweep at the next state, with the
# results so far; before the states, it ends the runner.
stop=
trap 'stop=1' TERM
echo $$ >"$here/pid"
# shellcheck source=/dev/null
. "$here/options"
# index: the disk of a recording handed over or taken (init's).
index=
# shellcheck source=/dev/null
. /etc/device
[ "$part" -eq 0 ] || told_part=" (part $part of $parts)"
kinds_count=0
for _ in $kinds; do
    kinds_count=$((kinds_count + 1))
done
cd /root || fail "no /root"
echo >"$params/faults"

runs_prepare "$@"
given=
if [ "$part" -gt 0 ]; then
    [ "$index_pages" -gt 0 ] || awaited
    imported
else
    recorded_script
fi

if [ "$mode" = keep ]; then
    s=${state%%/*}
    if ! echo "$s" >"$params/cut" 2>/dev/null; then
        say "no cut point $s: the script wrote $pages pages (cut points 0 to $pages)"
        exit 2
    fi
    if [ "$s" != "$state" ]; then
        recorded_boot "$s"
        if ! echo "$state" >"$params/cut" 2>/dev/null; then
            say "no cut point $state: BOOT at $s wrote $entries pages (cut points $s/0 to $s/$entries)"
            exit 2
        fi
    fi
    echo keep >"$params/cut" || fail "the cut state $state could not be written to the flash"
    : >"$results/kept"
    say "the flash is as after cut point $state of $pages pages"
    if [ ! -f "$here/check" ]; then
        said_left
        exit 0
    fi
    judge "$state" -
    said_left
    exit "$rc"
fi

total=$((pages * (kinds_count + 1) + 1))
echo "$total" >"$results/total"
# A sweep worth sharing among jobs boots (a part of part_states states at
# least, and a cut point) hands the recording over and sweeps the first
# part; one that record_only keeps for parts swept elsewhere ends here.
split=$((total / part_states))
[ "$split" -le "$jobs" ] || split=$jobs
[ "$split" -le "$pages" ] || split=$pages
if [ "$record_only" -eq 1 ]; then
    cat /proc/page_flash/index >"$results/index" || fail "the driver did not give the recording's index"
    echo "$split $pages" >"$results/parts"
    said_left
    exit 0
fi
[ "$part" -gt 0 ] || [ "$split" -le 1 ] || handed_over
unit=pages
[ "$record" = 1 ] || unit="erase and page entries"
if [ -n "$shard" ]; then
    first=${shard% *} last=${shard#* }
    swept=$(((last - first) * (kinds_count + 1) + (first == 0)))
    say "checking $swept cut states, of cut points $first to $last of $pages $unit"
elif [ "$part" -gt 0 ]; then
    exec 8<>/run/from-host
    say "checking the cut states of $pages $unit that the host hands this device"
elif [ "$depth" -eq 2 ]; then
    say "checking $total cut states of $pages $unit, each with BOOT's cut states"
else
    say "checking $total cut states of $pages $unit"
fi
# fresh-run ends with its requests; sweep takes this process's pid, which
# the host's stop signals, and SIGTERM is ignored until it has its own.
exec 5>&- 6<&-
trap '' TERM
exec sweep mode="$mode" limit="$limit" record="$record" kinds="$kinds" boot="$boot" \
    models="$models" depth="$depth" maxfail="$maxfail" part="$part" parts="$parts" shard="$shard" given="$given" \
    told_part="$told_part" pages="$pages" total="$total" at="$at" roots_count="$ROOTS" stop="${stop:-0}" \
    check="$here/check" renew=/bin/power-cut 3>&1 4>>"$results/outs"
