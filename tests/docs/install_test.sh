#!/bin/sh
# The documented install, as a user runs it:
# - right after a build of only some programs (the README's first command
#   builds buscmd alone), `cmake --install` says which programs are not
#   built and how to build them, fails, and copies nothing;
# - after the build of the programs (`--target tools`, done here by the
#   test suite's own build), it installs the programs, their manual
#   pages, the guides, the README and the sigrok decoder where
#   libsigrokdecode finds a user's decoders (checked with sigrok-cli when it
#   is installed).
#
#   install_test.sh SOURCE_DIR BUILD_DIR GENERATOR CXX_COMPILER
set -u
src=$1
build=$2
generator=$3
cxx=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "install_test: FAILED: $*"
    failed=1
}

# A build directory in which nothing is built yet.
if ! cmake -S "$src" -B "$work/partial" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" -DLPTBUS_TESTS=OFF \
    -DLPTBUS_BENCH=OFF >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "install_test: FAILED: cannot configure"
    exit 1
fi
cmake --install "$work/partial" --prefix "$work/partial-prefix" >"$work/partial.log" 2>&1
status=$?
[ "$status" -ne 0 ] || fail "install after no build ended with status 0"
# CMake folds the message's lines.
message=$(tr '\n' ' ' <"$work/partial.log" | tr -s ' ')
case $message in
*"lptbus: not built: lptbusd, lptbusctl, buscmd, busmon, bustime, busdecode, buschangers. Nothing was installed: build the programs first, cmake --build $work/partial -j2 --target tools"*) ;;
*) cat "$work/partial.log"; fail "no message naming the programs not built and how to build them" ;;
esac
[ ! -e "$work/partial-prefix" ] || { find "$work/partial-prefix"; fail "a partial install copied files"; }

# The suite's build has every program.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/full.log" 2>&1 || { cat "$work/full.log"; fail "install"; }
for f in bin/buscmd bin/busmon bin/bustime bin/busdecode bin/buschangers bin/lptbusd bin/lptbusctl \
    share/man/man8/lptbusd.8 share/man/man1/lptbusctl.1 lib/systemd/system/lptbusd.service \
    lib/systemd/user/lptbusd.service \
    share/man/man1/buscmd.1 share/man/man1/busmon.1 share/man/man1/bustime.1 share/man/man1/busdecode.1 \
    share/man/man1/buschangers.1 share/doc/lptbus/README.md share/doc/lptbus/gpio.md \
    share/doc/lptbus/hardware.md share/libsigrokdecode/decoders/lptbus/__init__.py \
    share/libsigrokdecode/decoders/lptbus/pd.py; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for p in buscmd busmon bustime busdecode buschangers lptbusd lptbusctl; do
    [ -x "$prefix/bin/$p" ] || fail "not executable: bin/$p"
done
cmp -s "$src/README.md" "$prefix/share/doc/lptbus/README.md" || fail "the installed README differs"
if command -v sigrok-cli >/dev/null 2>&1; then
    # Where PulseView and sigrok-cli look for a user's decoders:
    # $XDG_DATA_HOME/libsigrokdecode/decoders, ~/.local/share by default.
    XDG_DATA_HOME=$prefix/share SIGROKDECODE_DIR= sigrok-cli -L 2>/dev/null | grep -q "^ *lptbus " ||
        fail "sigrok-cli does not find the installed decoder"
else
    echo "install_test: sigrok-cli not installed: the decoder's place is not checked with it"
fi
[ "$failed" -eq 0 ] && echo "install_test: passed"
exit "$failed"
