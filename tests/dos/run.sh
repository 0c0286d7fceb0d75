#!/bin/bash
# Builds the MS-DOS .COM files into OUTDIR and runs them in dosbox.
#
#   tests/dos/run.sh OUTDIR
#
# Installs nothing. Ends with status 77 and a "skipped: ..." line when nasm
# or dosbox is missing (a failure under CI=true: tests/skip.sh), non-zero
# when a build or a test fails. The tools
# run in one headless dosbox session under a batch file; each run's
# standard output, standard error (through runner.com), exit status (read
# with "if errorlevel") and the state of vector 0Fh, IRQ 7's mask and the
# keyboard before and after it (probe.com) are left in files and compared
# here.
set -u

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
. "$(dirname "$0")/../skip.sh"
for tool in nasm dosbox; do
    if ! command -v "$tool" > /dev/null 2>&1; then
        skip "$tool not found (the DOS build needs nasm and dosbox)"
    fi
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)

echo "== building the .COM files"
"$root/platform/dos/build.sh" "$out" || { echo "FAILED: building the tools"; exit 1; }
"$root/platform/dos/build.sh" "$out" rtcheck "$here/rtcheck.cpp" \
    "$root/bus/receive.cpp" "$root/bus/adapter.cpp" > /dev/null ||
    { echo "FAILED: building rtcheck.com"; exit 1; }
for helper in runner probe putkey; do
    nasm -f bin -o "$out/$helper.com" "$here/$helper.asm" ||
        { echo "FAILED: building $helper.com"; exit 1; }
done
${CXX:-g++} -std=c++17 -O1 -o "$out/obj/rtcheck-host" "$here/rtcheck.cpp" ||
    { echo "FAILED: building rtcheck for the host"; exit 1; }

