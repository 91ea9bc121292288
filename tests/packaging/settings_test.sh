#!/usr/bin/env bash
# The README's settings table against the code: every environment variable
# that src/ reads has a row, no row names a variable nobody reads, and the
# packaged environment file shows every operator setting and nothing else.
#
# settings_test.sh <source dir>
#
# A variable counts as read by the code when src/ passes its name as a literal
# to an environment accessor (env, envBool, envInt, envDur, envCount, getenv,
# inheritedFd), or holds it as a whole string literal of one of the families
# below, which catches the names kept in constants and lists before a read
# (kCert, the secrets stripped from a backend's environment). A literal ending
# in "_" is a prefix (VELMO_ZB_ENV_): its row is written PREFIX<NAME>.
set -uo pipefail
src=$1
readme=$src/README.md
envfile=$src/packaging/velmo-serve.env.in

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

families='VELMO|SSO|AUTH|COOKIE|PLX|LISTEN|NOTIFY|SSL'
mapfile -t code < <(
  {
    grep -rhoE '\b(env[A-Za-z]*|getenv|secure_getenv|inheritedFd)\(\s*"[A-Za-z_][A-Za-z0-9_]*"' "$src/src" |
      sed -E 's/.*"([^"]+)"$/\1/'
    grep -rhoE "\"($families)_[A-Z0-9_]*\"" "$src/src" | tr -d '"'
  } | sort -u)
((${#code[@]} > 40)) || fail "found only ${#code[@]} variable names in $src/src: the patterns no longer match the code"

# Read by the libraries the gateway links, not by src/ itself: the HTTP client
# library's proxy selection for the identity server's and the webhook's requests.
library=(http_proxy https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY)

# The names in the first column of the table in the README's "## Configuration"
# section: "A, B" and "A / B" name several, "PREFIX<NAME>" a prefix.
section=$(awk '/^## /{on = ($0 == "## Configuration")} on' "$readme")
[[ -n $section ]] || fail "README.md has no section \"## Configuration\""
mapfile -t table < <(
  grep -E '^\|' <<<"$section" | grep -vE '^\|[ -]*\|' | awk -F'|' '{print $2}' |
    sed -E 's/<[^>]*>//g; s/`//g' | grep -oE '[A-Za-z_][A-Za-z0-9_]*' |
    grep -vxE 'Variable|Setting' | sort -u)
((${#table[@]} > 40)) || fail "found only ${#table[@]} names in the table of README.md's Configuration section"

in_list() {
  local want=$1; shift
  local n
  for n in "$@"; do [[ $n == "$want" ]] && return 0; done
  return 1
}

for name in "${code[@]}"; do
  in_list "$name" "${table[@]}" || fail "the code reads $name, README.md's settings table lacks it"
done
for name in "${table[@]}"; do
  in_list "$name" "${code[@]}" "${library[@]}" || fail "README.md's settings table name $name, which nothing reads"
done

# The environment file shows each name of the table, commented out, and no
# other name; but for what the service manager or the gateway itself sets, and
# the names only the libraries read.
others=(HOME PATH NOTIFY_SOCKET LISTEN_FDS LISTEN_PID LISTEN_FDNAMES
        VELMO_HANDOVER_FD VELMO_LISTEN_FD VELMO_METRICS_LISTEN_FD VELMO_LISTEN_SOCKET_FILE)
settings=()
for name in "${table[@]}"; do
  in_list "$name" "${others[@]}" "${library[@]}" || settings+=("$name")
done
mapfile -t shown < <(sed -nE 's/^#([A-Za-z][A-Za-z0-9_]*)=.*/\1/p' "$envfile" | sort -u)
for name in "${settings[@]}"; do
  if [[ $name == *_ ]]; then
    grep -qE "^#${name}[A-Z0-9_]+=" "$envfile" || fail "$envfile shows no ${name}<NAME>= line"
  else
    in_list "$name" "${shown[@]}" || fail "$envfile does not show $name"
  fi
done
for name in "${shown[@]}"; do
  in_list "$name" "${table[@]}" && continue
  prefixed=0
  for p in "${settings[@]}"; do [[ $p == *_ && $name == "$p"* ]] && prefixed=1; done
  ((prefixed)) || fail "$envfile shows $name, which README.md's settings table lacks"
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "settings ok: ${#code[@]} names read by the code, ${#settings[@]} settings in the environment file"
