#!/usr/bin/env bash
# service_unit.sh UNIT MINER MAN_TREE: the shipped systemd unit passes
# `systemd-analyze verify` without a word (its manual page reference
# included), and the command line it starts is one the miner accepts: run as
# systemd would expand it, against an empty wallet directory, the miner gets
# past its command line and stops at the missing wallet with status 1. That
# status, and the 2 of a usage error, must be ones the unit does not restart
# on, or a wrong setting would restart-loop.
set -euo pipefail
unit=$1 miner=$(realpath "$2") man_tree=$(realpath "$3")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# The ExecStart line with its continuations joined, and the unit's settings.
exec_start=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$unit" | sed -n 's/^ExecStart=//p')
[ -n "$exec_start" ] || { echo "FAIL: no ExecStart in $unit" >&2; exit 1; }
read -r -a words <<<"$exec_start"
[ "${words[0]}" = /usr/bin/velquor-miner ] || fail "ExecStart runs ${words[0]}, not the package's /usr/bin/velquor-miner"

if command -v systemd-analyze >/dev/null; then
  # verify checks that the program exists: this build's stands in for it.
  mkdir "$tmp/unit"
  sed "s|^ExecStart=/usr/bin/velquor-miner |ExecStart=$miner |" "$unit" >"$tmp/unit/velquor-miner.service"
  out=$(MANPATH=$man_tree SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$tmp/unit/velquor-miner.service" 2>&1) ||
    fail "systemd-analyze verify failed: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
else
  echo "systemd-analyze not installed: verify skipped, the command line still checked"
fi

# systemd's expansion: ${NAME} is one argument (empty too), $NAME splits into
# words, %d is the credentials directory.
declare -A env
while IFS= read -r line; do
  line=${line#Environment=}
  line=${line#\"}; line=${line%\"}
  env[${line%%=*}]=${line#*=}
done < <(grep '^Environment=' "$unit")
mkdir -m 0700 "$tmp/credentials" "$tmp/wallets"
args=()
for word in "${words[@]:1}"; do
  word=${word//%d/$tmp/credentials}
  if [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
    args+=("${env[${BASH_REMATCH[1]}]-}")
  elif [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    read -r -a split <<<"${env[${BASH_REMATCH[1]}]-}"
    args+=("${split[@]}")
  else
    args+=("$word")
  fi
done

prevent=" $(sed -n 's/^RestartPreventExitStatus=//p' "$unit" | tr '\n' ' ') "
grep -q '^Restart=on-failure$' "$unit" || fail "the unit does not restart on failure"

# A later --wallet-dir replaces the unit's /var/lib/velquor-miner.
status=0
out=$("$miner" "${args[@]}" --wallet-dir "$tmp/wallets" 2>&1 </dev/null) || status=$?
[ "$status" = 1 ] || fail "the unit's command line: status $status, not 1 for a missing wallet: $out"
grep -q "not found at $tmp/wallets/wallet_" <<<"$out" || fail "the unit's command line did not reach the wallet: $out"
[[ $prevent == *" $status "* ]] || fail "status $status (wallet or password failure) restarts the service"

status=0
out=$("$miner" "${args[@]}" --no-such-option x 2>&1 </dev/null) || status=$?
[ "$status" = 2 ] || fail "an unknown option: status $status, not 2: $out"
[[ $prevent == *" $status "* ]] || fail "status $status (usage error) restarts the service"
exit $failed
