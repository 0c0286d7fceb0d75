#!/bin/sh
# The inventory benchmark's ways out: an lptbusd that ends at start (a bad
# magazine), and one killed during the scan, each end the run at once with
# status 1 and one line saying why, lptbusd reaped and the run's folder
# removed.
#
#   bench/inventory_scan_test.sh INVENTORY_SCAN
set -u
bench=${1:?usage: inventory_scan_test.sh INVENTORY_SCAN}
scratch=$(mktemp -d /tmp/inventory-scan-test-XXXXXX)
runs=$scratch/runs
mkdir "$runs"
status=0
running=
fail() {
    echo "FAILED: $*"
    status=1
}
finish() {
    [ -n "$running" ] && kill -9 "$running" 2>/dev/null
    rm -rf "$scratch"
}
trap finish EXIT

# Waits up to $2 seconds for process $1 to end; its status in $ended.
wait_end() {
    n=0
    while kill -0 "$1" 2>/dev/null && [ $n -lt $(($2 * 10)) ]; do
        sleep 0.1
        n=$((n + 1))
    done
    if kill -0 "$1" 2>/dev/null; then
        ended=timeout
    else
        wait "$1"
        ended=$?
    fi
}

# A magazine that lptbusd refuses: it ends at start.
echo "slots 300" > "$scratch/bad.magazine"
TMPDIR=$runs "$bench" "$scratch/bad.magazine" 0 >"$scratch/out" 2>"$scratch/err" &
running=$!
wait_end $running 15
running=
[ "$ended" = 1 ] || fail "bad magazine: status $ended, not 1"
tail -n 1 "$scratch/err" | grep -qx 'inventory_scan: lptbusd ended at start' ||
    fail "bad magazine: $(cat "$scratch/err")"
[ -z "$(ls "$runs")" ] || fail "bad magazine: left $(ls "$runs")"

# lptbusd killed once the discs phase is over: 30 slots of 10 tracks, the
# tracks phase takes half a minute.
{
    echo "slots 30"
    for slot in $(seq 30); do echo "$slot: 1:00 1:00 1:00 1:00 1:00 1:00 1:00 1:00 1:00 1:00"; done
} > "$scratch/thirty.magazine"
TMPDIR=$runs "$bench" "$scratch/thirty.magazine" 0 whole >"$scratch/out" 2>"$scratch/err" &
running=$!
n=0
while ! grep -q '^discs phase:' "$scratch/out" && [ $n -lt 200 ]; do
    sleep 0.1
    n=$((n + 1))
done
grep -q '^discs phase:' "$scratch/out" || fail "no discs phase in 20 s: $(cat "$scratch/err")"
daemon=$(cat "/proc/$running/task/$running/children" 2>/dev/null)
[ -n "$daemon" ] || fail "no lptbusd under the benchmark"
[ -n "$daemon" ] && kill -9 $daemon
wait_end $running 15
[ "$ended" = timeout ] || running=
[ "$ended" = 1 ] || fail "lptbusd killed: status $ended, not 1"
tail -n 1 "$scratch/err" | grep -qx 'inventory_scan: lptbusd ended before the scan did' ||
    fail "lptbusd killed: $(cat "$scratch/err")"
[ -z "$(ls "$runs")" ] || fail "lptbusd killed: left $(ls "$runs")"

[ $status = 0 ] && echo "inventory_scan: ends cleanly when lptbusd does"
exit $status
