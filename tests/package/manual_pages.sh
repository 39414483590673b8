#!/usr/bin/env bash
# manual_pages.sh MAN_DIR PROGRAM...: every program's page formats without a
# single warning (groff with all warnings on, and man's own check where man is
# installed), and names every option the program's --help lists, so that a new
# option cannot ship undocumented.
set -euo pipefail
man_dir=$1; shift
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

command -v groff >/dev/null || { echo "groff not installed (scripts/deps installs it)" >&2; exit 1; }

for program in "$@"; do
  name=$(basename "$program")
  page=$man_dir/$name.1
  [ -f "$page" ] || { fail "$name: no manual page $page"; continue; }

  warnings=$(groff -ww -z -man "$page" 2>&1) || fail "$name: groff failed"
  [ -z "$warnings" ] || fail "$name: groff -ww -z -man: $warnings"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name: man -l failed"
    [ -z "$warnings" ] || fail "$name: man --warnings -l: $warnings"
  fi

  # The page's own header names the program.
  grep -q "^\.TH ${name^^} 1 " "$page" || fail "$name: .TH does not name ${name^^}(1)"

  # Options as the program's help text has them; in the page each hyphen is
  # written \- (a hyphen-minus in the output, not a typographic hyphen).
  help=$("$program" --help 2>&1) || fail "$name: --help failed"
  options=$(grep -oE -- '(^|[^A-Za-z0-9_-])--?[a-z][a-z0-9-]*' <<<"$help" | grep -oE -- '--?[a-z][a-z0-9-]*' | sort -u)
  [ -n "$options" ] || fail "$name: no options found in its --help"
  for option in $options; do
    escaped=${option//-/\\-}
    grep -qF -- "$escaped" "$page" || fail "$name: option $option from --help is not in the manual page"
  done
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES; do
    grep -qE "^\.SH \"?$section\"?$" "$page" || fail "$name: no $section section"
  done
done
exit $failed
