#!/usr/bin/env bash
# service_unit.sh UNIT MINER MAN_TREE: the shipped systemd unit passes
# `systemd-analyze verify` without a word (its manual page reference
# included), and the command line it starts is one the miner accepts: run as
# systemd would expand it, against an empty wallet directory, the miner gets
# past its command line and stops at the missing wallet with status 1. That
# status, and the 2 of a usage error, must be ones the unit does not restart
# on, or a wrong setting would restart-loop. Then the same with the README's
# drop-ins in place (an encrypted password, threads, the API with its token):
# each sets its own variable, so all of them reach the command line, as
# systemd itself reports the unit's environment.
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

# verify checks that the program exists: this build's stands in for it.
mkdir "$tmp/unit"
sed "s|^ExecStart=/usr/bin/velquor-miner |ExecStart=$miner |" "$unit" >"$tmp/unit/velquor-miner.service"
have_analyze=0
command -v systemd-analyze >/dev/null && have_analyze=1
verify() {  # verify [DEBUG_DUMP_FILE]
  local out
  out=$(SYSTEMD_UNIT_PATH=$tmp/unit: MANPATH=$man_tree SYSTEMD_LOG_COLOR=0 \
        systemd-analyze verify "$tmp/unit/velquor-miner.service" 2>&1) || fail "systemd-analyze verify failed: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  if [ -n "${1:-}" ]; then
    SYSTEMD_UNIT_PATH=$tmp/unit: MANPATH=$man_tree SYSTEMD_LOG_COLOR=0 SYSTEMD_LOG_LEVEL=debug \
      systemd-analyze verify "$tmp/unit/velquor-miner.service" >"$1" 2>&1 || true
  fi
}
if [ $have_analyze = 1 ]; then
  verify
else
  echo "systemd-analyze not installed: verify skipped, the command line still checked"
fi

# systemd's expansion: ${NAME} is one argument (empty too), $NAME splits into
# words, %d is the credentials directory. Environment= lines of the unit, then
# of its drop-ins in file name order; a later one replaces an earlier one.
credentials=/run/credentials/velquor-miner.service
declare -A env
read_environment() {
  local file line
  env=()
  for file in "$tmp/unit/velquor-miner.service" "$tmp"/unit/velquor-miner.service.d/*.conf; do
    [ -f "$file" ] || continue
    while IFS= read -r line; do
      line=${line#Environment=}
      line=${line#\"}; line=${line%\"}
      line=${line//%d/$credentials}
      env[${line%%=*}]=${line#*=}
    done < <(grep '^Environment=' "$file")
  done
}
mkdir -m 0700 "$tmp/credentials" "$tmp/wallets"
args=()
expand_command() {
  local word split
  args=()
  for word in "${words[@]:1}"; do
    word=${word//%d/$credentials}
    if [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      args+=("${env[${BASH_REMATCH[1]}]-}")
    elif [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      read -r -a split <<<"${env[${BASH_REMATCH[1]}]-}"
      args+=("${split[@]}")
    else
      args+=("$word")
    fi
  done
  args=("${args[@]//$credentials/$tmp/credentials}")
}
read_environment
expand_command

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

# The README's drop-ins, each adding one thing. The password one clears the
# unit's LoadCredential= first, so it is named to come before the API's.
mkdir "$tmp/unit/velquor-miner.service.d"
cat >"$tmp/unit/velquor-miner.service.d/10-password.conf" <<'CONF'
[Service]
LoadCredential=
LoadCredentialEncrypted=wallet-password:/etc/velquor-miner/wallet-password.cred
CONF
cat >"$tmp/unit/velquor-miner.service.d/20-threads.conf" <<'CONF'
[Service]
Environment="VELQUOR_MINER_THREADS=--threads 3"
CONF
cat >"$tmp/unit/velquor-miner.service.d/30-api.conf" <<'CONF'
[Service]
LoadCredential=api-token:/etc/velquor-miner/api-token
Environment="VELQUOR_MINER_API=--api 127.0.0.1:4048 --api-token-file %d/api-token"
CONF
read_environment
if [ $have_analyze = 1 ]; then
  verify "$tmp/dump"
  # systemd's own view of the environment, against the one read here.
  for name in VELQUOR_WALLET VELQUOR_NODES VELQUOR_MINER_THREADS VELQUOR_MINER_API VELQUOR_MINER_OPTIONS; do
    theirs=$(sed -n "s/^[[:space:]]*Environment: $name=//p" "$tmp/dump" | tail -n 1)
    [ "$theirs" = "${env[$name]-}" ] || fail "systemd has $name=\"$theirs\", the test read \"${env[$name]-}\""
  done
fi
expand_command
command_line=" ${args[*]} "
[[ $command_line == *" --threads 3 "* ]] || fail "the threads drop-in did not reach the command line: $command_line"
[[ $command_line == *" --api 127.0.0.1:4048 --api-token-file $tmp/credentials/api-token "* ]] ||
  fail "the API drop-in did not reach the command line: $command_line"
install -m 0600 /dev/null "$tmp/credentials/api-token"
echo "0123456789abcdef0123456789abcdef" >"$tmp/credentials/api-token"
status=0
out=$("$miner" "${args[@]}" --wallet-dir "$tmp/wallets" 2>&1 </dev/null) || status=$?
[ "$status" = 1 ] || fail "with the drop-ins: status $status, not 1 for a missing wallet: $out"
grep -q "not found at $tmp/wallets/wallet_" <<<"$out" || fail "with the drop-ins the miner did not reach the wallet: $out"
exit $failed
