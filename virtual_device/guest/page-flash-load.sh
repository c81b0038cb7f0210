#!/bin/sh
# Loads the page-counted flash driver on the virtual device, in place of a
# driver already loaded, and makes /dev/mtdN its page-counted devices:
#
#   page-flash-load [PARTS]
#
# PARTS is the driver's partition list, SIZE(NAME)[ro],... (see
# /lib/page_flash.ko's parameters); without it, the device's own table from
# /etc/page_flash.  The flash is always the same disk, so a smaller table
# sees the start of the same bytes.  A list the driver refuses gets the
# driver's own reason and exit status 1, and the partitions loaded before
# are loaded again.
set -eu
# erasesize, parts, disk and log (the power cut log's disk, or empty), as
# device.sh and init wrote them.
log=""
# shellcheck source=/dev/null
. /etc/page_flash
[ $# -gt 0 ] && parts=$1

# shellcheck disable=SC2154  # disk and erasesize: from /etc/page_flash
load() {
    insmod /lib/page_flash.ko disk="$disk" ${log:+"log=$log"} erasesize="$erasesize" parts="\"$1\"" 2>/dev/null
}

before=""
if grep -q '^page_flash ' /proc/modules; then
    before=$(cat /sys/module/page_flash/parameters/parts)
    rmmod page_flash
fi
status=0
logged=$(dmesg | wc -l)
if ! load "$parts"; then
    # The driver says why in the kernel's log (twice: insmod tries two ways
    # of loading).
    reason=$(dmesg | tail -n +$((logged + 1)) | sed -n 's/^\[[^]]*\] page_flash: //p' | tail -n 1)
    kept=""
    if [ -n "$before" ]; then
        kept="; the partitions before stay"
        load "$before" || kept="; the partitions before did not load again"
    fi
    echo "page-flash-load: refused by the driver: ${reason:-no reason given}$kept" >&2
    status=1
fi

# The kernel's own /dev/mtdN count bytes; the driver's minor N serves MTD
# number N in pages.  The numbers are read from the kernel's table by the
# reader of device.sh's tables, virtual_device/guest/mtd_table.awk (here in /lib).
rm -f /dev/mtd[0-9]*
if grep -q '^page_flash ' /proc/modules; then
    major=$(sed -n 's/^ *\([0-9]*\) page_flash$/\1/p' /proc/devices)
    awk -v show=numbers -f /lib/mtd_table.awk /proc/mtd | while read -r n; do
        mknod "/dev/mtd$n" c "$major" "$n"
    done
fi
exit "$status"
