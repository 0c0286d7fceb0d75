#!/bin/bash
# The GPIO back end on a real kernel: boots Debian's kernel under QEMU's
# software emulation with the kernel's GPIO simulator (gpio-sim, built here
# as a module from linux-source, since Debian's kernel does not ship it),
# an initramfs of busybox, buscmd, busmon and the static check program.
# In the guest, on a simulated chip of four lines (0 BUS_OUT, 1 BUS_IN, 2
# held by the kernel as "relay"):
# - the ioctl layer: OUT's level, IN's level, IN's timestamped events;
# - the errors of a bad LPTBUS_PORT: no such chip, not a chip, no such line
#   by offset and by name, OUT equal to IN, a line in use, permission
#   denied; buscmd's own one line and status 2, with OUT never driven;
# - a frame sent by buscmd, read back edge by edge with its timing from the
#   kernel's trace of the output (ftrace, gpio:gpio_value);
# - frames played on IN by a guest helper and printed by busmon, and a reply
#   played to buscmd -d with its end-of-run notes;
# - lptbusd on the lines: lptbusctl's command read back from the trace, the
#   reply played on IN coming back through the daemon, buscmd told that
#   lptbusd holds the lines, the daemon's end on SIGTERM;
# - OUT left idle after a key, SIGTERM, SIGINT and an error exit;
# - lines named without a chip (gpio:OUT,IN) found on their chip among two,
#   and the one-line errors for a pair on both chips and a name on none.
# - what busmon, buscmd and lptbusd cost while they listen on a quiet line: CPU time
#   over wall time, at most 3 times that of a bare loop of 5 ms sleeps in
#   the same guest (or 0.2).
# The guest runs with instruction counting (-icount), which keeps the
# helper's edges within microseconds of their times.
#
# usage: tests/gpio/qemu_test.sh [build-dir]     (default: build)
#
# Installs nothing: needs qemu-system-x86, busybox-static, make, xz-utils,
# and linux-image-amd64, linux-headers-amd64 and linux-source-6.1 of one
# version (install them in one apt command); skips (status 77; a failure
# under CI=true) when one is missing. Builds gpio-sim.ko (cached in the
# build directory) and the guest programs; a failed build fails the test.
# The scaffold: tests/guest/lib.sh.
set -u
. "$(dirname "$0")/../guest/lib.sh"

guest_start "${1:-}"
guest_need_qemu
guest_need_busybox
guest_kernel headers
command -v make >/dev/null || skip "make not found (package make), needed to build gpio-sim.ko"
command -v xz >/dev/null || skip "xz not found (package xz-utils), needed to unpack the kernel's source"
source_tar=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort -V | tail -n 1)
[ -n "$source_tar" ] || skip "no /usr/src/linux-source-*.tar.xz (package linux-source-6.1)"
source_package=$(basename "$source_tar" .tar.xz)
source_version=$(dpkg-query -W -f='${Version}' "$source_package" 2>/dev/null)
kernel_version=$(dpkg-query -W -f='${Version}' "linux-image-$version" 2>/dev/null)
[ -n "$source_version" ] && [ "$source_version" = "$kernel_version" ] ||
    skip "$source_package ${source_version:-?} is not the version of the kernel $version (${kernel_version:-?}): install linux-image-amd64 linux-headers-amd64 $source_package in one apt command"
modules=/lib/modules/$version/kernel
configfs=
for m in "$modules/fs/configfs/configfs.ko" "$modules/fs/configfs/configfs.ko.xz"; do
    [ -f "$m" ] && configfs=$m
done
[ -n "$configfs" ] || grep -q "^CONFIG_CONFIGFS_FS=y" "/boot/config-$version" ||
    skip "no configfs module for $version"

guest_build gpio_guest_check gpio_guest_buscmd gpio_guest_busmon gpio_guest_lptbusd gpio_guest_lptbusctl
check=$build/tests/gpio/gpio_guest_check
for f in "$check" "$build/tests/gpio/guest/buscmd" "$build/tests/gpio/guest/busmon" \
    "$build/tests/gpio/guest/lptbusd" "$build/tests/gpio/guest/lptbusctl"; do
    [ -x "$f" ] || fail "no $f"
done
guest_root

