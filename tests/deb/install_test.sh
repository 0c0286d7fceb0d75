#!/usr/bin/env bash
# Installs the package as a user would, runs the programs from their
# installed paths, then removes and purges it and checks what is left.
#   tests/deb/install_test.sh DEB
# As root, on a machine where the package may be installed and removed.
set -euo pipefail
deb=$(realpath "$1")
name=tests/deb/install_test.sh
fail() { echo "$name: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "must run as root (it installs the package)"
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -q -y -o DPkg::Lock::Timeout=600)
dpkg --purge lptbus >/dev/null 2>&1 || true

# The accounts that the package makes are kept by a purge, as Debian
# packages keep them: left by an earlier run, they would let a package that
# no longer makes them pass. With the package gone, the accounts that own no
# file (and group gpio if it has no member) are removed first, so that the
# install has to make them again.
owned=()
getent passwd lptbus >/dev/null && owned+=(-o -user lptbus)
getent group lptbus >/dev/null && owned+=(-o -group lptbus)
getent group gpio >/dev/null && owned+=(-o -group gpio)
if [ ${#owned[@]} -gt 0 ]; then
    files=$(find / /run /dev /tmp -xdev \( -false "${owned[@]}" \) -printf '%p (%u:%g)\n' 2>/dev/null | head -n 5 || true)
    grep -qE '\(lptbus:|:lptbus\)$' <<<"$files" &&
        fail "files of the account lptbus are left from before, so it stays, and whether the package makes it cannot be checked: $files"
    getent passwd lptbus >/dev/null && userdel lptbus
    getent group lptbus >/dev/null && groupdel lptbus
    IFS=: read -r _ _ _ gpio_members < <(getent group gpio) || true
    if getent group gpio >/dev/null; then
        if [ -z "$gpio_members" ] && ! grep -q ':gpio)' <<<"$files"; then
            groupdel gpio
        else
            echo "$name: group gpio is in use (members: ${gpio_members:-none}; files: ${files:-none}): kept, and the package's making it is not checked"
        fi
    fi
fi

# What the package may leave behind: by Debian practice the system accounts
# it created stay (their ids may still own files), and the account tools'
# backups of the account files come with them.
snapshot() {
    find /etc /usr /var/lib /var/cache/debconf -xdev \
        \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/lib/ucf -o -path /usr/lib/python3 \) -prune -o -print |
        LC_ALL=C sort
}
before=$(mktemp); after=$(mktemp); trap 'rm -f "$before" "$after"' EXIT
snapshot > "$before"

echo "== install"
"${apt[@]}" install "$deb"
[ "$(command -v buscmd)" = /usr/bin/buscmd ] || fail "buscmd is not /usr/bin/buscmd"

echo "== the programs from their installed paths"
for prog in $(dpkg -L lptbus | grep '^/usr/bin/'); do
    [ -x "$prog" ] || fail "$prog is not executable"
    ! ldd "$prog" | grep -q 'not found' || fail "$prog: a library is missing: $(ldd "$prog" | grep 'not found')"
done
# The default port is the simulated one, with a changer at player 1.
out=$(env -u LPTBUS_PORT -u LPTBUS_SIM_SCRIPT -u LPTBUS_SIM_PLAYERS -u LPTBUS_TRACE /usr/bin/buscmd play)
[ "$out" = "player 0: playing disc 1 trk 1 len 04:12" ] || fail "buscmd play printed: $out"
echo "buscmd play: $out"
echo 1001000000000000 | /usr/bin/busdecode | grep -qx 'player 1: play' || fail "busdecode did not decode a play command"
man -w buscmd | grep -qx /usr/share/man/man1/buscmd.1.gz || fail "man finds no buscmd.1.gz: $(man -w buscmd 2>&1)"
MANPAGER=cat MANWIDTH=80 man buscmd 2>/dev/null | grep -q '^NAME' || fail "man buscmd shows no page"
# Every program has its manual page, and every one but the three original
# tools answers --version with the package's version: one number for all.
version=$(dpkg-query -W -f='${Version}' lptbus)
for prog in $(dpkg -L lptbus | grep '^/usr/bin/'); do
    man -w "$(basename "$prog")" >/dev/null || fail "no manual page for $prog"
    case "$(basename "$prog")" in buscmd|busmon|bustime) continue ;; esac
    out=$("$prog" --version) || fail "$prog --version failed"
    grep -qwF -- "$version" <<<"$out" || fail "$prog --version says \"$out\", not the package's version $version"
done
[ -f /usr/share/libsigrokdecode/decoders/lptbus/pd.py ] || fail "the sigrok decoder is not installed"
grep -q "license = 'gplv2+'" /usr/share/libsigrokdecode/decoders/lptbus/pd.py || fail "the sigrok decoder has no licence"

