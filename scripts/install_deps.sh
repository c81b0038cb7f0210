#!/bin/sh
# Installs the Debian packages that building, testing and packaging need.
# Safe to run again: it installs only what is missing, and updates the
# package lists once, before the first install.  An install takes minutes
# on a fresh machine; each stage says what it does and when it is done.
set -eu

packages="cmake g++ make python3 file qemu-user g++-arm-linux-gnueabi binutils-arm-linux-gnueabi
dpkg-dev lintian scdoc man-db clang libclang-rt-14-dev clang-tidy cppcheck xxd"
# The virtual device (scripts/device.sh): its kernel and busybox come from
# Debian's armhf packages, so that architecture is added.
device="make qemu-system-arm cpio gcc-arm-linux-gnueabi binutils-arm-linux-gnueabi"
[ "${1:-}" = device ] && packages=$device

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
foreign=""
[ "${1:-}" = device ] && ! dpkg --print-foreign-architectures | grep -qx armhf && foreign=armhf
[ -z "$missing" ] && [ -z "$foreign" ] && exit 0

say() {
    echo "install_deps: $*" >&2
}

. "$(dirname "$0")/since.sh"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
say "missing:$missing"

if [ -n "$foreign" ]; then
    say "adding the armhf architecture"
    $SUDO dpkg --add-architecture armhf
fi
start=$(date +%s)
say "updating the package lists"
$SUDO apt-get update -qq
say "package lists updated ($(since "$start"))"
[ -n "$missing" ] || exit 0

# What the install brings, dependencies included: the number of packages,
# and the megabytes still to download.
# shellcheck disable=SC2086
count=$(apt-get install -s --no-install-recommends $missing 2>/dev/null | grep -c '^Inst ') || true
# shellcheck disable=SC2086
megabytes=$(apt-get install -qq --print-uris --no-install-recommends $missing 2>/dev/null |
            awk '{ bytes += $3 } END { printf "%.1f", bytes / 1000000 }') || true
what="${count:-the} packages"
[ "$count" = 1 ] && what="1 package"

start=$(date +%s)
say "downloading $what (${megabytes:-?} MB)"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --download-only --no-install-recommends $missing >/dev/null
say "downloaded ($(since "$start"))"

start=$(date +%s)
say "unpacking and setting up $what"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
say "installed ($(since "$start"))"
