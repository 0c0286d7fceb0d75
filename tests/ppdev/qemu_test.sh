#!/bin/bash
# The ppdev back end on a real kernel: boots Debian's kernel under QEMU's
# software emulation, with an initramfs of busybox, the parport modules and
# the static check program, and an emulated printer port at 0x378, IRQ 7,
# whose output goes to a file. In the guest: claim the port, write the data
# register and read it back, read the status, see an interrupt raised by
# the strobe; the causes of failed opens; the line left idle when a program
# ends, normally or by a signal; a line interrupt delivered to a handler on
# the back end's thread; buscmd's calibration; and what the three tools cost
# while they listen on a quiet line (CPU time / wall time, printed).
#
# usage: tests/ppdev/qemu_test.sh [build-dir]     (default: build)
#
# Installs nothing: needs qemu-system-x86, linux-image-amd64 and
# busybox-static, and skips (status 0) when one of them is missing. Builds
# the target ppdev_guest_check in the build directory.
set -u

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build}
skip() {
    echo "skipped: $*"
    exit 0
}
fail() {
    echo "qemu_test: FAILED: $*"
    exit 1
}

qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 not found (package qemu-system-x86)"
kernel=$(ls /boot/vmlinuz-*-amd64 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || skip "no /boot/vmlinuz-*-amd64 (package linux-image-amd64)"
version=${kernel#/boot/vmlinuz-}
modules=/lib/modules/$version/kernel/drivers
busybox=/bin/busybox
[ -x "$busybox" ] || skip "no $busybox (package busybox-static)"
if ldd "$busybox" >/dev/null 2>&1; then
    skip "$busybox is not statically linked (package busybox-static)"
fi

find_module() {
    local m
    for m in "$modules/$1".ko "$modules/$1".ko.xz "$modules/$1".ko.zst "$modules/$1".ko.gz; do
        [ -f "$m" ] && { echo "$m"; return 0; }
    done
    return 1
}

[ -d "$build" ] || fail "no build directory $build (configure and build the project first)"
if ! cmake --build "$build" --target ppdev_guest_check >"$build/qemu_test_build.log" 2>&1; then
    if grep -q "No rule to make target\|unknown target" "$build/qemu_test_build.log"; then
        skip "the guest check program cannot be linked statically in $build"
    fi
    cat "$build/qemu_test_build.log"
    fail "building ppdev_guest_check"
fi
check=$build/tests/ppdev/ppdev_guest_check
[ -x "$check" ] || fail "no $check"
# The tools too, where the build has them.
buscmd=
if cmake --build "$build" --target ppdev_guest_buscmd ppdev_guest_busmon ppdev_guest_bustime \
    >>"$build/qemu_test_build.log" 2>&1; then
    buscmd=$build/tests/ppdev/guest/buscmd
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/bin" "$root/dev" "$root/proc" "$root/sys" "$root/lib" "$root/etc"
printf 'root:x:0:\nlp:x:7:\n' >"$root/etc/group"
cp "$busybox" "$root/bin/busybox"
cp "$check" "$root/bin/check"
[ -n "$buscmd" ] && cp "$buscmd" "${buscmd%/*}/busmon" "${buscmd%/*}/bustime" "$root/bin/"
for m in parport/parport parport/parport_pc char/ppdev char/lp; do
    src=$(find_module "$m") || skip "kernel module $m not found under $modules"
    name=$(basename "$m").ko
    case "$src" in
    *.xz) xz -dc "$src" >"$root/lib/$name" ;;
    *.zst) zstd -qdc "$src" >"$root/lib/$name" ;;
    *.gz) gzip -dc "$src" >"$root/lib/$name" ;;
    *) cp "$src" "$root/lib/$name" ;;
    esac || fail "cannot unpack $src"
done

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
insmod /lib/parport.ko
insmod /lib/parport_pc.ko
insmod /lib/ppdev.ko
[ -e /dev/parport0 ] || mknod /dev/parport0 c 99 0
[ -e /dev/parport1 ] || mknod /dev/parport1 c 99 1
echo "GUEST irq of parport0: $(cat /proc/sys/dev/parport/parport0/irq)"
echo "GUEST clock source: $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"

check raw /dev/parport0
check error /dev/parport1 "no such device"
chgrp 7 /dev/parport0
chmod 660 /dev/parport0
check error /dev/parport0 "permission denied (the port belongs to group lp: add the user to group lp and log in again)" 1000
insmod /lib/lp.ko
check error /dev/parport0 "port busy"
rmmod lp

LPTBUS_PORT=/dev/parport0 check port
check data /dev/parport0 00
for sig in TERM INT; do
    LPTBUS_PORT=/dev/parport0 check die $sig
    echo "GUEST die $sig: status $?"
    check data /dev/parport0 00
