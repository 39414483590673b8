#!/usr/bin/env bash
# install_tree.sh CMAKE BUILD_DIR CONTRIB_DIR: `cmake --install` into a fresh
# prefix gives the programs in bin/, the pages in share/man/man1/, every
# contrib/ file but the unit in share/velquor-miner/, and the service unit in
# lib/systemd/system/ (where systemd looks under /usr/local), starting the
# miner from that prefix.
set -euo pipefail
cmake=$1 build=$2 contrib=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log" >&2; exit 1; }
for program in velquor-miner velquor-wallet velquor-bench velquor-testnode; do
  [ -x "$prefix/bin/$program" ] || fail "no bin/$program"
  [ -f "$prefix/share/man/man1/$program.1.gz" ] || fail "no share/man/man1/$program.1.gz"
  gzip -t "$prefix/share/man/man1/$program.1.gz" || fail "$program.1.gz is not gzip"
done
while IFS= read -r -d '' file; do
  relative=${file#"$contrib"/}
  [ -f "$prefix/share/velquor-miner/$relative" ] || fail "contrib/$relative not installed"
done < <(find "$contrib" -type f ! -path "$contrib/systemd/*" -print0)
[ ! -e "$prefix/share/velquor-miner/systemd" ] || fail "a second copy of the unit in share/velquor-miner/systemd"
unit=$prefix/lib/systemd/system/velquor-miner.service
[ -f "$unit" ] || fail "no lib/systemd/system/velquor-miner.service"
[ -f "$prefix/share/doc/velquor-miner/README.md.gz" ] || fail "no share/doc/velquor-miner/README.md.gz"
grep -q "^ExecStart=$prefix/bin/velquor-miner " "$unit" || fail "the installed unit does not start $prefix/bin/velquor-miner"
"$prefix/bin/velquor-miner" --version >/dev/null || fail "the installed miner does not run"
exit $failed
