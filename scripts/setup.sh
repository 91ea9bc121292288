#!/usr/bin/env bash
# Installs the Debian packages that building and the rest need, then the
# browser tests' node packages at the versions of their committed lockfile.
#   scripts/setup.sh          everything: build, run, test, fuzz, package
#   scripts/setup.sh --run    only what building and running the gateway and the
#                             stand-in backend need (scripts/run.sh)
#   scripts/setup.sh --bench  everything, and the tools of bench/
# Idempotent: it only calls apt or npm when something is missing or out of date.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-all}

# Building velmo-serve, velmo-box and zb, and what they need at run time.
PKGS=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev  # the headers: Asio, Beast, URL and JSON are compiled into the project
  libssl-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev
  libtcmalloc-minimal4
  prometheus-cpp-dev  # the /metrics page (core library only)
  libsystemd-dev  # socket activation and readiness notification (sd-daemon)
  libhiredis-dev  # the redis session store's client
  lsof  # the take-over probe: who listens on a backend's port
)
if [[ $mode != --run ]]; then
  PKGS+=(
    libgtest-dev libgmock-dev googletest
    curl procps nginx
    redis-server  # the redis session store's tests
    openssl  # the command: certificates of the HTTPS browser test and benchmark
    dpkg-dev systemd  # the package and its test: dpkg-shlibdeps; systemd-analyze, -sysusers, -tmpfiles
    chromium
  )
  # Node.js and npm: whichever the machine has will do (a Node.js from elsewhere
  # brings its own npm and conflicts with Debian's npm package); Debian's when missing.
  command -v node >/dev/null || PKGS+=(nodejs)
  command -v npm >/dev/null || PKGS+=(npm)
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the sanitizer
  # runtimes, and llvm-symbolizer for readable reports.
  PKGS+=(clang libclang-rt-14-dev llvm-14)
fi
# Tools for bench/ only; installed on demand by bench/run.sh.
if [[ $mode == --bench ]]; then
  PKGS+=(haproxy wrk python3 heaptrack strace valgrind)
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

[[ $mode == --run ]] && exit 0
# The node packages of the browser tests, exactly as the lockfile pins them, and
# only when they are missing or older than the lockfile. The tests drive Debian's
# chromium: no browser is ever downloaded.
node_dir=tests/browser
if [[ ! -f $node_dir/node_modules/.package-lock.json || $node_dir/package-lock.json -nt $node_dir/node_modules/.package-lock.json ]]; then
  echo "setup: installing the node packages of $node_dir" >&2
  (cd "$node_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