# gpio-sim as an out-of-tree module: its source, gpiolib's private header
# and the interrupt simulator, whose one use of the unexported irq_to_desc
# becomes generic_handle_irq.
module_dir=$build/tests/gpio/gpio-sim-$version-$source_version
if [ ! -f "$module_dir/gpio-sim.ko" ]; then
    echo "qemu_test: building gpio-sim.ko for $version from $source_package"
    mkdir -p "$module_dir"
    tar -xJf "$source_tar" -C "$work" --wildcards '*/drivers/gpio/gpio-sim.c' '*/drivers/gpio/gpiolib.h' \
        '*/kernel/irq/irq_sim.c' || fail "cannot unpack gpio-sim from $source_tar"
    src=$(echo "$work"/linux-source-*)
    cp "$src/drivers/gpio/gpio-sim.c" "$module_dir/gpio-sim-core.c"
    cp "$src/drivers/gpio/gpiolib.h" "$src/kernel/irq/irq_sim.c" "$module_dir/"
    sed -i 's/handle_simple_irq(irq_to_desc(irqnum));/generic_handle_irq(irqnum);/' "$module_dir/irq_sim.c"
    grep -q "generic_handle_irq(irqnum);" "$module_dir/irq_sim.c" || fail "irq_sim.c is not as expected"
    printf 'obj-m := gpio-sim.o\ngpio-sim-y := gpio-sim-core.o irq_sim.o\n' >"$module_dir/Kbuild"
    if ! make -C "/lib/modules/$version/build" M="$module_dir" modules >"$module_dir/build.log" 2>&1; then
        tail -n 30 "$module_dir/build.log"
        rm -f "$module_dir/gpio-sim.ko"
        fail "building gpio-sim.ko"
    fi
fi

cp "$check" "$root/bin/check"
cp "$build/tests/gpio/guest/buscmd" "$build/tests/gpio/guest/busmon" "$build/tests/gpio/guest/lptbusd" \
    "$build/tests/gpio/guest/lptbusctl" "$root/bin/"
cp "$module_dir/gpio-sim.ko" "$root/lib/"
[ -z "$configfs" ] || guest_unpack "$configfs" "$root/lib/configfs.ko"
printf 'root:x:0:\ngpio:x:997:\n' >"$root/etc/group"

cat >"$root/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
[ -f /lib/configfs.ko ] && insmod /lib/configfs.ko
insmod /lib/gpio-sim.ko || echo "GUEST insmod gpio-sim failed"
mount -t configfs none /sys/kernel/config
g=/sys/kernel/config/gpio-sim/bus
mkdir $g $g/bank0
echo 4 >$g/bank0/num_lines
echo lptbus-sim >$g/bank0/label
for i in 0 1 2; do mkdir $g/bank0/line$i; done
echo BUS_OUT >$g/bank0/line0/name
echo BUS_IN >$g/bank0/line1/name
mkdir $g/bank0/line2/hog
echo relay >$g/bank0/line2/hog/name
echo output-low >$g/bank0/line2/hog/direction
mkdir $g/bank0/line3
echo TWIN >$g/bank0/line3/name
echo 1 >$g/live
name=$(cat $g/bank0/chip_name)
# A second chip, with a line named like one of the first's and one of its
# own: gpio:TWIN,BUS_IN is on both chips, gpio:BUS_OUT,BUS_IN on the first.
g2=/sys/kernel/config/gpio-sim/other
mkdir $g2 $g2/bank0 $g2/bank0/line0 $g2/bank0/line1
echo 2 >$g2/bank0/num_lines
echo lptbus-other >$g2/bank0/label
echo TWIN >$g2/bank0/line0/name
echo BUS_IN >$g2/bank0/line1/name
echo 1 >$g2/live
echo "GUEST second chip /dev/$(cat $g2/bank0/chip_name)"
chip=/dev/$name
sim=/sys/devices/platform/$(cat $g/dev_name)/$name
base=
for c in /sys/class/gpio/gpiochip*; do
    [ "$(cat $c/label)" = lptbus-sim ] && base=$(cat $c/base)
done
echo "GUEST chip $chip, first line $base"
# IN idle: the pin high.
echo pull-up >$sim/sim_gpio1/pull

check raw $chip $sim

check error /dev/gpiochip9:0,1 "/dev/gpiochip9: no such GPIO chip"
check error /dev/null:0,1 "/dev/null: not a GPIO chip"
check error $chip:0,9 "$chip: no line 9 for IN (the chip has 4 lines, 0 to 3)"
check error $chip:BUS_OUT,NOPE "$chip: no line named NOPE for IN"
check error $chip:BUS_IN,1 "$chip: OUT and IN are both line 1"
check error $chip:2,1 "$chip: line 2 is in use by relay"
check error $chip:0 "not /dev/gpiochipN:OUT,IN"
chgrp 997 $chip
chmod 660 $chip
check error $chip:0,1 "$chip: permission denied (the chip belongs to group gpio" 1000

