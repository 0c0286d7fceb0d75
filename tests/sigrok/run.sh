#!/bin/sh
# Checks the sigrok protocol decoder in contrib/sigrok through sigrok-cli,
# on traces of the tools built in BUILD_DIR and on dumps written by the
# check itself. Needs sigrok-cli and python3.
#
#   tests/sigrok/run.sh BUILD_DIR
set -eu

build=${1:?usage: run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
command -v sigrok-cli >/dev/null || { echo "run.sh: sigrok-cli is not installed" >&2; exit 1; }
cmake --build "$build" --target buscmd busmon busdecode -j2
exec python3 "$here/check_decoder.py" "$build"
