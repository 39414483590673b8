#!/usr/bin/env bash
# packaging/windows/third-party-notices.sh PREFIX OPENSSL_VERSION CURL_VERSION:
# writes THIRD-PARTY-NOTICES.txt for the Windows zip to standard output:
# every library that the programs link statically, with its licence text.
# PREFIX is the cross-built dependencies' folder (scripts/cross-windows keeps
# OpenSSL's and curl's licence files there); the others come from the Debian
# packages the build used.
set -euo pipefail
prefix=$1 openssl_version=$2 curl_version=$3

section() {
  printf '\n\n%s\n%s\n%s\n\n' "================================================================================" \
    "$1" "================================================================================"
}
need() { [ -s "$1" ] || { echo "third-party-notices: missing $1" >&2; exit 1; }; cat "$1"; }

cat <<TEXT
Third-party software in velquor-miner for Windows
==================================================

The programs (velquor-miner.exe, velquor-wallet.exe, velquor-bench.exe) and
velquor.dll contain the following software, linked in statically. Each is
listed with its licence text.

  OpenSSL $openssl_version ........... Apache License 2.0
  curl (libcurl) $curl_version ... curl licence (MIT/X style)
  JSON for Modern C++ (nlohmann-json) $(dpkg-query -W -f='${Version}' nlohmann-json3-dev) ... MIT
  Mozilla CA certificates (the built-in trusted roots) ... MPL 2.0
  MinGW-w64 runtime and winpthreads $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev) ... ZPL 2.1, MIT and others
  GCC runtime (libgcc, libstdc++, libssp) $(dpkg-query -W -f='${Version}' gcc-mingw-w64-x86-64-posix-runtime) ... GPL 3 with the
      GCC Runtime Library Exception 3.1
TEXT

section "OpenSSL $openssl_version -- https://www.openssl.org/"
need "$prefix/share/licenses/openssl.txt"

section "curl (libcurl) $curl_version -- https://curl.se/"
need "$prefix/share/licenses/curl.txt"

section "JSON for Modern C++ (nlohmann-json) -- https://github.com/nlohmann/json"
need /usr/share/doc/nlohmann-json3-dev/copyright

section "Mozilla CA certificates, as Debian's ca-certificates package ships them"
cat <<'TEXT'
The root certificates the programs trust are built into velquor-miner.exe.
They come from the Mozilla CA Certificate Program, under the Mozilla Public
License 2.0:

TEXT
need /usr/share/common-licenses/MPL-2.0

section "MinGW-w64 runtime and winpthreads -- https://www.mingw-w64.org/"
need /usr/share/doc/mingw-w64-x86-64-dev/copyright

section "GCC runtime libraries (libgcc, libstdc++, libssp) -- https://gcc.gnu.org/"
cat <<'TEXT'
These libraries are under the GNU General Public License 3 with the GCC
Runtime Library Exception 3.1, which allows programs compiled with GCC to be
distributed under terms of their own choice. The exception's text follows,
then the GPL's.

TEXT
sed -n '/^GCC RUNTIME LIBRARY EXCEPTION$/,/requirements of the license of GCC\.$/p' \
  /usr/share/doc/gcc-mingw-w64-base/copyright | grep . >/dev/null ||
  { echo "third-party-notices: no runtime exception text" >&2; exit 1; }
sed -n '/^GCC RUNTIME LIBRARY EXCEPTION$/,/requirements of the license of GCC\.$/p' /usr/share/doc/gcc-mingw-w64-base/copyright
printf '\n'
need /usr/share/common-licenses/GPL-3
