#!/usr/bin/env bash
# How much faster than its nominal length a listen runs on the virtual
# clock: buscmd with the default time-out and no reply waits 51 times
# 200 ms, 10.2 s of virtual time.
# Usage: bench/virtual_clock.sh [build directory] [runs]
set -euo pipefail
build=${1:-build}
runs=${2:-5}
buscmd="$build/buscmd/buscmd"
[ -x "$buscmd" ] || { echo "virtual_clock.sh: $buscmd is not built" >&2; exit 1; }
total=0
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  LPTBUS_SIM_CLOCK=virtual LPTBUS_SIM_PLAYERS= "$buscmd" 1 > /dev/null
  end=$(date +%s%N)
  total=$((total + end - start))
done
awk -v ns="$total" -v runs="$runs" 'BEGIN {
  wall = ns / runs / 1e9
  printf "default time-out listen, 10.2 s nominal: %.3f s of wall time a run (%d runs)\n", wall, runs
  printf "virtual-clock speed-up: %.0fx\n", 10.2 / wall
}'
