#!/bin/sh
# The documented install, as a user runs it:
# - right after a build of only some programs (the README's first command
#   builds buscmd alone), `cmake --install` says which programs are not
#   built and how to build them, fails, and copies nothing;
# - after the build of the programs (`--target tools`, done here by the
#   test suite's own build), `cmake --install build --prefix ~/.local`
#   installs the programs, their manual pages, the guides, the README and
#   the sigrok decoder where libsigrokdecode finds a user's decoders
#   (checked with sigrok-cli), and lptbusd's units: the user unit where
#   `systemctl --user` finds it, naming lptbusd where it was installed
#   (checked with systemd-analyze), whose reload makes lptbusd read its
#   catalogue again, and the system unit, whose lptbusd reads the catalogue
#   in /etc/lptbus;
# - an install with DESTDIR for the prefix /usr, as the Debian package's,
#   puts the units under DESTDIR, naming lptbusd in /usr/bin.
#
#   install_test.sh SOURCE_DIR BUILD_DIR GENERATOR CXX_COMPILER DAEMON
# DAEMON is 1 where the build has lptbusd, 0 where it was left out. Ends
# with status 77 (skipped, for ctest) when all it checked passed but a
# program it needs for a check is not installed; under CI that is a
# failure.
set -u
src=$1
build=$2
generator=$3
cxx=$4
daemon_built=$5
work=$(mktemp -d)
daemon=""
cleanup() {
    [ -z "$daemon" ] || { kill -KILL "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
    echo "install_test: FAILED: $*"
    failed=1
}
# A check that needs a program not installed: left out, saying so (the
# test is then skipped, not passed), or under CI (which installs all that
# the tests need) a failure.
left_out=0
not_installed() {
    if [ "${CI:-}" = true ]; then
        fail "$1 is not installed, under CI: $2 not checked"
    else
        echo "install_test: $1 not installed: $2 not checked"
        left_out=1
    fi
}

programs="buscmd busmon bustime busdecode buschangers"
[ "$daemon_built" = 1 ] && programs="lptbusd lptbusctl $programs"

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
# CMake folds the message's lines. The programs are those of this
# configuration: lptbusd and lptbusctl where their libraries are found.
message=$(tr '\n' ' ' <"$work/partial.log" | tr -s ' ')
partial_programs="buscmd busmon bustime busdecode buschangers"
[ -e "$work/partial/lptbusd" ] && partial_programs="lptbusd lptbusctl $partial_programs"
not_built=$(echo $partial_programs | sed 's/ /, /g')
case $message in
*"lptbus: not built: $not_built. Nothing was installed: build the programs first, cmake --build $work/partial -j2 --target tools"*) ;;
*) cat "$work/partial.log"; fail "no message naming the programs not built ($not_built) and how to build them" ;;
esac
[ ! -e "$work/partial-prefix" ] || { find "$work/partial-prefix"; fail "a partial install copied files"; }

# The suite's build has every program: the README's install, into a home
# of the test's own.
home=$work/home
mkdir -p "$home"
prefix=$home/.local
HOME=$home cmake --install "$build" --prefix "$prefix" >"$work/full.log" 2>&1 || { cat "$work/full.log"; fail "install"; }
files="share/man/man1/buscmd.1 share/man/man1/busmon.1 share/man/man1/bustime.1 share/man/man1/busdecode.1
    share/man/man1/buschangers.1 share/doc/lptbus/README.md share/doc/lptbus/gpio.md
    share/doc/lptbus/hardware.md share/libsigrokdecode/decoders/lptbus/__init__.py
    share/libsigrokdecode/decoders/lptbus/pd.py"
[ "$daemon_built" = 1 ] && files="$files share/man/man8/lptbusd.8 share/man/man1/lptbusctl.1
    lib/systemd/system/lptbusd.service share/systemd/user/lptbusd.service
    share/doc/lptbus/examples/catalogue.toml"
for p in $programs; do
    files="$files bin/$p"
done
for f in $files; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for p in $programs; do
    [ -x "$prefix/bin/$p" ] || fail "not executable: bin/$p"
done
cmp -s "$src/README.md" "$prefix/share/doc/lptbus/README.md" || fail "the installed README differs"
if command -v sigrok-cli >/dev/null 2>&1; then
    # Where PulseView and sigrok-cli look for a user's decoders:
    # $XDG_DATA_HOME/libsigrokdecode/decoders, ~/.local/share by default.
    XDG_DATA_HOME=$prefix/share SIGROKDECODE_DIR= sigrok-cli -L 2>/dev/null | grep -q "^ *lptbus " ||
        fail "sigrok-cli does not find the installed decoder"
else
    not_installed sigrok-cli "the decoder's place"
fi

