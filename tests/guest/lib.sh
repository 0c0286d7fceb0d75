# The scaffold of the QEMU guest tests (tests/ppdev/qemu_test.sh,
# tests/gpio/qemu_test.sh), sourced by each: the host's prerequisites, the
# build of the static guest programs, the initramfs, the boot, and the
# verdict.
#
# A script goes through these steps:
#   guest_start DIR          the build directory (default build/); from here
#                            on skip and fail are defined; guest_show, a
#                            regex, picks the console lines shown
#   guest_need_qemu, guest_need_busybox, guest_kernel [headers]
#                            the host's tools: a missing one skips the test
#                            (a failure under CI=true)
#   guest_build TARGET...    builds the guest programs; a failed build fails
#                            the test (only a build without static linking,
#                            where the targets do not exist, skips it)
#   guest_root               $work (removed at exit) and the initramfs tree
#                            $root with busybox; the script adds its files
#                            and writes $root/init
#   guest_boot TIMEOUT QEMU-OPTIONS...
#                            packs and boots; $console is the guest's
#                            console, the lines CHECK, GUEST, ... printed
#   expect LINE, expect_count N LINE, expect_match REGEX WHAT, verdict OK WHAT
#                            the checks of the console on the host
#   guest_finish             the verdict: a missing expected line, a failed
#                            host-side check, and any line of the guest that
#                            says FAILED each fail the test
#
# To add a check: run it in the guest's init (a check program prints
# "CHECK <name>: ok" or "CHECK <name>: FAILED (<why>)"), and expect its ok
# line on the host before guest_finish. A FAILED line fails the test even
# where nothing expects the check; the expect catches the check that never
# ran.
#
# The cost at rest (tests/guest/check.h): the guest's init runs
# "check rest-baseline SECONDS" once, then "check rest DEVICE SECONDS
# PROGRAM ARGS..." for each program; each prints its CHECK lines.

guest_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$guest_dir/../skip.sh"

fail() {
    echo "qemu_test: FAILED: $*"
    exit 1
}

guest_start() {
    repo=$(cd "$guest_dir/../.." && pwd)
    build=${1:-$repo/build}
    [ -d "$build" ] || fail "no build directory $build (configure and build the project first)"
    build=$(cd "$build" && pwd)
}

guest_need_qemu() {
    qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 not found (package qemu-system-x86)"
}

guest_need_busybox() {
    busybox=/bin/busybox
    [ -x "$busybox" ] || skip "no $busybox (package busybox-static)"
    if ldd "$busybox" >/dev/null 2>&1; then
        skip "$busybox is not statically linked (package busybox-static)"
    fi
}

# guest_kernel [headers]: the newest Debian kernel (with its headers when
# asked): $kernel, $version.
guest_kernel() {
    kernel=
    local k
    for k in $(ls /boot/vmlinuz-*-amd64 2>/dev/null | sort -V -r); do
        if [ "${1:-}" != headers ] || [ -d "/lib/modules/${k#/boot/vmlinuz-}/build" ]; then
            kernel=$k
            break
        fi
    done
    if [ -z "$kernel" ]; then
        [ "${1:-}" = headers ] &&
            skip "no /boot/vmlinuz-*-amd64 with its headers (packages linux-image-amd64 linux-headers-amd64)"
        skip "no /boot/vmlinuz-*-amd64 (package linux-image-amd64)"
    fi
    version=${kernel#/boot/vmlinuz-}
}

# guest_unpack SRC DEST: a kernel module, compressed or not.
guest_unpack() {
    case "$1" in
    *.xz) command -v xz >/dev/null || skip "xz not found (package xz-utils)"; xz -dc "$1" >"$2" ;;
    *.zst) command -v zstd >/dev/null || skip "zstd not found (package zstd)"; zstd -qdc "$1" >"$2" ;;
    *.gz) gzip -dc "$1" >"$2" ;;
    *) cp "$1" "$2" ;;
    esac || fail "cannot unpack $1"
}

guest_build() {
    local log=$build/guest_build_$1.log
    if ! cmake --build "$build" --target "$@" >"$log" 2>&1; then
        if grep -q "No rule to make target\|unknown target" "$log"; then
            skip "the guest programs ($*) cannot be linked statically in $build"
        fi
        cat "$log"
        fail "building $*"
    fi
}

guest_root() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    root=$work/root
    mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/lib" "$root/etc"
    cp "$busybox" "$root/bin/busybox"
}

guest_boot() {
    local limit=$1
    shift
    chmod +x "$root/init"
    # Every file of the guest is root's, as a system's are, whoever builds
    # it: lptbusd makes its socket only in a folder that no other user owns.
    (cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$work/initrd.gz" || fail "cannot pack the initramfs"
    echo "qemu_test: booting $kernel under software emulation"
    local start status
    start=$(date +%s)
    timeout "$limit" "$qemu" -machine pc -accel tcg "$@" -m 256 -smp 1 \
        -kernel "$kernel" -initrd "$work/initrd.gz" \
        -append "console=ttyS0 panic=-1 loglevel=3" \
        -display none -monitor none -serial "file:$work/console.log" -no-reboot </dev/null >"$work/qemu.log" 2>&1
    status=$?
    [ "$status" -eq 0 ] || cat "$work/qemu.log"
    echo "qemu_test: guest ran $(($(date +%s) - start)) s (qemu status $status)"
    console=$work/console.txt
    tr -d '\r' <"$work/console.log" >"$console"
    grep -E "${guest_show:-^(CHECK|GUEST|TRACE|PLAYED)}" "$console" | sed 's/^/  /'
    grep -q "^GUEST done" "$console" || {
        tail -n 40 "$console"
        fail "the guest did not finish"
    }
}

passed=0
failed=0
# verdict OK WHAT: a check made on the host; WHAT says what was wrong.
verdict() {
    if [ "$1" = 0 ] || [ "$1" = true ]; then passed=$((passed + 1)); else
        echo "  $2"
        failed=$((failed + 1))
    fi
}
expect() {
    grep -qxF -- "$1" "$console"
    verdict $? "missing: $1"
}
expect_count() {
    local n
    n=$(grep -cxF -- "$2" "$console")
    [ "$n" -eq "$1" ]
    verdict $? "'$2' printed $n times, not $1"
}
expect_match() {
    grep -qx -- "$1" "$console"
    verdict $? "missing: $2"
}

guest_finish() {
    local n
    n=$(grep -c "FAILED" "$console")
    if [ "$n" -gt 0 ]; then
        echo "  the guest printed $n FAILED lines:"
        grep "FAILED" "$console" | sed 's/^/    /'
        failed=$((failed + n))
    fi
    echo "qemu_test: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}
