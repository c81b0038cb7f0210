#!/bin/sh
# Prepares the sysroot of the ARM target build: BUILD_DIR/sysroot.
#
#   target/prepare_sysroot.sh BUILD_DIR
#
# Debian's own armel C libraries cannot serve the target: glibc's static
# library refuses kernels before 3.2, and both it and Debian's musl contain
# ARMv5TE instructions, as does the cross compiler's libgcc.  The sysroot
# therefore holds:
#
#   usr/include, usr/lib  musl, built from Debian's source package for ARMv4T
#                         in ARM state, static only
#   usr/lib/aeabi_division.o
#                         the integer division helpers of aeabi_division.c
#   usr/lib/libgcc.a      the ARMv4T libgcc of Debian's bare-metal compiler
#                         (gcc-arm-none-eabi, default multilib: ARMv4T, ARM
#                         state, soft float), for the floating-point helpers
#                         that musl's printf and scanf refer to
#   usr/lib/libstdc++.a   empty: the tools use nothing of the C++ library,
#                         and a use of it fails the link
#   musl.specs            the gcc specs that link a static executable from
#                         these instead of glibc and the compiler's libgcc
#
# A complete sysroot (the stamp file .complete) is left as it is; only the
# division helpers are compiled again when aeabi_division.c has changed.
# Installs the Debian packages it needs when they are missing
# (scripts/install_deps.sh sysroot); fetches musl's source and the bare-metal
# compiler's package with apt-get.  The first run takes a few minutes: each
# stage says on standard error what it does, and how long it took when it
# ends; every 10 seconds in between it says how far it has got (for musl's
# build, the objects compiled out of the total).
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=/dev/null
. "$root/scripts/lib.sh"
mkdir -p "$1"
build=$(cd "$1" && pwd)
sysroot=$build/sysroot
work=$build/sysroot-work
cross=arm-linux-gnueabi
arch_flags="-march=armv4t -marm"
# Kept in the stamp file: a sysroot made by an older recipe is made again.
recipe="musl from Debian source, $arch_flags, static; libgcc of gcc-arm-none-eabi; recipe 2"
stamp=$sysroot/.complete

# Each stage says what it does as it begins and how long it took when it
# ends (begin and ended); its long commands run quietly, with a progress
# line every 10 seconds (scripts/lib.sh).

build_division_helpers() {
    src=$here/aeabi_division.c
    obj=$sysroot/usr/lib/aeabi_division.o
    if [ -f "$obj" ] && [ -z "$(find "$src" -newer "$obj")" ]; then
        return 0
    fi
    # shellcheck disable=SC2086
    $cross-gcc $arch_flags -std=c11 -Os -ffunction-sections \
        -Wall -Wextra -Wpedantic -Wconversion -Wmissing-prototypes -Werror \
        -nostdinc -isystem "$sysroot/usr/include" \
        -isystem "$($cross-gcc -print-file-name=include)" \
        -c "$src" -o "$obj.tmp"
    mv "$obj.tmp" "$obj"
}

