#!/usr/bin/env bash
# tests/windows/check_package.sh ZIP VERSION ROOT PREFIX: checks the Windows
# zip as a user gets it. Its name carries VERSION; it unpacks into one folder
# of the same name holding the programs, the DLL, LICENSE.txt (the project's
# LICENSE), THIRD-PARTY-NOTICES.txt naming every linked library with its
# licence, the readme, and SHA256SUMS that covers every other file and
# verifies; and the programs pass tests/windows/check_release_files.cmake
# (no build-machine path, version resource, manifest). ROOT is the source
# tree, PREFIX the cross-built dependencies (both paths must not appear).
set -euo pipefail
zip=$1 version=$2 root=$3 prefix=$4
fail() { echo "check_package: $*" >&2; exit 1; }

name=velquor-miner-$version-windows-x64
[ "$(basename "$zip")" = "$name.zip" ] || fail "$zip is not named $name.zip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
[ "$(ls "$work")" = "$name" ] || fail "the zip does not hold the one folder $name: $(ls "$work" | tr '\n' ' ')"
dir=$work/$name

expected="LICENSE.txt README-windows.txt SHA256SUMS THIRD-PARTY-NOTICES.txt velquor-bench.exe velquor-miner.exe velquor-wallet.exe velquor.dll"
[ "$(ls "$dir" | sort | tr '\n' ' ' | sed 's/ $//')" = "$expected" ] ||
  fail "unexpected contents: $(ls "$dir" | tr '\n' ' ')"

# The checksums: every file but SHA256SUMS itself, each once, all verifying.
(cd "$dir" && sha256sum --quiet --strict -c SHA256SUMS) || fail "SHA256SUMS does not verify"
listed=$(sed 's/^[0-9a-f]\{64\}  //' "$dir/SHA256SUMS" | sort | tr '\n' ' ' | sed 's/ $//')
[ "$listed" = "$(ls "$dir" | grep -vx SHA256SUMS | sort | tr '\n' ' ' | sed 's/ $//')" ] ||
  fail "SHA256SUMS lists $listed"

# The licence is the project's, with Windows line ends.
diff <(tr -d '\r' <"$dir/LICENSE.txt") "$root/LICENSE" >/dev/null || fail "LICENSE.txt is not the project's LICENSE"
grep -q $'\r$' "$dir/LICENSE.txt" || fail "LICENSE.txt has Unix line ends"

# Every library linked in, each with its licence text (a sentence of it).
notices=$(tr -d '\r' <"$dir/THIRD-PARTY-NOTICES.txt")
check_notice() {
  grep -qF -- "$1" <<<"$notices" || fail "THIRD-PARTY-NOTICES.txt has no \"$1\""
}
check_notice "OpenSSL"
check_notice "Apache License"
check_notice "curl (libcurl)"
check_notice "Permission to use, copy, modify, and distribute this software for any purpose"
check_notice "JSON for Modern C++"
check_notice "License: Expat"
check_notice "Mozilla Public License Version 2.0"
check_notice "MinGW-w64 runtime and winpthreads"
check_notice "License: ZPL-2.1"
check_notice "GCC RUNTIME LIBRARY EXCEPTION"
check_notice "GNU GENERAL PUBLIC LICENSE"

files=()
for f in velquor-miner.exe velquor-wallet.exe velquor-bench.exe velquor.dll; do files+=("$dir/$f"); done
cmake "-DFILES=$(IFS=';'; echo "${files[*]}")" "-DVERSION=$version" -DWINDRES=x86_64-w64-mingw32-windres \
  "-DBUILD_PATHS=$root;$root/build/windows;$prefix" "-DSCRATCH=$work/scratch" \
  -P "$root/tests/windows/check_release_files.cmake" >/dev/null || fail "the programs in the zip fail the release check"
echo "check_package: $name.zip: licence, notices, checksums, version resources and manifests in place"