# The DOS drive: the programs and, after the run, every result file.
drive=$out/drive
rm -rf "$drive"
mkdir -p "$drive"
cp "$out"/*.com "$drive/"

# --- the runs -------------------------------------------------------------

batch=$drive/TESTS.BAT
printf '@echo off\r\n' > "$batch"
names=()
declare -A describe

# run NAME KEY "PROGRAM ARGUMENTS": one run, as file stem NAME (at most 8
# characters), of a DOS command line as it stands. KEY is put in the
# keyboard buffer first ("-" for none). run_merged runs a program with its
# standard error where its standard output goes.
add_run() {
    local name=$1 key=$2 err=$3 command=$4
    names+=("$name")
    describe[$name]=$command
    {
        printf 'PROBE U > %s.PB\r\n' "$name"
        [ "$key" != - ] && printf 'PUTKEY %s\r\n' "$key"
        printf 'RUNNER %s %s > %s.OUT\r\n' "$err" "$command" "$name"
        # dosbox opens a line's output file even when its "if" fails: each
        # level met adds a line, and the last line is the status.
        printf 'echo 0 > %s.RC\r\n' "$name"
        for level in 1 2 3 255; do
            printf 'if errorlevel %s echo %s >> %s.RC\r\n' "$level" "$level" "$name"
        done
        printf 'PROBE > %s.PA\r\n' "$name"
    } >> "$batch"
}
run() { add_run "$1" "$2" "$1.ERR" "$3"; }
run_merged() { add_run "$1" - - "$2"; }

SPACE=3920   # scan code and character of the space bar
CTRL_C=2E03  # Ctrl-C, as the emulator leaves it in the buffer

run usage - "BUSCMD.COM"
run help - "BUSCMD.COM -h"
run unknown - "BUSCMD.COM -x -h"
run badcmd - "BUSCMD.COM -d -p 2 play_dt 1"
run echo - "BUSCMD.COM -d -t 010 -p 3 -t 0x3e8 -t 1 play_dt 3 12"
run send - "BUSCMD.COM -d -t 1 10010001"
run calib - "BUSCMD.COM -c"
run cmdkey $SPACE "BUSCMD.COM -d -t 0 1"
run cmdbrk $CTRL_C "BUSCMD.COM -d -t 0 1"
run monkey $SPACE "BUSMON.COM"
run monbrk $CTRL_C "BUSMON.COM"
run timekey $SPACE "BUSTIME.COM"
run timebrk $CTRL_C "BUSTIME.COM"
run cases - "RTCHECK.COM"
run_merged order "RTCHECK.COM order"
run time - "RTCHECK.COM time"
run args - 'RTCHECK.COM args a  "b c" -d'
run line - "RTCHECK.COM line"
run goon - "RTCHECK.COM break go-on"
run brkend - "RTCHECK.COM break end"
run brknone - "RTCHECK.COM break none"

printf 'exit\r\n' >> "$batch"

echo "== running ${#names[@]} programs in dosbox"
mkdir -p "$out/home"
cat > "$out/dosbox.conf" << 'EOF'
[sdl]
fullscreen=false
output=surface
[dosbox]
machine=svga_s3
memsize=16
[cpu]
core=auto
cycles=max
[mixer]
nosound=true
[sblaster]
sbtype=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
[midi]
mpu401=none
mididevice=none
[dos]
xms=true
ems=true
umb=true
[autoexec]
EOF
HOME=$out/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
    timeout 300 dosbox -conf "$out/dosbox.conf" \
    -c "mount c \"$drive\"" -c "c:" -c "CALL TESTS.BAT" -c "exit" \
    > "$out/dosbox.log" 2>&1
status=$?
[ $status -eq 0 ] || echo "dosbox ended with status $status (see $out/dosbox.log)"

# --- the checks -----------------------------------------------------------

passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAILED: $1"
    [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/    /'
}

# dos_text FILE: the file with its CR LF line ends as LF. A bare LF, which
# a DOS program must not write, is shown as <LF>.
dos_text() {
    [ -f "$1" ] || { echo "<missing $(basename "$1")>"; return; }
    perl -0777 -pe 's/(?<!\r)\n/<LF>\n/g; s/\r\n/\n/g' "$1"
}
file_of() { echo "$drive/$(echo "$1" | tr '[:lower:]' '[:upper:]').$2"; }

# expect NAME WHAT EXPECTED: stdout (OUT), stderr (ERR) or status (RC).
expect() {
    local name=$1 what=$2 expected=$3 actual
    actual=$(dos_text "$(file_of "$name" "$what")")
    [ "$what" == RC ] && actual=$(tail -n 1 <<< "$actual")
    if [ "$actual" == "$expected" ]; then
        pass
    else
        fail "$name (${describe[$name]}): $what" \
            "$(diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | head -20)"
    fi
}
expect_run() { expect "$1" OUT "$2"; expect "$1" ERR "$3"; expect "$1" RC "$4"; }

# expect_bus NAME KEY MASK: vector 0Fh as before the run, IRQ 7 as MASK
# ("masked" once a program has hooked the line, "unmasked" as the probe left
# it otherwise), and KEY still waiting, or "none".
expect_bus() {
    local name=$1 key=$2 mask=$3 before after vector
    before=$(dos_text "$(file_of "$name" PB)")
    after=$(dos_text "$(file_of "$name" PA)")
    vector=$(sed -n 's/^vector=\([0-9A-F:]*\) irq7=unmasked key=none status=[0-9A-F]*$/\1/p' <<< "$before")
    if [ -z "$vector" ]; then
        fail "$name: the probe before the run" "$before"
    elif [ "${after% status=*}" == "vector=$vector irq7=$mask key=$key" ]; then
        pass
    else
        fail "$name (${describe[$name]}): after the run" \
            "expected vector=$vector irq7=$mask key=$key, found $after"
    fi
}

usage=$(cat "$here/expected/usage.txt")
help=$(cat "$here/expected/help.txt")

expect_run usage "" "$usage" 1
expect_bus usage none unmasked
expect_run help "$help" "" 1
expect_run unknown "" "BUSCMD: unknown option (-x)!" 1
expect_run badcmd "player: 2" "BUSCMD: bad command (play_dt)! (Use -h for list)" 1
expect_bus badcmd none masked
expect_run echo "timeout: 8 msecs
player: 3
timeout: 1000 msecs
timeout: 1 msecs
command: 10010010010100000000001100010010
timeout..." "" 0
expect_run send "timeout: 1 msecs
command: 10010001
timeout..." "" 0
expect_bus send none masked

# The factor is what this emulator measures: the elapsed milliseconds, or
# one less where the float arithmetic lands just below a whole number.
calib=$(dos_text "$(file_of calib OUT)")
if [[ $calib =~ ^calibrating\.\.\.$'\n'factor\ =\ (-?[0-9]+)\ \((-?[0-9]+)\ msec,\ 1000000\ loops\)$ ]] &&
    { [ "${BASH_REMATCH[1]}" -eq "${BASH_REMATCH[2]}" ] ||
      [ "${BASH_REMATCH[1]}" -eq $((BASH_REMATCH[2] - 1)) ]; } &&
    [ "${BASH_REMATCH[2]}" -gt 0 ]; then
    pass
    echo "   measured here: ${calib#*$'\n'}"
else
    fail "calib (-c): output" "$calib"
fi
expect calib ERR ""
expect calib RC 0
expect_bus calib none unmasked

listen="timeout: 0 msecs
command: 1"
expect_run cmdkey "$listen" "" 0
expect_bus cmdkey $SPACE masked
expect_run cmdbrk "$listen" "" 0
expect_bus cmdbrk none masked
expect_run monkey "" "" 0
expect_bus monkey $SPACE masked
expect_run monbrk "" "" 0
expect_bus monbrk none masked
# bustime's first line is the status register as the probe read it too.
port_status() { dos_text "$(file_of "$1" PB)" | sed 's/.* status=//' | tr '[:upper:]' '[:lower:]'; }
expect_run timekey "status=0x$(port_status timekey)" "" 0
expect_bus timekey $SPACE masked
expect_run timebrk "status=0x$(port_status timebrk)" "" 0
expect_bus timebrk none masked

# The runtime against the host's C library: the same program, both builds.
expect_run cases "$("$out/obj/rtcheck-host")" "" 0
# Standard output to a file is buffered to the end, standard error is not.
expect order OUT "err 1
err 2
out 1
out 2
x"
expect order RC 0

# The time of day: local time as seconds since 1970, against the host's
# (dosbox starts its clock from the host's and runs it itself).
read -r dos_seconds dos_msecs < <(dos_text "$(file_of time OUT)")
host_seconds=$(date -d "$(date '+%Y-%m-%d %H:%M:%S') UTC" +%s)
if [[ ${dos_seconds:-x} =~ ^[0-9]+$ ]] && [[ ${dos_msecs:-x} =~ ^[0-9]*0$ ]] &&
    [ "$dos_msecs" -lt 1000 ] && [ $((host_seconds - dos_seconds)) -ge -5 ] &&
    [ $((host_seconds - dos_seconds)) -le 600 ]; then
    pass
else
    fail "time: DOS time of day" "DOS: ${dos_seconds:-?} ${dos_msecs:-?}, host now: $host_seconds"
fi

expect_run args "argv[0] RTCHECK.COM, argc 5
[a]
[b c]
[-d]" "" 0
expect_run line "line entry: calls 1, own stack 1, data segments 1, registers kept 1, vector back 1
interrupt flag: in the handler after enabling 0, after the return 1
receiver: hooked 1, text 10 10 0, write position 2, vector back 1, masked 1" "" 0
expect_run goon "before
after: calls 1, registers kept 1" "" 0
expect_bus goon none masked
expect_run brkend "" "" 0
expect_bus brkend none masked
expect_run brknone "written before the break" "" 0
expect_bus brknone none masked

echo "dos: $passed passed, $failed failed"
[ $failed -eq 0 ]
