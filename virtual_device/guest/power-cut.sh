#!/bin/sh
# The power cut points of a script, on the virtual device (device.sh -c
# CHECK, -k STATE; the host's half is virtual_device/host/, the contract
# doc/power-cuts.md, the driver's parameters doc/page-device.md):
#
#   power-cut sweep|every [ARG...]
#   power-cut keep STATE [ARG...]
#   power-cut renew
#
# sweep, every and keep set up the runs of SCRIPT, BOOT and CHECK as after
# a power-up (below), then become sweep, the compiled runner
# (virtual_device/guest/sweep.cpp), which runs /run/power-cut/script with
# the ARGs while the flash driver records its writes (or takes the
# recording of another boot, as a part of a sweep), walks its cut states
# or keeps STATE, and leaves the results in /run/results for the host.
# /run/power-cut/options says the time limit, the record's mode, the flash
# models, BOOT's depth and a part's number; sweep reads it, and init's
# /etc/device.  Its runs' outputs go to descriptor 3 (this one's standard
# output) and 4 (appended to /run/results/outs).  renew makes the runs'
# roots anew; sweep asks for it once it has used them all.
#
# The status is sweep's: 0 when every state was checked (whatever the
# check said), keep's the check's (0 without one), 2 for a STATE that is
# no cut point of the record, and 125 when the device failed.
params=/sys/module/page_flash/parameters
here=/run/power-cut

say() {
    echo "device$told_part: $*" >&2
}
fail() {
    say "$@"
    exit 125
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
# The runs are started, timed, ended and looked at by sweep (its run.cpp):
# a run costs its own exec of sh, not a fork of a shell and an exec of
# chroot too.  A process that leaves the cgroup (a run is root, and may) is
# not ended with its run: the driver refuses its writes to the flash, from
# the moment the cgroup is made until the power-off (its runs_cgroup
# parameter), and the sweep says how many it refused.
cgroup=/sys/fs/cgroup
layers=/run/layers
roots=/run/roots
ROOTS=16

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

# The runs' cgroup and tmpfs, and the first ROOTS roots (their overlays and
# bind mounts are the lines of $here/fstab, for one mount -a).
# favordynmods makes the moves into the cgroup cheaper.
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
}

# The ROOTS roots made anew: their upper layers empty, each mounted; the
# run after this takes the first.
fresh_roots() {
    # shellcheck disable=SC2086  # the list is of words without blanks
    mkdir -p $layer_dirs || fail "no layers for the runs' roots"
    mount -a -T "$here/fstab" || fail "the runs' roots did not mount"
}

# All the roots unmounted (with what is bound in them), their layers
# removed and mounted anew.
roots_anew() {
    # shellcheck disable=SC2086  # the list is of words without blanks
    umount -l $mounted || fail "the runs' roots did not unmount"
    rm -rf -- "${layers:?}"/* || fail "the runs' roots' layers were not removed"
    fresh_roots
}

mode=$1
shift
if [ "$mode" = renew ]; then
    root_lists
    roots_anew
    exit 0
fi
# The host's stop (SIGTERM, from init) is sweep's to take: until sweep has
# its own handler, it is ignored.
trap '' TERM
echo $$ >"$here/pid"
part=0 parts=1 told_part=''
# shellcheck source=/dev/null
. "$here/options"
[ "$part" -eq 0 ] || told_part=" (part $part of $parts)"
cd /root || fail "no /root"
echo >"$params/faults"
runs_prepare
exec sweep "$mode" "$@" 3>&1 4>>/run/results/outs
