#!/bin/sh
# Installs the Debian packages of the groups named (all of them by default):
#
#   scripts/install_deps.sh [all | GROUP...]
#
# Safe to run again: it installs only what is missing, and updates the
# package lists once, before the first install.  An install takes minutes
# on a fresh machine; each stage says what it does and when it is done, and
# a long one prints what it has done so far every 10 seconds.  The package
# tools' own output is kept in a log, shown only when a step fails.  Another
# package manager at work (apt, dpkg, an unattended upgrade) is waited for.
set -eu

# The groups, each a list named GROUP_packages; "all" is every group in
# $groups.  A new group is one more list here and its name in $groups.  A
# group that needs a foreign architecture (for packages written NAME:ARCH,
# or for fetching such packages) names it in GROUP_architectures, and why in
# GROUP_architectures_why; it is added to dpkg's architectures, with a line
# that says why, and the package lists updated, when missing.
groups="sysroot demo test device"

# target/prepare_sysroot.sh: the cross compiler, dpkg-source for musl's
# source package, make to build it, qemu-arm to run the results.
sysroot_packages="g++-arm-linux-gnueabi binutils-arm-linux-gnueabi dpkg-dev make qemu-user"

# scripts/demo.sh: the sysroot's, and the host compiler, cmake, scdoc for the
# manual pages, man to read them, xxd to show raw pages.
demo_packages="$sysroot_packages cmake g++ scdoc man-db xxd"

# scripts/test.sh: the demo's, and python3 for the suites, file, lintian for
# the packages, clang with its sanitizer runtimes and libFuzzer, clang-tidy
# and cppcheck, clang-format, shellcheck and flake8 for the tree's style,
# git for the list of the tree's files that they check.
# shellcheck disable=SC2034  # read through eval, as every group's list
test_packages="$demo_packages python3 file lintian clang libclang-rt-14-dev clang-tidy cppcheck clang-format shellcheck flake8 git"

# scripts/device.sh: python3 for its host side, qemu-system-arm for the
# virtual ARM device, cpio for its initramfs, make and the cross compiler for
# its kernel module.  Its kernel and busybox are fetched from Debian's armhf
# packages.
# shellcheck disable=SC2034
device_packages="python3 make qemu-system-arm cpio gcc-arm-linux-gnueabi binutils-arm-linux-gnueabi"
# shellcheck disable=SC2034
device_architectures="armhf"
# shellcheck disable=SC2034
device_architectures_why="the virtual device's kernel and busybox are Debian armhf packages"

usage() {
    echo "usage: $0 [all | GROUP...]; groups: $groups" >&2
    exit 2
}

[ $# -gt 0 ] || set -- all
selected=""
for group in "$@"; do
    case " all $groups " in
        *" $group "*) ;;
        *) usage ;;
    esac
    [ "$group" = all ] && group=$groups
    selected="$selected $group"
done
packages=""
for group in $selected; do
    eval "packages=\"\$packages \$${group}_packages\""
done

missing=""
for p in $packages; do
    case " $missing " in *" $p "*) continue ;; esac
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# The architectures to add, and a line for each that says why.
foreign=""
reasons=""
architectures=""
why=""
for group in $selected; do
    eval "architectures=\${${group}_architectures:-} why=\${${group}_architectures_why:-}"
    for arch in $architectures; do
        case " $foreign " in *" $arch "*) continue ;; esac
        { dpkg --print-architecture; dpkg --print-foreign-architectures; } | grep -qx "$arch" && continue
        foreign="$foreign $arch"
        reasons="${reasons}adding the architecture $arch to dpkg: $why
"
    done
done
[ -z "$missing$foreign" ] && exit 0

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=/dev/null
. "$root/scripts/lib.sh"

say "missing:$missing${foreign:+ (architectures:$foreign)}"
# sudo asks for a password here, if it asks, not in the middle of a stage.
[ -z "$SUDO" ] || sudo -v

work=$(mktemp -d -t install_deps.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

# Frontends that never ask, and the dpkg lock waited for.  sudo passes no
# environment on, so the variables go through env.
apt_get="env DEBIAN_FRONTEND=noninteractive DEBCONF_NONINTERACTIVE_SEEN=true apt-get
 -o DPkg::Lock::Timeout=600 -o Dpkg::Use-Pty=0"

# apt_status STATUS_FILE ARGUMENTS... runs apt-get with its machine-readable
# progress (APT::Status-Fd) appended to STATUS_FILE.  The descriptor is
# opened by a shell that sudo starts, as sudo closes every descriptor but
# the standard ones; and it is not standard output, which apt keeps from
# the package scripts (a script that writes to it fails).
apt_status() {
    status_file=$1
    shift
    : >"$status_file"
    # shellcheck disable=SC2016,SC2086
    $SUDO sh -c 'status_file=$1; shift; exec "$@" 3>>"$status_file"' sh "$status_file" \
        $apt_get -o APT::Status-Fd=3 "$@"
}

# The steps run quietly (scripts/lib.sh), their output in a log in $work
# shown only when they fail.

# apt-get update does not wait for the lock of the package lists: while
# another package manager holds it, the update is tried again, for up to 10
# minutes.
apt_update() {
    tries=0
    # shellcheck disable=SC2086
    until $SUDO $apt_get -qq update >"$work/update" 2>&1; do
        tries=$((tries + 1))
        if ! grep -q 'Could not get lock' "$work/update" || [ $tries -ge 120 ]; then
            cat "$work/update"
            return 1
        fi
        sleep 5
    done
    cat "$work/update"
}

printf '%s' "$reasons" | while read -r line; do say "$line"; done
for arch in $foreign; do
    $SUDO dpkg --add-architecture "$arch"
done

begin "updating the package lists"
quietly apt_update
ended "package lists updated"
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

# apt's status lines: "dlstatus:ITEM:PERCENT:TEXT" in a download,
# "pmstatus:PACKAGE:PERCENT:TEXT" in an install, where TEXT begins
# "Unpacking" once for each package unpacked and "Installed" once for each
# one set up.
status=$work/status
# apt_install ARGUMENTS... installs with apt_status's progress in $status.
apt_install() {
    apt_status "$status" install -y -qq --no-install-recommends "$@"
}
download_progress() {
    percent=$(sed -n 's/^dlstatus:[^:]*:\([0-9]*\).*/\1/p' "$status" | tail -n 1)
    say "downloaded ${percent:-0}% of ${megabytes:-?} MB ($(elapsed))"
}
install_progress() {
    unpacked=$(grep -c '^pmstatus:.*:Unpacking ' "$status") || true
    set_up=$(grep -c '^pmstatus:.*:Installed ' "$status") || true
    say "$unpacked of ${count:-?} packages unpacked, $set_up set up ($(elapsed))"
}

begin "downloading $what (${megabytes:-?} MB)"
# shellcheck disable=SC2086
quietly_with download_progress apt_install --download-only $missing
ended "downloaded"

begin "unpacking and setting up $what"
# shellcheck disable=SC2086
quietly_with install_progress apt_install $missing
ended "installed"
