#!/usr/bin/env bash
# debian_package.sh CPACK_CONFIG CPACK README: packs the build tree as a .deb, checks
# it with lintian (no errors; warnings are printed), unpacks it into a
# temporary root and runs the programs from there: they must start with
# nothing but the package's declared dependencies, from the package's paths.
set -euo pipefail
config=$1 cpack=$2 readme=$3
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null || { echo "$tool not installed: no Debian package to test"; exit 77; }
done
command -v lintian >/dev/null || { echo "lintian not installed (scripts/deps installs it)" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

"$cpack" -G DEB --config "$config" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; exit 1; }
debs=("$tmp"/out/velquor-miner_*.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: cpack made no velquor-miner_*.deb" >&2; cat "$tmp/cpack.log" >&2; exit 1; }
deb=${debs[0]}
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# Dependencies come from the libraries the programs link.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libssl3 libcurl4; do
  [[ $depends == *"$library "* ]] || fail "Depends lacks $library: $depends"
done

# lintian: its errors fail the test, the rest is shown; a hardening-no-* tag
# (a program built without the stack protector, fortified calls, PIE or
# BIND_NOW) fails it too. Run as root it says
# so on standard error; that is not a finding.
status=0
lintian --fail-on error --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges is not recommended!$' "$tmp/lintian.log" || true
[ "$status" = 0 ] || fail "lintian reports errors (status $status)"
! grep -q 'hardening-no-' "$tmp/lintian.log" || fail "lintian: $(grep 'hardening-no-' "$tmp/lintian.log")"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
for path in usr/bin/velquor-miner usr/bin/velquor-wallet usr/bin/velquor-bench usr/bin/velquor-testnode \
            usr/share/man/man1/velquor-miner.1.gz usr/share/man/man1/velquor-wallet.1.gz \
            usr/share/man/man1/velquor-bench.1.gz usr/share/man/man1/velquor-testnode.1.gz \
            lib/systemd/system/velquor-miner.service usr/share/doc/velquor-miner/README.md.gz \
            usr/share/doc/velquor-miner/copyright usr/share/doc/velquor-miner/changelog.gz; do
  [ -f "$root/$path" ] || fail "the package has no /$path"
done
# The unit is where systemd finds a package's units (and only there), and
# starts the program where the package puts it.
grep -q '^ExecStart=/usr/bin/velquor-miner ' "$root/lib/systemd/system/velquor-miner.service" ||
  fail "the packaged unit does not start /usr/bin/velquor-miner"
units=$(dpkg-deb -c "$deb" | grep -c 'velquor-miner\.service$' || true)
[ "$units" = 1 ] || fail "the package holds $units copies of the unit: $(dpkg-deb -c "$deb" | grep '\.service$')"
# The README is the one of this tree.
zcmp -s "$root/usr/share/doc/velquor-miner/README.md.gz" "$readme" ||
  fail "/usr/share/doc/velquor-miner/README.md.gz is not this tree's README.md"
# The maintainer scripts that keep the unit disabled until it is set up, and
# clean up after a remove and a purge (tests/package/maintainer_scripts.sh
# runs them).
control=$(dpkg-deb -I "$deb")
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script +#!/bin/sh" <<<"$control" ||
    fail "the package has no executable $script"
done

version=$("$root/usr/bin/velquor-miner" --version 2>&1) || fail "velquor-miner --version failed: $version"
[ "$version" = "Velquor Miner Version $(dpkg-deb -f "$deb" Version)" ] ||
  fail "velquor-miner --version says \"$version\", the package is $(dpkg-deb -f "$deb" Version)"
bench=$("$root/usr/bin/velquor-bench" --threads 1 --seconds 1 2>&1) || fail "velquor-bench failed: $bench"
grep -q '^check: 256 nonces, batch and single agree' <<<"$bench" || fail "velquor-bench did not check: $bench"
grep -qE '^total: [0-9.]+ hashes/s' <<<"$bench" || fail "velquor-bench gave no rate: $bench"
echo "$bench" | tail -n 1
exit $failed
