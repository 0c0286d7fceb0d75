#!/bin/sh
# Installs the Debian packages that the tests need, naming them first; what
# is installed already is left alone, so a second run installs nothing and
# says nothing. As root, or through sudo where it is installed.
#   tests/install-packages.sh        what the test suite needs (README.md's
#                                    test command runs this first)
#   tests/install-packages.sh ci     also what .ci/run runs besides the
#                                    suite: the sanitizers and the fuzzer
#                                    (clang), the DOS build, the QEMU guests
#                                    and the Debian packages (arm64 too)
set -eu
name=tests/install-packages.sh
usage="usage: $name [ci]"
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
ci=false
case ${1:-} in
    '') ;;
    ci) ci=true ;;
    *) echo "$usage" >&2; exit 2 ;;
esac

# The suite: the build and GoogleTest; lptbusd's libraries (nlohmann-json,
# toml++ and, for its readiness signal, libsystemd through pkgconf); the
# programs that tests run: sigrok-cli (a trace read back), the MPD clients
# (mpc, ncmpc in tmux, python3-mpd for Debian's python3), systemd's
# systemd-analyze with procps's /bin/kill and man-db's man (the installed
# units, their reload and their manual pages), iproute2's ip (the
# guides' daemon runs in a network namespace of its own), ICU and PCRE2
# (the MPD library folds case and matches =~ with them), and mpd (the
# library is compared with mpd serving the same discs as FLAC files).
packages="cmake ninja-build g++ libgtest-dev libgmock-dev python3
nlohmann-json3-dev libtomlplusplus-dev libsystemd-dev pkgconf
sigrok-cli mpc ncmpc tmux python3-mpd systemd procps man-db iproute2
libicu-dev libpcre2-dev mpd"
# The kernel, its headers and its source come in one command, so that their
# versions match (the GPIO guest builds a module against them).
kernel=""
if $ci; then
    # clang and its sanitizer run-time for the sanitized build and the
    # fuzzer; nasm and dosbox for the DOS programs; QEMU, a static busybox,
    # make, xz and cpio for the guests; debhelper, lintian and the arm64 cross
    # toolchain with qemu-user for the packages, debootstrap and
    # systemd-nspawn for the package under systemd.
    packages="$packages clang libclang-rt-14-dev nasm dosbox
qemu-system-x86 busybox-static make xz-utils cpio
debhelper lintian crossbuild-essential-arm64 qemu-user-static
debootstrap systemd-container"
    kernel="linux-image-amd64 linux-headers-amd64 linux-source-6.1"
    # The arm64 package links arm64's run-time libraries and runs its tests
    # under qemu-user: Debian's multiarch, arm64 among dpkg's architectures.
    arm64="libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64 libgtest-dev:arm64 libgmock-dev:arm64
libsystemd-dev:arm64 libtomlplusplus-dev:arm64 libicu-dev:arm64 libpcre2-dev:arm64 pkgconf:arm64"
fi

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "$name: not a Debian system: install the equivalents of" $packages $kernel >&2
    exit 0
fi

# Runs a command as root: directly, or through sudo.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        echo "$name: not root and no sudo: as root, run: $*" >&2
        exit 1
    fi
}

# Whether a package is installed: NAME for this machine's architecture (or
# all), NAME:ARCH for that one. (With arm64 added, dpkg-query answers a bare
# name for each architecture.)
native=$(dpkg --print-architecture)
installed() {
    case $1 in
    *:*) want="${1#*:} installed" ;;
    *) want="$native installed|all installed" ;;
    esac
    dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$1" 2>/dev/null | grep -qxE "$want"
}

missing=""
for p in $packages; do
    installed "$p" || missing="$missing $p"
done
for p in $kernel; do
    installed "$p" || { missing="$missing $kernel"; break; }
done
updated=false
if $ci; then
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
        echo "$name: adding arm64 to dpkg's architectures"
        as_root dpkg --add-architecture arm64
        as_root apt-get update -q
        updated=true
    fi
    for p in $arm64; do
        installed "$p" || missing="$missing $p"
    done
fi
[ -n "$missing" ] || exit 0

echo "$name: installing$missing"
apt_install() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=600 $missing
}
# The package lists of a fresh machine may be missing or old: on a failure
# they are brought up to date and the install tried again.
if ! apt_install; then
    $updated && exit 1
    as_root apt-get update -q
    apt_install
fi