# The division helpers come ahead of libgcc, so libgcc's division code is
# never linked.  The bare-metal objects carry no stack note: the stack is
# marked non-executable explicitly.
write_specs() {
    cat >"$sysroot/musl.specs.tmp" <<EOF
%rename link target_link

*link:
%(target_link) -z noexecstack

*startfile:
$sysroot/usr/lib/crt1.o $sysroot/usr/lib/crti.o

*endfile:
$sysroot/usr/lib/crtn.o

*link_libgcc:
-L$sysroot/usr/lib

*libgcc:
$sysroot/usr/lib/aeabi_division.o $sysroot/usr/lib/libgcc.a

*lib:
-lc
EOF
    if cmp -s "$sysroot/musl.specs.tmp" "$sysroot/musl.specs"; then
        rm "$sysroot/musl.specs.tmp"
    else
        mv "$sysroot/musl.specs.tmp" "$sysroot/musl.specs"
    fi
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$recipe" ]; then
    build_division_helpers
    write_specs
    exit 0
fi

# The cross compiler, dpkg-source for unpacking the source package, make for
# building it, and qemu-arm for running the results.
"$root/scripts/install_deps.sh" sysroot

all_start=$(date +%s)
say "building the ARMv4T sysroot in $sysroot (up to a few minutes)"
rm -rf "$sysroot" "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/sources.list.d" "$work/src" "$work/deb" "$sysroot/usr/lib"

# The package indexes, source indexes included, are fetched into a private
# list folder from the archives that the machine is configured with, so the
# machine's own package configuration and lists stay as they were.
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '/^Types:/ { print "Types: deb deb-src"; next } { print }' "$f" \
        >"$work/apt/sources.list.d/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\(.*\)/deb \1\ndeb-src \1/p' "$f"
done >"$work/apt/sources.list"
apt_private="-o Dir::Etc::SourceList=$work/apt/sources.list
 -o Dir::Etc::SourceParts=$work/apt/sources.list.d
 -o Dir::State::Lists=$work/apt/lists
 -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
 -o APT::Sandbox::User=$(id -un)"
# An archive without source indexes only warns here; the fetches below fail
# if no archive has what they ask for.
begin "fetching the package and source indexes"
# shellcheck disable=SC2086
with_progress still "$work/apt-update.log" apt-get $apt_private -qq update || true
ended "indexes fetched"

begin "fetching and unpacking musl's source"
# shellcheck disable=SC2086
(cd "$work/src" && quietly apt-get $apt_private source musl)
musl_src=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'musl-*' | head -n 1)
if [ -z "$musl_src" ]; then
    die 1 "no musl source was unpacked"
fi

ended "unpacked $(basename "$musl_src")"

# musl's configure, then its build.  make -n lists the compile commands
# first, one for each object, for the total that the progress lines give.
configure_and_make() {
    ./configure --target=$cross --prefix=/usr --disable-shared --disable-wrapper \
        CC=$cross-gcc AR=$cross-ar RANLIB=$cross-ranlib CFLAGS="$arch_flags" &&
    { make -n | grep -c -- ' -c -o obj/' >objects.total || true; } &&
    make -j"${JOBS:-2}"
}
# The objects compiled so far, in musl's obj/ (.lo: musl builds its static
# library from position-independent objects too).
compiled() {
    compiled_now=$(find obj \( -name '*.o' -o -name '*.lo' \) 2>/dev/null | wc -l)
    objects=$(cat objects.total 2>/dev/null) || true
    say "$((compiled_now)) of ${objects:-?} objects compiled ($(elapsed))"
}

begin "building $(basename "$musl_src") for ARMv4T (the longest stage)"
(
    cd "$musl_src"
    quietly_with compiled configure_and_make
    quietly make DESTDIR="$sysroot" install
)
ended "built and installed $(basename "$musl_src") in the sysroot"

begin "fetching the ARMv4T libgcc (from gcc-arm-none-eabi)"
# shellcheck disable=SC2086
(cd "$work/deb" && quietly apt-get $apt_private download gcc-arm-none-eabi)
deb=$(find "$work/deb" -name 'gcc-arm-none-eabi_*.deb' | head -n 1)
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/deb" --wildcards --no-wildcards-match-slash \
    './usr/lib/gcc/arm-none-eabi/*/libgcc.a'
libgcc=$(find "$work/deb/usr/lib/gcc/arm-none-eabi" -mindepth 2 -maxdepth 2 -name libgcc.a | head -n 1)
if [ -z "$libgcc" ]; then
    die 1 "no default-multilib libgcc.a in $(basename "$deb")"
fi
mv "$libgcc" "$sysroot/usr/lib/libgcc.a"
arches=$($cross-readelf -A "$sysroot/usr/lib/libgcc.a" | sed -n 's/^ *Tag_CPU_arch: //p' | sort -u | tr '\n' ' ')
if [ "$arches" != "v4T " ]; then
    die 1 "the bare-metal libgcc is built for $arches, not for v4T only"
fi

ended "libgcc checked and installed in the sysroot"

$cross-ar rc "$sysroot/usr/lib/libstdc++.a"
build_division_helpers
write_specs

rm -rf "$work"
echo "$recipe" >"$stamp"
say "sysroot ready ($(since "$all_start") in all)"