echo "== accounts and the udev rule"
getent group gpio >/dev/null || fail "no group gpio"
getent group lptbus >/dev/null || fail "no group lptbus"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd lptbus) || fail "no user lptbus"
[ "$uid" -lt 1000 ] || fail "lptbus is no system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "user lptbus can log in (shell $shell)"
[ "$home" = /nonexistent ] || fail "user lptbus has home $home"
rule=/usr/lib/udev/rules.d/60-lptbus.rules
[ -f "$rule" ] || fail "no udev rule $rule"
# The rule assigns groups and modes to ppdev and GPIO nodes and nothing else.
rules=$(grep -v '^\s*\(#\|$\)' "$rule")
[ "$(grep -c . <<<"$rules")" -eq 2 ] || fail "the udev rule has other lines than the two expected"
grep -qx 'SUBSYSTEM=="ppdev", KERNEL=="parport\[0-9\]\*", GROUP="lp", MODE="0660"' <<<"$rules" || fail "the udev rule does not give group lp the printer port"
grep -qx 'SUBSYSTEM=="gpio", KERNEL=="gpiochip\[0-9\]\*", GROUP="gpio", MODE="0660"' <<<"$rules" || fail "the udev rule does not give group gpio the GPIO chips"

echo "== lptbusd's units and the maintainer scripts that handle the system unit"
system=/lib/systemd/system/lptbusd.service
user=/usr/lib/systemd/user/lptbusd.service
for unit in "$system" "$user"; do [ -f "$unit" ] || fail "no unit $unit"; done
unit_value() { sed -n "s/^$1=//p" "$system" | head -n 1; }
[ "$(unit_value User)" = lptbus ] && [ "$(unit_value SupplementaryGroups)" = "lp gpio" ] &&
    [ "$(unit_value RuntimeDirectory)" = lptbus ] || fail "$system does not run as lptbus with lp and gpio in /run/lptbus"
systemd-analyze verify "$system" || fail "systemd-analyze verify $system failed"
runtime=$(mktemp -d)
XDG_RUNTIME_DIR=$runtime systemd-analyze --user verify "$user" || { rm -rf "$runtime"; fail "systemd-analyze --user verify $user failed"; }
rm -rf "$runtime"
# Installed, not enabled: the port is to be set first.
! systemctl is-enabled --quiet lptbusd.service 2>/dev/null || fail "lptbusd.service is enabled by the package"
# debhelper's snippets for the unit, as dh_installsystemd writes them for a
# unit it finds: on configure the state of the unit is kept (enabled only
# where it was) and the service started, or on an upgrade restarted (where
# it runs or is enabled: deb-systemd-invoke); on removal stopped; on purge
# its state forgotten.
scripts=/var/lib/dpkg/info
snippet() {
    grep -qF -- "$2" "$scripts/lptbus.$1" || fail "the $1 script does not $3 (no \"$2\")"
}
snippet postinst "deb-systemd-helper update-state 'lptbusd.service'" "keep the unit's state"
snippet postinst "deb-systemd-invoke \$_dh_action 'lptbusd.service'" "start or restart the service"
snippet prerm "deb-systemd-invoke stop 'lptbusd.service'" "stop the service"
snippet postrm "deb-systemd-helper purge 'lptbusd.service'" "forget the unit on purge"

echo "== lptbusd and lptbusctl as the system unit runs them"
# No service manager runs here: the unit's user, groups, runtime
# directory, environment and commands are taken from it by hand, as systemd
# would. Its MPD catalogue is the example's, copied where the unit names it;
# its MPD server is on a socket of its own, so as not to meet another
# program on 127.0.0.1:6600.
catalogue=$(unit_value Environment | sed -n 's/^LPTBUS_MPD_CATALOGUE=//p')
[ "$catalogue" = /etc/lptbus/catalogue.toml ] || fail "the system unit names the MPD catalogue \"$catalogue\", not /etc/lptbus/catalogue.toml"
[ ! -e /etc/lptbus ] || fail "/etc/lptbus is there before the test makes it"
install -d /etc/lptbus
cp /usr/share/doc/lptbus/examples/catalogue.toml "$catalogue"
exec_start=$(unit_value ExecStart)
install -d -o lptbus -g lptbus -m "$(unit_value RuntimeDirectoryMode)" /run/lptbus
# As systemd makes the StateDirectory= for the service.
install -d -o lptbus -g lptbus -m "$(unit_value StateDirectoryMode)" /var/lib/lptbus
sock=/run/lptbus/lptbusd.sock
[ "$exec_start" = "/usr/bin/lptbusd --socket=$sock" ] || fail "the system unit starts \"$exec_start\", not lptbusd on $sock"
daemon_log=$(mktemp)
env -u LPTBUS_PORT -u LPTBUS_SIM_SCRIPT -u LPTBUS_SIM_PLAYERS -u LPTBUS_TRACE -u LPTBUS_SOCKET \
    HOME=/nonexistent STATE_DIRECTORY=/var/lib/lptbus "$(unit_value Environment)" LPTBUS_MPD_1=/run/lptbus/mpd1.sock LPTBUS_MPD_2=off LPTBUS_MPD_3=off \
    setpriv --reuid=lptbus --regid=lptbus --groups="$(unit_value SupplementaryGroups | tr ' ' ,)" --inh-caps=-all \
    $exec_start 2>"$daemon_log" &
