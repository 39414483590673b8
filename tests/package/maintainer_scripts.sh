#!/usr/bin/env bash
# maintainer_scripts.sh UNIT DEBIAN_DIR: the package's postinst, prerm and
# postrm, run as dpkg runs them but against a scratch root (DPKG_ROOT), with
# the real deb-systemd-helper and `systemctl --root` standing in for the
# administrator. Installing never enables the unit; an administrator's enable
# survives an upgrade; removing masks the enabled unit (whose file is gone),
# installing again unmasks it, and purging leaves no link and no state behind.
set -euo pipefail
unit=$1 debian=$2
for tool in deb-systemd-helper systemctl; do
  command -v $tool >/dev/null || { echo "$tool not installed: maintainer scripts not run"; exit 77; }
done
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

export DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=velquor-miner
run() { DPKG_MAINTSCRIPT_NAME=$1 sh "$debian/$1" "${@:2}" || fail "$* exited $?"; }
links() { (cd "$root" && find etc var \( -type l -o -type f \) -printf '%p -> %l\n' 2>/dev/null | sort) || true; }
wants=etc/systemd/system/multi-user.target.wants/velquor-miner.service
mask=etc/systemd/system/velquor-miner.service
unpack() { mkdir -p "$root/lib/systemd/system" && cp "$unit" "$root/lib/systemd/system/velquor-miner.service"; }

mkdir -p "$root/etc/systemd/system"
unpack
run postinst configure
[ ! -e "$root/$wants" ] || fail "installing enabled the unit: $(links)"
[ ! -e "$root/$mask" ] || fail "installing masked the unit: $(links)"

systemctl --root="$root" enable velquor-miner.service >/dev/null 2>&1 || fail "systemctl --root enable failed"
[ -L "$root/$wants" ] || fail "systemctl enable made no link: $(links)"
unpack
run postinst configure 1.0
[ -L "$root/$wants" ] || fail "an upgrade dropped the administrator's enable: $(links)"

run prerm remove
rm "$root/lib/systemd/system/velquor-miner.service"
run postrm remove
[ "$(readlink "$root/$mask" || true)" = /dev/null ] || fail "remove left the enabled unit unmasked: $(links)"

unpack
run postinst configure 1.0
[ ! -e "$root/$mask" ] || fail "installing again left the mask: $(links)"
[ -L "$root/$wants" ] || fail "installing again lost the enable: $(links)"

run prerm remove
rm "$root/lib/systemd/system/velquor-miner.service"
run postrm remove
run postrm purge
left=$(links)
[ -z "$left" ] || fail "purge left: $left"
exit $failed