# A unit's setting: the value of its first line KEY=...
unit_value() {
    sed -n "s/^$2=//p" "$1" | head -n 1
}
# Starts lptbusd as a unit's ExecStart names it, with the unit's Environment=
# settings and then the given ones, on the simulated port; its sockets in
# the scratch folder, its log in $work/daemon.log.
start_daemon() {
    unit=$1
    shift
    exec_start=$(unit_value "$unit" ExecStart)
    unit_env=$(unit_value "$unit" Environment)
    # ExecStart's first word is the program; the system unit's --socket
    # names /run/lptbus, which the test's own socket replaces.
    program=${exec_start%% *}
    env -i PATH=/usr/bin:/bin $unit_env "$@" LPTBUS_SOCKET="$work/lptbusd.sock" LPTBUS_MPD_1="$work/mpd1.sock" \
        LPTBUS_MPD_2=off LPTBUS_MPD_3=off "$program" 2>"$work/daemon.log" &
    daemon=$!
}
# Whether the process PID runs: there, and not ended (a zombie, until the
# shell waits for it).
running() {
    state=$(sed -n 's/^.*) \(.\).*$/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}
# Waits up to 10 s for a line of lptbusd's log holding TEXT; false if the
# daemon ended or the time ran out first.
wait_for_log() {
    for _ in $(seq 100); do
        grep -qF -- "$1" "$work/daemon.log" && return 0
        running "$daemon" || { grep -qF -- "$1" "$work/daemon.log"; return; }
        sleep 0.1
    done
    return 1
}
# Ends lptbusd with SIGTERM; one still running 10 s later is killed, and
# the test fails.
stop_daemon() {
    kill -TERM "$daemon" 2>/dev/null
    for _ in $(seq 100); do
        running "$daemon" || break
        sleep 0.1
    done
    if running "$daemon"; then
        kill -KILL "$daemon" 2>/dev/null
        cat "$work/daemon.log"
        fail "lptbusd did not end within 10 s of SIGTERM"
    fi
    wait "$daemon" 2>/dev/null
    daemon=""
}

if [ "$daemon_built" = 1 ]; then
    user_unit=$prefix/share/systemd/user/lptbusd.service
    system_unit=$prefix/lib/systemd/system/lptbusd.service
    [ "$(unit_value "$user_unit" ExecStart)" = "$prefix/bin/lptbusd" ] ||
        fail "the user unit starts $(unit_value "$user_unit" ExecStart), not the lptbusd installed, $prefix/bin/lptbusd"
    [ "$(unit_value "$system_unit" ExecStart)" = "$prefix/bin/lptbusd --socket=/run/lptbus/lptbusd.sock" ] ||
        fail "the system unit starts $(unit_value "$system_unit" ExecStart), not the lptbusd installed, $prefix/bin/lptbusd"
    if command -v systemd-analyze >/dev/null 2>&1; then
        # systemd's own list of the folders where a user's units are looked
        # for, for this home.
        paths=$(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_DATA_DIRS -u XDG_CONFIG_DIRS HOME="$home" \
            XDG_RUNTIME_DIR="$work" systemd-analyze --user unit-paths 2>&1)
        printf '%s\n' "$paths" | grep -qx "$(dirname "$user_unit")" ||
            fail "systemctl --user does not look in $(dirname "$user_unit"): $(echo $paths)"
        for unit in "--user $user_unit" "--system $system_unit"; do
            # The units' Documentation= names the manual pages, which man
            # finds where the install put them.
            out=$(HOME=$home XDG_RUNTIME_DIR=$work MANPATH=$prefix/share/man systemd-analyze verify $unit 2>&1) ||
                fail "systemd-analyze verify $unit: $out"
        done
    else
        not_installed systemd-analyze "the units"
    fi

    # The user unit's reload: lptbusd reads the user's catalogue again.
    mkdir -p "$home/.config/lptbus"
    cp "$prefix/share/doc/lptbus/examples/catalogue.toml" "$home/.config/lptbus/catalogue.toml"
    start_daemon "$user_unit" HOME="$home"
    if wait_for_log "MPD catalogue $home/.config/lptbus/catalogue.toml"; then
        reload=$(unit_value "$user_unit" ExecReload)
        if [ -z "$reload" ]; then
            fail "the user unit has no ExecReload"
        else
            # As systemd runs it: $MAINPID is lptbusd's process id.
            sh -c "$(echo "$reload" | sed "s/\\\$MAINPID/$daemon/g")" ||
                fail "the user unit's ExecReload ($reload) failed"
            wait_for_log "MPD catalogue $home/.config/lptbus/catalogue.toml read again" ||
                { cat "$work/daemon.log"; fail "the user unit's ExecReload ($reload) did not make lptbusd read its catalogue again"; }
        fi
    else
        cat "$work/daemon.log"
        fail "lptbusd of the user unit did not read $home/.config/lptbus/catalogue.toml"
    fi
    stop_daemon

    # The system service's home is /nonexistent: its catalogue is named by
    # the unit. Whether lptbusd finds the file there or not, it names it.
    start_daemon "$system_unit" HOME=/nonexistent STATE_DIRECTORY="$work/state"
    wait_for_log /etc/lptbus/catalogue.toml ||
        { cat "$work/daemon.log"; fail "lptbusd of the system unit does not look for its catalogue in /etc/lptbus"; }
    stop_daemon

    # The Debian package's install: the prefix /usr, under DESTDIR.
    dest=$work/dest
    DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/destdir.log" 2>&1 ||
        { cat "$work/destdir.log"; fail "install with DESTDIR"; }
    for unit in system user; do
        f=$dest/usr/lib/systemd/$unit/lptbusd.service
        if [ -f "$f" ]; then
            exec_start=$(unit_value "$f" ExecStart)
            [ "${exec_start%% *}" = /usr/bin/lptbusd ] || fail "$f starts $exec_start, not /usr/bin/lptbusd"
        else
            fail "not installed under DESTDIR: /usr/lib/systemd/$unit/lptbusd.service"
        fi
    done
fi
[ "$failed" -eq 0 ] || exit 1
if [ "$left_out" -eq 1 ]; then
    echo "install_test: skipped in part: some checks need programs not installed"
    exit 77
fi
echo "install_test: passed"
