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

echo "== lptbusd and lptbusctl as the system unit runs them"
# No service manager runs here: the unit's user, groups and runtime
# directory are set up by hand, as systemd would.
system=/usr/lib/systemd/system/lptbusd.service
user=/usr/lib/systemd/user/lptbusd.service
for unit in "$system" "$user"; do [ -f "$unit" ] || fail "no unit $unit"; done
grep -qx 'User=lptbus' "$system" && grep -qx 'SupplementaryGroups=lp gpio' "$system" &&
    grep -qx 'RuntimeDirectory=lptbus' "$system" || fail "$system does not run as lptbus with lp and gpio in /run/lptbus"
systemd-analyze verify "$system" || fail "systemd-analyze verify $system failed"
XDG_RUNTIME_DIR=$(mktemp -d) systemd-analyze --user verify "$user" || fail "systemd-analyze --user verify $user failed"
! systemctl is-enabled --quiet lptbusd.service 2>/dev/null || fail "lptbusd.service is enabled by the package"
install -d -o lptbus -g lptbus -m 0750 /run/lptbus
sock=/run/lptbus/lptbusd.sock
daemon_log=$(mktemp)
env -u LPTBUS_PORT -u LPTBUS_SIM_SCRIPT -u LPTBUS_SIM_PLAYERS -u LPTBUS_TRACE -u LPTBUS_SOCKET \
    setpriv --reuid=lptbus --regid=lptbus --groups=lp,gpio --inh-caps=-all \
    /usr/bin/lptbusd --socket="$sock" 2>"$daemon_log" &
daemon=$!
stop_daemon() { kill -TERM "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true; rm -rf /run/lptbus "$daemon_log"; }
for _ in $(seq 100); do [ -S "$sock" ] && break; kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
[ -S "$sock" ] || { cat "$daemon_log" >&2; stop_daemon; fail "lptbusd made no socket $sock"; }
[ "$(stat -c '%a %U %G' "$sock")" = "660 lptbus lptbus" ] ||
    { stop_daemon; fail "$sock is $(stat -c '%a %U %G' "$sock"), not 660 lptbus lptbus"; }
# A member of group lptbus reaches the daemon through the system socket,
# the one lptbusctl tries when its user has none; a user outside the group
# does not.
ctl() { env -u LPTBUS_SOCKET XDG_RUNTIME_DIR=/nonexistent setpriv --reuid=nobody --regid=nogroup "$@"; }
out=$(ctl --groups=lptbus /usr/bin/lptbusctl -p 1 send play 2>&1) ||
    { cat "$daemon_log" >&2; stop_daemon; fail "lptbusctl -p 1 send play failed: $out"; }
echo "lptbusctl -p 1 send play: $out"
grep -qx 'player 1: playing disc 1 trk 1 len 04:12' <<<"$out" || { stop_daemon; fail "lptbusctl send play printed: $out"; }
out=$(ctl --groups=lptbus /usr/bin/lptbusctl status 2>&1) || { stop_daemon; fail "lptbusctl status failed: $out"; }
grep -q '^player 1: playing disc 1 track 1 ' <<<"$out" || { stop_daemon; fail "lptbusctl status printed: $out"; }
if out=$(ctl --clear-groups /usr/bin/lptbusctl status 2>&1); then
    stop_daemon; fail "a user outside group lptbus reached the daemon: $out"
fi
kill -TERM "$daemon"
wait "$daemon" || { cat "$daemon_log" >&2; rm -rf /run/lptbus; fail "lptbusd did not end cleanly on SIGTERM"; }
[ ! -e "$sock" ] || { rm -rf /run/lptbus; fail "lptbusd left its socket behind"; }
rm -rf /run/lptbus "$daemon_log"

echo "== remove"
files=$(dpkg -L lptbus | grep -v '^/\.$')
"${apt[@]}" remove lptbus
for f in $files; do
    [ -d "$f" ] || [ ! -e "$f" ] || fail "$f is still there after removal"
done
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
