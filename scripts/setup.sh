#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and benchmarking need.
# Idempotent: it only calls apt when something is missing.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-all-dev libssl-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  libtcmalloc-minimal4
  lsof curl procps nginx
)
# Tools for bench/ only; installed on demand by bench/run.sh.
if [[ "${1:-}" == "--bench" ]]; then
  PKGS+=(haproxy wrk python3)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
