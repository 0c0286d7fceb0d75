#!/usr/bin/env bash
# The package under a real systemd: a Debian 12 made with debootstrap,
# booted in a container (systemd-nspawn), where a test unit installs the
# package and checks what its maintainer scripts do to the running service:
# - installed, the system service is neither enabled nor started;
# - started by hand, it is ready (Type=notify); `systemctl reload` makes
#   lptbusd read its catalogue, /etc/lptbus/catalogue.toml, again;
# - an upgrade while it runs restarts it (a new main process);
# - removing the package while it runs stops it; the purge forgets the unit.
#   tests/deb/systemd_test.sh DEB WORKDIR
# As root, with debootstrap and systemd-nspawn (package systemd-container).
# WORKDIR holds the container's root (some 300 MB); removed when it passes.
set -euo pipefail
name=tests/deb/systemd_test.sh
fail() { echo "$name: $*" >&2; exit 1; }
[ $# -eq 2 ] || fail "usage: $name DEB WORKDIR"
deb=$(realpath "$1")
work=$2
[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn dpkg-deb; do
    command -v "$tool" >/dev/null || fail "$tool not found (packages debootstrap, systemd-container)"
done
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
root=$work/root
# The package's dependencies come with the system, so that the container
# needs no network.
depends=$(dpkg-deb -f "$deb" Depends | tr -d ' ' | tr ',' '\n' | sed 's/(.*//; s/|.*//' | grep -v '^\$' | paste -sd,)
echo "== a Debian 12 with systemd and $depends (debootstrap)"
debootstrap --variant=minbase --include="systemd,systemd-sysv,$depends" bookworm "$root" \
    >"$work/debootstrap.log" 2>&1 || { tail -20 "$work/debootstrap.log"; fail "debootstrap failed"; }

# The upgrade: the same package with a later version.
mkdir -p "$root/debs"
cp "$deb" "$root/debs/old.deb"
dpkg-deb -R "$deb" "$work/unpacked"
sed -i "s/^Version: .*/Version: $version+1/" "$work/unpacked/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/unpacked" "$root/debs/new.deb" >/dev/null
rm -rf "$work/unpacked"

# The test, run by systemd in the container once it has booted; it ends
# by powering the container off.
cat >"$root/debs/test.sh" <<'END'
#!/bin/bash
set -u
exec >/debs/log 2>&1
failed=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi; }
state() { systemctl is-active lptbusd.service; }
main_pid() { systemctl show -p MainPID --value lptbusd.service; }
# Waits up to 10 s for lptbusd's log in the journal to hold TEXT.
logged() {
    for _ in $(seq 100); do
        journalctl -q -u lptbusd.service --no-pager -o cat | grep -qF -- "$1" && return 0
        sleep 0.1
    done
    return 1
}
export DEBIAN_FRONTEND=noninteractive
dpkg -i /debs/old.deb
find /var/lib/systemd -name "lptbusd*"
check "installed: not enabled" '[ "$(systemctl is-enabled lptbusd.service)" = disabled ]'
check "installed: not started" '[ "$(state)" = inactive ]'
mkdir -p /etc/lptbus
cp /usr/share/doc/lptbus/examples/catalogue.toml /etc/lptbus/catalogue.toml
check "started by hand" 'timeout 30 systemctl start lptbusd.service && [ "$(state)" = active ]'
first=$(main_pid)
check "its MPD catalogue read" 'logged "MPD catalogue /etc/lptbus/catalogue.toml"'
check "reloaded: the catalogue read again" 'timeout 30 systemctl reload lptbusd.service && logged "MPD catalogue /etc/lptbus/catalogue.toml read again"'
check "the reload did not restart it" '[ "$(main_pid)" = "$first" ]'
dpkg -i /debs/new.deb
check "upgraded while running: running" '[ "$(state)" = active ]'
check "upgraded while running: restarted" '[ "$(main_pid)" != 0 ] && [ "$(main_pid)" != "$first" ]'
check "upgraded: still not enabled" '[ "$(systemctl is-enabled lptbusd.service)" = disabled ]'
second=$(main_pid)
dpkg -r lptbus
check "removed while running: stopped" '[ "$(state)" = inactive ] && ! kill -0 "$second" 2>/dev/null'
rm -rf /etc/lptbus
dpkg --purge lptbus
check "purged: the unit's state forgotten" '! find /var/lib/systemd -name "lptbusd*" | grep -q .'
journalctl -q -u lptbusd.service --no-pager -o cat
echo "$failed" >/debs/failed
systemctl poweroff
END
chmod +x "$root/debs/test.sh"
cat >"$root/etc/systemd/system/lptbus-test.service" <<'END'
[Unit]
Description=the lptbus package's test
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/debs/test.sh
[Install]
WantedBy=multi-user.target
END
ln -s /etc/systemd/system/lptbus-test.service "$root/etc/systemd/system/multi-user.target.wants/lptbus-test.service"

echo "== the package under systemd in a container: install, start, reload, upgrade, remove, purge"
# --keep-unit and --register=no: no service manager runs on this side. A
# network of the container's own: its lptbusd listens on 127.0.0.1:6600.
timeout 300 systemd-nspawn -q -D "$root" -b --register=no --keep-unit --private-network >"$work/boot.log" 2>&1 ||
    { tail -30 "$work/boot.log"; fail "the container did not boot and power off within 300 s"; }
[ -f "$root/debs/failed" ] || { tail -30 "$work/boot.log"; cat "$root/debs/log" 2>/dev/null; fail "the test in the container did not finish"; }
[ "$(cat "$root/debs/failed")" = 0 ] || { cat "$root/debs/log"; fail "the package under systemd: checks failed"; }
grep -E '^ok: ' "$root/debs/log"
rm -rf "$work"
echo "$name: passed (lptbus $version, $arch)"