t=/sys/kernel/tracing
mount -t tracefs nodev $t
echo mono >$t/trace_clock
echo "gpio == $base && get == 0" >$t/events/gpio/gpio_value/filter
echo 1 >$t/events/gpio/gpio_value/enable

# A bad value: one line, status 2, and OUT never driven.
echo >$t/trace
LPTBUS_PORT=$chip:0,2 buscmd play >/bad.out 2>&1
echo "GUEST bad value status $?"
sed 's/^/GUEST bad value: /' /bad.out
echo "GUEST bad value: OUT settings $(grep -c gpio_value $t/trace)"

echo >$t/trace
LPTBUS_PORT=$chip:BUS_OUT,BUS_IN buscmd -d -t 1 10010001 >/buscmd.out 2>&1
echo "GUEST buscmd status $?"
sed 's/^/GUEST buscmd: /' /buscmd.out
cat $t/trace >/trace.frame
check trace /trace.frame $base 10010001 "frame sent by buscmd, read back from the trace"

# The same frame through the lines named without their chip.
echo >$t/trace
LPTBUS_PORT=gpio:BUS_OUT,BUS_IN buscmd -d -t 1 10010001 >/named.out 2>&1
echo "GUEST named status $?"
sed 's/^/GUEST named: /' /named.out
cat $t/trace >/trace.named
check trace /trace.named $base 10010001 "frame sent through lines named without a chip"
for v in gpio:TWIN,BUS_IN gpio:NOPE,BUS_IN; do
    LPTBUS_PORT=$v buscmd play >/named.out 2>&1
    echo "GUEST $v status $?"
    sed "s/^/GUEST $v: /" /named.out
done

LPTBUS_PORT=$chip:0,1 busmon >/busmon.out 2>&1 &
monitor=$!
sleep 1
check play $sim 1 600 1001100000001000 10010001 1
sleep 1
kill -INT $monitor
wait $monitor
echo "GUEST busmon status $?"
sed 's/^/GUEST busmon: /' /busmon.out

(sleep 1; check play $sim 1 600 1001100000001000 >/dev/null) &
LPTBUS_PORT=$chip:0,1 buscmd -d -t 3000 play >/reply.out 2>&1
echo "GUEST reply status $?"
sed 's/^/GUEST reply: /' /reply.out
wait

# lptbusd on the lines: lptbusctl's command on the wire, read back from the
# trace, the reply played on IN reaching lptbusctl through the daemon, and
# a tool that finds the lines held told so.
echo >$t/trace
# Without its MPD front end, which would ask an answering player for its
# discs, frames that would mix with the one read back here.
LPTBUS_MPD=off LPTBUS_PORT=$chip:BUS_OUT,BUS_IN lptbusd --no-probe --socket=/lptbusd.sock 2>/lptbusd.err &
daemon=$!
for i in 1 2 3 4 5 6 7 8 9 10; do [ -S /lptbusd.sock ] && break; sleep 1; done
(sleep 1; check play $sim 1 600 1001100000001000 >/dev/null) &
player=$!
lptbusctl --socket=/lptbusd.sock -t 3000 send timecode_on >/lptbusctl.out 2>&1
echo "GUEST lptbusctl status $?"
sed 's/^/GUEST lptbusctl: /' /lptbusctl.out
wait $player
cat $t/trace >/trace.lptbusd
check trace /trace.lptbusd $base 1001000000100101 "frame sent by lptbusd, read back from the trace"
LPTBUS_PORT=$chip:BUS_OUT,BUS_IN buscmd play >/held.out 2>&1
echo "GUEST held status $?"
sed 's/^/GUEST held: /' /held.out
kill -TERM $daemon
wait $daemon
echo "GUEST lptbusd status $?"
sed 's/^/GUEST lptbusd: /' /lptbusd.err

# What the tools cost while they listen on a quiet line, against a bare
# loop of 5 ms sleeps.
check rest-baseline 3
check rest $chip:0,1 3 /bin/busmon
check rest $chip:0,1 5 /bin/buscmd -t 3000 play
check rest $chip:0,1 5 /bin/lptbusd --no-probe --socket=/rest.sock

