#!/usr/bin/env bash
# The Debian packages as CI checks them:
#   tests/deb/run.sh OUTDIR
# builds the amd64 package (without its tests: CI has run them on this
# build already) and the arm64 one cross-built, its tests under qemu-user;
# lintian over both, no error and no warning without an override; then
# installs, runs, removes and purges the amd64 package (install_test.sh),
# and does so again under systemd in a container (systemd_test.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
out=${1:?usage: tests/deb/run.sh OUTDIR}
name=tests/deb/run.sh
fail() { echo "$name: $*" >&2; exit 1; }
host=$(dpkg --print-architecture)
[ "$host" = amd64 ] || fail "builds amd64 natively and arm64 across: this machine is $host"
version=$(sed -n 's/^project(lptbus VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)

mkdir -p "$out"
echo "== the amd64 package"
DEB_BUILD_OPTIONS=nocheck nice debian/build.sh "$out" amd64 > "$out/build-amd64.log" 2>&1 ||
    { tail -40 "$out/build-amd64.log"; fail "the amd64 package did not build (log: $out/build-amd64.log)"; }

echo "== the arm64 package, cross-built, its tests under qemu-user"
nice debian/build.sh "$out" arm64 > "$out/build-arm64.log" 2>&1 ||
    { grep -A30 -E 'Failed|FAILED|error' "$out/build-arm64.log" | tail -80; fail "the arm64 package did not build or its tests failed (log: $out/build-arm64.log)"; }
grep -E 'tests passed|Total Test time' "$out/build-arm64.log"
# The GPIO back end is what the boards use: its tests against the fake chip
# must have run, and passed, on arm64.
gpio=$(grep -cE 'Test +#[0-9]+: Gpio[A-Za-z]*\.[A-Za-z]+ .*Passed' "$out/build-arm64.log" || true)
[ "$gpio" -gt 0 ] || fail "no GPIO back-end test ran under qemu-user"
echo "arm64: $gpio GPIO back-end tests passed under qemu-user"

echo "== lintian"
for arch in amd64 arm64; do
    deb="$out/lptbus_${version}_$arch.deb"
    lintian --fail-on error,warning --info "$deb" || fail "lintian: $deb has errors or warnings"
    echo "lintian: $deb: no errors, no warnings; $(stat -c %s "$deb") bytes"
done

echo "== install, run, remove and purge the amd64 package"
bash tests/deb/install_test.sh "$out/lptbus_${version}_amd64.deb"

echo "== the amd64 package under systemd"
bash tests/deb/systemd_test.sh "$out/lptbus_${version}_amd64.deb" "$out/systemd"
