#!/bin/busybox sh
# The virtual device's first process (the initramfs's /init): mounts the
# kernel's file systems, loads the disk, channel and flash drivers (and the
# host's folder at /host when the host shares one), then runs the script
# that the host put in /run/script with the arguments in /run/args, or a
# shell on the console, and powers the machine off.  The script's standard
# output and error go to the host's channels of those names.  What the
# host takes back, the exit status (or the shell's) and what power-cut
# leaves in /run/results, goes to the results disk as one tar archive.
/bin/busybox --install -s /bin
export PATH=/bin HOME=/root
SCRIPT_PIDS_AFTER=1000
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /root
# share: whether the host shares a folder.
# shellcheck source=/dev/null
. /etc/device

# The disks are told apart by their serial numbers, and the host's channels
# by their names, not by their order: disk_named and channel_named NAME set
# named to the device of that name, or to nothing (and fail).  They read
# with the shell's own read: the boot polls them, and a fork costs.
disk_named() {
    named_in serial "$1" /sys/block/vd*
}
channel_named() {
    named_in name "$1" /sys/class/virtio-ports/vport*
}
named_in() {
    file=$1 want=$2
    shift 2
    for entry in "$@"; do
        said=
        read -r said 2>/dev/null <"$entry/$file"
        if [ "$said" = "$want" ]; then
            named=/dev/${entry##*/}
            return 0
        fi
    done
    named=
    return 1
}

# What was written reaches the flash first: the host's flash file is the
# disk behind it.
power_off() {
    sync
    poweroff -f
}

# within_10s COMMAND...: tries COMMAND every 0.02 s until it succeeds, for
# at most 10 s.
within_10s() {
    n=0
    until "$@"; do
        [ $n -lt 500 ] || return 1
        sleep 0.02
        n=$((n + 1))
    done
}

# The disk and channel drivers are modules of this kernel.
insmod /lib/virtio_mmio.ko
insmod /lib/virtio_blk.ko
insmod /lib/virtio_console.ko
all_there() {
    for d in flash results; do
        disk_named "$d" || return 1
    done
    for c in control ${script:+stdout stderr}; do
        channel_named "$c" || return 1
    done
}
script=""
[ ! -f /run/script ] || script=/run/script
if ! within_10s all_there; then
    echo "device: the flash disk or the host's channels did not appear" >&2
    power_off
fi
disk_named results
results=$named
mkdir -p /run/results
disk_named flash
echo "disk='$named'" >>/etc/page_flash
# The power cut log's scratch disk, when device.sh gives one.
disk_named log
echo "log='$named'" >>/etc/page_flash
# The disk of a sweep's recording, handed over or taken, when it gives one.
disk_named index
echo "index='$named'" >>/etc/device

# ended STATUS: the results to the host, then the power-off.
ended() {
    echo "$1" >/run/results/status
    if ! tar -c -f "$results" -C /run results; then
        echo "device: the results did not fit their disk" >&2
        rm -rf /run/results/*
        echo 125 >/run/results/status
        tar -c -f "$results" -C /run results
    fi
    power_off
}

# The host asks for the power-off with the line "off" on the control
# channel (on a signal, or at its time limit), once the device has said it
# listens.  "stop" (a signal during a sweep) is passed on to the script as
# SIGTERM (its pid in /run/power-cut/pid), and the run it has under way is
# ended: it then ends with the results so far.  A part of a sweep asks
# the host for cut points on /run/to-host, passed on to the channel, and the
# answers ("take ...", "none") come back on /run/from-host; at a stop, "none"
# too, for a part that waits.  Both are open for reading and writing here,
# so that neither side waits for the other to open them.
channel_named control
control=$named
mkfifo /run/to-host /run/from-host
{
    exec 7<>"$control" 9<>/run/from-host
    echo ready >&7
    cat <>/run/to-host >&7 &
    while read -r request <&7; do
        case $request in
        off) power_off ;;
        stop)
            read -r pid </run/power-cut/pid && kill -TERM "$pid"
            [ ! -f /sys/fs/cgroup/run/cgroup.kill ] || echo 1 >/sys/fs/cgroup/run/cgroup.kill
            echo none >&9
            ;;
        take* | none) echo "$request" >&9 ;;
        esac
    done
} &

if ! page-flash-load; then
    echo "device: the flash driver did not load" >&2
    ended 125
fi

if [ -n "$share" ]; then
    for m in netfs fscache 9pnet 9pnet_virtio 9p; do
        insmod "/lib/$m.ko"
    done
    mkdir /host
    if ! within_10s mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 host /host 2>/dev/null; then
        echo "device: the host's folder did not mount at /host" >&2
        ended 125
    fi
fi

cd /root || power_off
if [ -n "$script" ]; then
    # shellcheck source=/dev/null
    . /run/args
    channel_named stdout
    out=$named
    channel_named stderr
    # The script's processes get the same pids in every boot, however many
    # times the boot polled before it (a sweep's report names writers by
    # pid, and two sweeps of one update should read the same).
    echo "$SCRIPT_PIDS_AFTER" >/proc/sys/kernel/ns_last_pid 2>/dev/null || :
    sh "$script" "$@" </dev/null >"$out" 2>"$named"
    rc=$?
else
    echo "The virtual device: /dev/mtdN count in pages; miscctl and zq_flash are on the PATH."
    echo "The table is /proc/mtd; faults go to /sys/module/page_flash/parameters/faults."
    [ -z "$share" ] || echo "The host's folder is /host."
    echo "Leave the shell to power off: exit N gives device.sh's status N, Ctrl-D 0."
    # ash leaves at the end of its input with the last command's status,
    # and takes no function named exit: the alias marks that exit was
    # given, so that Ctrl-D gives 0.
    cat >/etc/profile <<'END'
alias exit='leaving=1 exit'
trap 'status=$?; [ -n "$leaving" ] || status=0; exit "$status"' EXIT
END
    setsid cttyhack sh -l
    rc=$?
fi
ended "$rc"