echo >$t/trace
check key 2000 /bin/env LPTBUS_PORT=$chip:0,1 /bin/buscmd -t 0 play >/key.out 2>&1
sed 's/^/GUEST key: /' /key.out
cat $t/trace >/trace.key
check idle /trace.key $base "OUT idle after a key"
for sig in TERM INT; do
    echo >$t/trace
    LPTBUS_PORT=$chip:0,1 check die $sig
    echo "GUEST die $sig: status $?"
    cat $t/trace >/trace.die
    check idle /trace.die $base "OUT idle after SIG$sig"
done
echo >$t/trace
LPTBUS_PORT=$chip:0,1 check exit
echo "GUEST exit: status $?"
cat $t/trace >/trace.exit
check idle /trace.exit $base "OUT idle after an error exit"
echo "GUEST done"
poweroff -f
EOF
guest_boot 900 -icount shift=1,sleep=off

for name in "request both lines" "OUT idle once requested" "OUT active: pin high" "OUT idle: pin low" \
    "IN: pin low reads active, high idle" "IN: four edges reported in order with timestamps" \
    "a wait with nothing coming ends at its deadline" \
    "refused: /dev/gpiochip9: no such GPIO chip" "refused: /dev/null: not a GPIO chip" \
    "frame sent by buscmd, read back from the trace" "frame sent by lptbusd, read back from the trace" \
    "OUT idle after a key" "OUT idle after SIGTERM" "OUT idle after SIGINT" "OUT idle after an error exit" \
    "at rest: the 5 ms wake-up loop measured"; do
    expect "CHECK $name: ok"
done
chip=$(sed -n 's/^GUEST chip \([^,]*\),.*/\1/p' "$console")
for cause in "no line 9 for IN (the chip has 4 lines, 0 to 3)" "no line named NOPE for IN" \
    "OUT and IN are both line 1" "line 2 is in use by relay" "permission denied (the chip belongs to group gpio"; do
    expect "CHECK refused: $chip: $cause: ok"
done
expect "CHECK refused: not /dev/gpiochipN:OUT,IN: ok"
expect "GUEST bad value status 2"
expect "GUEST bad value: buscmd: $chip: line 2 is in use by relay"
expect "GUEST bad value: OUT settings 0"
expect "GUEST buscmd status 0"
expect "CHECK frame sent through lines named without a chip: ok"
expect "GUEST named status 0"
expect "GUEST named: command: 10010001"
second=$(sed -n 's/^GUEST second chip //p' "$console")
expect "GUEST gpio:TWIN,BUS_IN status 2"
expect "GUEST gpio:TWIN,BUS_IN: buscmd: gpio:TWIN,BUS_IN: lines named TWIN and BUS_IN are on 2 chips, $chip and $second: name the chip, as /dev/gpiochipN:TWIN,BUS_IN"
expect "GUEST gpio:NOPE,BUS_IN status 2"
expect "GUEST gpio:NOPE,BUS_IN: buscmd: gpio:NOPE,BUS_IN: no GPIO chip has a line named NOPE for OUT"
expect "GUEST buscmd: command: 10010001"
expect "GUEST buscmd: timeout..."
# busmon printed each played frame, each followed by the empty line of the
# reception that the frame's last pulse latched.
monitor=$(grep "^GUEST busmon: " "$console" | sed 's/^GUEST busmon: //' | tr '\n' '/')
[ "$monitor" = "1001100000001000//10010001//1//" ]
verdict $? "busmon printed '$monitor', not '1001100000001000//10010001//1//'"
expect "GUEST busmon status 0"
expect "GUEST reply status 0"
expect "GUEST reply: 1001100000001000 -> player 0: ready"
expect_match "GUEST reply: buscmd: $chip:0,1: [0-9]* late events, [0-9]* lost edges" "buscmd -d's late and lost counts"
expect "GUEST key: KEY status 0"
for sig in TERM INT; do
    expect "GUEST die $sig: status $((128 + $(kill -l "$sig")))"
done
expect "GUEST exit: status 3"
expect "GUEST lptbusctl status 0"
expect "GUEST lptbusctl: player 1: ready"
expect_match "GUEST held: buscmd: $chip: .* is held by lptbusd: use lptbusctl" "the tool's word on lines lptbusd holds"
expect "GUEST held status 2"
expect "GUEST lptbusd status 0"
expect "GUEST lptbusd: lptbusd: ending on SIGTERM, the line idle"
for tool in busmon buscmd lptbusd; do
    expect "CHECK idle $tool ended normally: ok"
    expect "CHECK at rest: $tool sleeps: ok"
done
guest_finish
