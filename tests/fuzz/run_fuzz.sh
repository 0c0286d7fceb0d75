#!/bin/sh
# Builds a fuzz target with clang in the given directory and runs it for a
# bounded time: vocab_fuzz (the message vocabulary, the default),
# script_fuzz (the simulated port's script and magazine readers),
# state_fuzz (the changers' state model), mpd_fuzz (lptbusd's MPD sessions),
# catalogue_fuzz (its catalogue reader, nested a million levels deep at
# will), filter_fuzz (the MPD library's filters), protocol_fuzz (lptbusd's
# own protocol), queue_fuzz (the MPD queue's state file and commands),
# playlist_fuzz (the stored playlists' reader) or inventory_fuzz (the
# magazines' inventory file, nested half a million levels deep at will, and
# a scan from it). Exits non-zero on any
# crash, sanitizer report or broken invariant.
#
#   tests/fuzz/run_fuzz.sh BUILD_DIR [SECONDS] [TARGET]
set -eu

build=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS] [TARGET]}
seconds=${2:-30}
target=${3:-vocab_fuzz}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
name=${target%_fuzz}

cmake -S "$source_dir" -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPTBUS_BENCH=OFF -DLPTBUS_TESTS=ON
cmake --build "$build" --target "$target" -j2

fuzzer="$build/tests/fuzz/$target"
corpus="$build/fuzz-corpus/$name"
artifacts="$build/fuzz-artifacts/$name"
mkdir -p "$corpus" "$artifacts"
dict=""
[ -f "$here/$name.dict" ] && dict="-dict=$here/$name.dict"
# Inputs up to 4 KiB, but whole magazines of 200 discs (11 KiB) and their
# inventories (27 KiB), as the seeds hold them.
case $target in
    script_fuzz) max_len=16384 ;;
    inventory_fuzz) max_len=32768 ;;
    *) max_len=4096 ;;
esac

# New inputs go into the build directory's corpus; the seeds stay as they are.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
"$fuzzer" -max_total_time="$seconds" -max_len=$max_len -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 $dict \
  -artifact_prefix="$artifacts/" "$corpus" "$here/seeds/$name"
echo "$target: no crash and no sanitizer report in $seconds s"
