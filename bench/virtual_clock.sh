#!/usr/bin/env bash
# How much faster than the virtual time it covers a listen runs on the
# virtual clock: buscmd sends "1" with the default time-out (10 s) and
# nobody answers. The virtual time it listened is read from its trace
# (LPTBUS_TRACE): from the frame's last edge to the end of the run; a run
# that listened less than the time-out is an error, not a figure.
# Usage: bench/virtual_clock.sh [build directory] [runs]
set -euo pipefail
# Only the settings made here: none of the caller's.
for v in ${!LPTBUS_@}; do unset "$v"; done
build=${1:-build}
runs=${2:-5}
timeout_us=10000000  # buscmd's default time-out
buscmd="$build/buscmd/buscmd"
[ -x "$buscmd" ] || { echo "virtual_clock.sh: $buscmd is not built" >&2; exit 1; }
trace=$(mktemp)
trap 'rm -f "$trace"' EXIT
wall_ns=0
listened_us=0
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  LPTBUS_SIM_CLOCK=virtual LPTBUS_SIM_PLAYERS= LPTBUS_TRACE="$trace" "$buscmd" 1 > /dev/null
  end=$(date +%s%N)
  wall_ns=$((wall_ns + end - start))
  # The trace's time stamps are in us; the last one is the end of the run.
  listened=$(awk '/^\$enddefinitions/ { body = 1; next }
                  body && /^#/ { t = substr($0, 2) + 0; next }
                  body && /^[01]/ { last = t }
                  END { print t - last }' "$trace")
  if [ "$listened" -lt "$timeout_us" ]; then
    echo "virtual_clock.sh: buscmd listened $listened us of virtual time, less than its time-out of $timeout_us us" >&2
    exit 1
  fi
  listened_us=$((listened_us + listened))
done
awk -v ns="$wall_ns" -v us="$listened_us" -v runs="$runs" 'BEGIN {
  wall = ns / runs / 1e9
  virtual = us / runs / 1e6
  printf "default time-out listen: %.3f s of virtual time listened in %.3f s of wall time a run (%d runs)\n", virtual, wall, runs
  printf "virtual-clock speed-up: %.0fx\n", virtual / wall
}'
