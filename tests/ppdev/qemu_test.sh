#!/bin/bash
# The ppdev back end on a real kernel: boots Debian's kernel under QEMU's
# software emulation, with an initramfs of busybox, the parport modules and
# the static check program, and an emulated printer port at 0x378, IRQ 7,
# whose output goes to a file. In the guest: claim the port, write the data
# register and read it back, read the status, see an interrupt raised by
# the strobe; the causes of failed opens; the line left idle when a program
# ends, normally or by a signal; a line interrupt delivered to a handler on
# the back end's thread; buscmd's calibration; lptbusd on the port (a tool
# told that it holds the port, lptbusctl's command tried twice, the end on
# SIGTERM with the line idle); and what the three tools and lptbusd cost
# while they listen on a quiet line: CPU time over wall time, at most 3
# times that of a bare loop of 5 ms sleeps in the same guest (or 0.2).
#
# usage: tests/ppdev/qemu_test.sh [build-dir]     (default: build)
#
# Installs nothing: needs qemu-system-x86, linux-image-amd64 and
# busybox-static, and skips (status 77; a failure under CI=true) when one of
# them is missing. Builds the guest programs in the build directory; a
# failed build fails the test. The scaffold: tests/guest/lib.sh.
set -u
. "$(dirname "$0")/../guest/lib.sh"

guest_start "${1:-}"
guest_need_qemu
guest_kernel
guest_need_busybox
modules=/lib/modules/$version/kernel/drivers
find_module() {
    local m
    for m in "$modules/$1".ko "$modules/$1".ko.xz "$modules/$1".ko.zst "$modules/$1".ko.gz; do
        [ -f "$m" ] && { echo "$m"; return 0; }
    done
    return 1
}

guest_build ppdev_guest_check ppdev_guest_buscmd ppdev_guest_busmon ppdev_guest_bustime ppdev_guest_lptbusd \
    ppdev_guest_lptbusctl
guest_root
printf 'root:x:0:\nlp:x:7:\n' >"$root/etc/group"
cp "$build/tests/ppdev/ppdev_guest_check" "$root/bin/check" || fail "no ppdev_guest_check"
for tool in buscmd busmon bustime lptbusd lptbusctl; do
    cp "$build/tests/ppdev/guest/$tool" "$root/bin/" || fail "no guest $tool"
done
for m in parport/parport parport/parport_pc char/ppdev char/lp; do
    src=$(find_module "$m") || skip "kernel module $m not found under $modules"
    guest_unpack "$src" "$root/lib/$(basename "$m").ko"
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
LPTBUS_PORT=/dev/parport0 buscmd -d -t 1 10010001 >/buscmd.out 2>&1
echo "GUEST buscmd status $?"
sed 's/^/GUEST buscmd: /' /buscmd.out
check data /dev/parport0 00
LPTBUS_PORT=/dev/parport0 buscmd -c | sed 's/^/GUEST buscmd -c: /'
# lptbusd on the port: a tool that finds the port held is told so; a
# command nobody answers is tried twice and reported; SIGTERM ends the
# daemon with the line idle.
LPTBUS_MPD=off LPTBUS_PORT=/dev/parport0 lptbusd --no-probe --socket=/lptbusd.sock 2>/lptbusd.err &
daemon=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -S /lptbusd.sock ] && break; sleep 1; done
LPTBUS_PORT=/dev/parport0 buscmd play >/held.out 2>&1
echo "GUEST held status $?"
sed 's/^/GUEST held: /' /held.out
lptbusctl --socket=/lptbusd.sock -t 300 -j send 10010001 >/lptbusctl.out 2>&1
echo "GUEST lptbusctl status $?"
sed 's/^/GUEST lptbusctl: /' /lptbusctl.out
kill -TERM $daemon
wait $daemon
echo "GUEST lptbusd status $?"
sed 's/^/GUEST lptbusd: /' /lptbusd.err
check data /dev/parport0 00
# What the tools cost while they listen on a quiet line, against a bare
# loop of 5 ms sleeps.
check rest-baseline 5
check rest /dev/parport0 10 /bin/buscmd -t 5000 play
check rest /dev/parport0 5 /bin/busmon
check rest /dev/parport0 5 /bin/bustime
check rest /dev/parport0 5 /bin/lptbusd --no-probe --socket=/rest.sock
echo "GUEST done"
poweroff -f
EOF
guest_show="^(CHECK|GUEST)|ppdev|parport"
guest_boot 600 -parallel "file:$work/parallel.out"

for name in "claim" "data write and read-back" "status read" "port has an IRQ" "interrupt from the strobe" \
    "open fails: no such device" \
    "open fails: permission denied (the port belongs to group lp: add the user to group lp and log in again)" \
    "open fails: port busy" \
    "port: data read-back" "port: status read" "port: interrupt delivered to the line handler" \
    "at rest: the 5 ms wake-up loop measured"; do
    expect "CHECK $name: ok"
done
for tool in buscmd busmon bustime lptbusd; do
    expect "CHECK idle $tool ended normally: ok"
    expect "CHECK at rest: $tool sleeps: ok"
done
expect "GUEST buscmd status 0"
expect "GUEST buscmd: command: 10010001"
expect "GUEST buscmd: timeout..."
# The calibration times the schedule of the delay loop's reads against
# the time of day: never less than 1600 ms for the million reads, less
# the time of day's 10 ms steps.
factor=$(sed -n 's/^GUEST buscmd -c: factor = \([0-9]*\) .*/\1/p' "$console")
[ -n "$factor" ] && [ "$factor" -ge 1590 ]
verdict $? "buscmd -c printed the factor '$factor', not 1590 or more"
# Every program left the line idle: after the normal end, after each death
# by a signal and after buscmd.
expect_count 5 "CHECK line left idle: data 00: ok"
expect "GUEST held: buscmd: /dev/parport0 is held by lptbusd: use lptbusctl"
expect "GUEST held status 2"
expect "GUEST lptbusctl status 1"
expect_match 'GUEST lptbusctl: {"answers":\[],"bits":"10010001","class":"send","error":"no answer from player 2","ok":false,"player":2,"sent":[0-9.]*,"tries":2}' "lptbusctl's two tries, unanswered"
expect "GUEST lptbusctl: lptbusctl: no answer from player 2"
expect "GUEST lptbusd status 0"
expect "GUEST lptbusd: lptbusd: ending on SIGTERM, the line idle"
for sig in TERM INT; do
    expect "GUEST die $sig: status $((128 + $(kill -l "$sig")))"
done
# The port's output got the data register at each strobe: 0x5a from the
# raw check, then 0x80 from the back end.
out=$(od -An -tx1 "$work/parallel.out" 2>/dev/null | tr -d ' \n')
[ "$out" = "5a80" ]
verdict $? "the port's output holds '$out', not 5a80"
guest_finish