daemon=$!
stop_daemon() { kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true; rm -rf /run/lptbus /etc/lptbus /var/lib/lptbus "$daemon_log"; }
failed() { cat "$daemon_log" >&2; stop_daemon; fail "$@"; }
# Waits up to 10 s for lptbusd to log a line holding TEXT.
wait_for_log() {
    for _ in $(seq 100); do
        grep -qF -- "$1" "$daemon_log" && return 0
        kill -0 "$daemon" 2>/dev/null || break
        sleep 0.1
    done
    grep -qF -- "$1" "$daemon_log"
}
for _ in $(seq 100); do [ -S "$sock" ] && break; kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
[ -S "$sock" ] || failed "lptbusd made no socket $sock"
mode=$(stat -c '%a %U %G' "$sock")
[ "$mode" = "660 lptbus lptbus" ] || failed "$sock is $mode, not 660 lptbus lptbus"
wait_for_log "MPD catalogue $catalogue" || failed "lptbusd did not read its catalogue $catalogue"
# A member of group lptbus reaches the daemon through the system socket,
# the one lptbusctl tries when its user has none; a user outside the group
# does not.
ctl() { env -u LPTBUS_SOCKET XDG_RUNTIME_DIR=/nonexistent setpriv --reuid=nobody --regid=nogroup "$@"; }
out=$(ctl --groups=lptbus /usr/bin/lptbusctl -p 1 send play 2>&1) || failed "lptbusctl -p 1 send play failed: $out"
echo "lptbusctl -p 1 send play: $out"
grep -qx 'player 1: playing disc 1 trk 1 len 04:12' <<<"$out" || failed "lptbusctl send play printed: $out"
out=$(ctl --groups=lptbus /usr/bin/lptbusctl status 2>&1) || failed "lptbusctl status failed: $out"
grep -q '^player 1: playing disc 1 track 1 ' <<<"$out" || failed "lptbusctl status printed: $out"
if out=$(ctl --clear-groups /usr/bin/lptbusctl status 2>&1); then
    failed "a user outside group lptbus reached the daemon: $out"
fi
# `systemctl reload lptbusd`: the unit's ExecReload, with systemd's
# $MAINPID, makes lptbusd read its catalogue again.
reload=$(unit_value ExecReload)
[ -n "$reload" ] || failed "the system unit has no ExecReload"
${reload//\$MAINPID/$daemon} || failed "the system unit's ExecReload ($reload) failed"
wait_for_log "MPD catalogue $catalogue read again" || failed "the system unit's ExecReload ($reload) did not make lptbusd read its catalogue again"
kill -TERM "$daemon"
wait "$daemon" || failed "lptbusd did not end cleanly on SIGTERM"
[ ! -e "$sock" ] || failed "lptbusd left its socket behind"
rm -rf /run/lptbus /etc/lptbus "$daemon_log"
# What the service kept in its state folder: a removal keeps it, a purge
# takes it.
state_file=/var/lib/lptbus/kept-by-the-test
install -o lptbus -g lptbus -m 600 /dev/null "$state_file"

echo "== remove"
files=$(dpkg -L lptbus | grep -v '^/\.$')
"${apt[@]}" remove lptbus
for f in $files; do
    [ -d "$f" ] || [ ! -e "$f" ] || fail "$f is still there after removal"
done
[ -e "$state_file" ] || fail "the removal took the state folder /var/lib/lptbus"
echo "== purge"
# dpkg, not apt: a package that kept nothing after its removal is no longer
# known to apt, and dpkg purges it all the same.
dpkg --purge lptbus
! dpkg -s lptbus >/dev/null 2>&1 || fail "dpkg still knows lptbus after the purge: $(dpkg -s lptbus | grep ^Status)"
snapshot > "$after"
left=$(comm -13 "$before" "$after" | grep -vx '/etc/\(passwd\|group\|shadow\|gshadow\)-' || true)
[ -z "$left" ] || fail "left behind after the purge: $(echo $left)"
gone=$(comm -23 "$before" "$after" || true)
[ -z "$gone" ] || fail "gone after the purge though not the package's: $(echo $gone)"
echo "$name: installed, ran, removed and purged; left behind the accounts lptbus (user and group) and gpio (group)"
