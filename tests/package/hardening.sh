#!/usr/bin/env bash
# hardening.sh PROGRAM...: each program is built hardened, as readelf sees it:
# a position-independent executable (ELF type DYN with the PIE flag), bound at
# start (BIND_NOW) with its relocations then read-only (a GNU_RELRO segment),
# with stack canaries (it calls __stack_chk_fail) and fortified libc calls (at
# least one __*_chk). A program that lacks one of these names what it lacks.
set -euo pipefail
command -v readelf >/dev/null || { echo "readelf not installed (binutils)"; exit 77; }
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

for program in "$@"; do
  name=$(basename "$program")
  failed_before=$failed
  header=$(readelf -hW "$program") || { fail "$name: not an ELF file"; continue; }
  dynamic=$(readelf -dW "$program")
  segments=$(readelf -lW "$program")
  symbols=$(readelf --dyn-syms -W "$program")

  grep -qE '^ +Type: +DYN ' <<<"$header" || fail "$name: not position-independent (ELF type is not DYN)"
  grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "$name: no PIE flag in its dynamic section"
  grep -qE '\(FLAGS\).*\bBIND_NOW\b|\(BIND_NOW\)|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
    fail "$name: not bound at start (no BIND_NOW)"
  grep -qE '^ +GNU_RELRO ' <<<"$segments" || fail "$name: no GNU_RELRO segment"
  grep -qE ' UND +__stack_chk_fail(@|$)' <<<"$symbols" || fail "$name: no stack protector (__stack_chk_fail)"
  fortified=$(grep -oE ' UND +__[a-z0-9_]+_chk(@|$)' <<<"$symbols" | grep -oE '__[a-z0-9_]+_chk' |
                grep -vx __stack_chk | sort -u | tr '\n' ' ' || true)
  [ -n "$fortified" ] || fail "$name: no fortified libc call (__*_chk)"
  [ "$failed" != "$failed_before" ] || echo "$name: PIE, BIND_NOW, GNU_RELRO, __stack_chk_fail, ${fortified% }"
done
exit $failed
