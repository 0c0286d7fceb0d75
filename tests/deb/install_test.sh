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
for page in busmon bustime busdecode buschangers; do
    man -w "$page" >/dev/null || fail "no manual page for $page"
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
