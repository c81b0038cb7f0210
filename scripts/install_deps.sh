#!/bin/sh
# Installs the Debian packages that building, testing and packaging need.
# Safe to run again: it installs only what is missing, and updates the
# package lists once, before the first install.
set -eu

packages="cmake g++ make python3 file qemu-user g++-arm-linux-gnueabi binutils-arm-linux-gnueabi
dpkg-dev lintian scdoc man-db clang libclang-rt-14-dev clang-tidy cppcheck xxd"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