done
if [ -x /bin/buscmd ]; then
    LPTBUS_PORT=/dev/parport0 buscmd -d -t 1 10010001 >/buscmd.out 2>&1
    echo "GUEST buscmd status $?"
    sed 's/^/GUEST buscmd: /' /buscmd.out
    check data /dev/parport0 00
    LPTBUS_PORT=/dev/parport0 buscmd -c | sed 's/^/GUEST buscmd -c: /'
    # What the tools cost while they listen on a quiet line.
    check idle /dev/parport0 10 /bin/buscmd -t 5000 play
    check idle /dev/parport0 5 /bin/busmon
    check idle /dev/parport0 5 /bin/bustime
fi
echo "GUEST done"
poweroff -f
EOF
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz" || fail "cannot pack the initramfs"

echo "qemu_test: booting $kernel under software emulation"
start=$(date +%s)
timeout 600 "$qemu" -machine pc -accel tcg -m 256 -smp 1 \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 loglevel=3" \
    -display none -monitor none -serial "file:$work/console.log" -no-reboot \
    -parallel "file:$work/parallel.out" </dev/null >"$work/qemu.log" 2>&1
status=$?
[ "$status" -eq 0 ] || cat "$work/qemu.log"
echo "qemu_test: guest ran $(($(date +%s) - start)) s (qemu status $status)"
tr -d '\r' <"$work/console.log" | grep -E "^(CHECK|GUEST)|ppdev|parport" | grep -v "^\[" | sed 's/^/  /'
tr -d '\r' <"$work/console.log" | grep -q "^GUEST done" || {
    tail -n 40 "$work/console.log"
    fail "the guest did not finish"
}

passed=0
failed=0
for name in "claim" "data write and read-back" "status read" "port has an IRQ" "interrupt from the strobe" \
    "open fails: no such device" \
    "open fails: permission denied (the port belongs to group lp: add the user to group lp and log in again)" \
    "open fails: port busy" \
    "port: data read-back" "port: status read" "port: interrupt delivered to the line handler" \
    "line left idle: data 00"; do
    if tr -d '\r' <"$work/console.log" | grep -qxF "CHECK $name: ok"; then
        passed=$((passed + 1))
    else
        echo "  missing: CHECK $name: ok"
        failed=$((failed + 1))
    fi
done
# Every program left the line idle: after the normal end, after each death
# by a signal and after buscmd.
want_idle=3
if [ -n "$buscmd" ]; then
    want_idle=4
    for line in "GUEST buscmd status 0" "GUEST buscmd: command: 10010001" "GUEST buscmd: timeout..." \
        "CHECK idle buscmd ended normally: ok" "CHECK idle busmon ended normally: ok" \
        "CHECK idle bustime ended normally: ok"; do
        if tr -d '\r' <"$work/console.log" | grep -qxF "$line"; then passed=$((passed + 1)); else
            echo "  missing: $line"
            failed=$((failed + 1))
        fi
    done
    # The calibration times the schedule of the delay loop's reads against
    # the time of day: never less than 1600 ms for the million reads, less
    # the time of day's 10 ms steps.
    factor=$(tr -d '\r' <"$work/console.log" | sed -n 's/^GUEST buscmd -c: factor = \([0-9]*\) .*/\1/p')
    if [ -n "$factor" ] && [ "$factor" -ge 1590 ]; then passed=$((passed + 1)); else
        echo "  buscmd -c printed the factor '$factor', not 1590 or more"
        failed=$((failed + 1))
    fi
fi
idle=$(tr -d '\r' <"$work/console.log" | grep -cxF "CHECK line left idle: data 00: ok")
if [ "$idle" -eq "$want_idle" ]; then passed=$((passed + 1)); else
    echo "  the line was left idle $idle times of $want_idle"
    failed=$((failed + 1))
fi
for sig in TERM INT; do
    n=$(kill -l "$sig")
    if tr -d '\r' <"$work/console.log" | grep -qxF "GUEST die $sig: status $((128 + n))"; then passed=$((passed + 1)); else
        echo "  check die $sig did not end by SIG$sig"
        failed=$((failed + 1))
    fi
done
# The port's output got the data register at each strobe: 0x5a from the
# raw check, then 0x80 from the back end.
out=$(od -An -tx1 "$work/parallel.out" 2>/dev/null | tr -d ' \n')
if [ "$out" = "5a80" ]; then passed=$((passed + 1)); else
    echo "  the port's output holds '$out', not 5a80"
    failed=$((failed + 1))
fi
echo "qemu_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
