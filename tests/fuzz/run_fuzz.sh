#!/bin/sh
# Builds the vocabulary's fuzz target with clang in the given directory and
# runs it for a bounded time. Exits non-zero on any crash, sanitizer report
# or broken invariant.
#
#   tests/fuzz/run_fuzz.sh BUILD_DIR [SECONDS]
set -eu

build=${1:?usage: run_fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

cmake -S "$source_dir" -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLPTBUS_BENCH=OFF -DLPTBUS_TESTS=ON
cmake --build "$build" --target vocab_fuzz -j2

fuzzer="$build/tests/fuzz/vocab_fuzz"
corpus="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"

# New inputs go into the build directory's corpus; the seeds stay as they are.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
"$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus" "$here/seeds"
echo "vocab_fuzz: no crash and no sanitizer report in $seconds s"
