#!/usr/bin/env bash
# Builds the Debian package of velmo-serve into dist/: a Release build of the
# gateway in build-package/ (scripts/pgo-build.sh), then CPack (see the packaging block of
# CMakeLists.txt and packaging/). Version: VELMO_PACKAGE_VERSION (default 0.1.0).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
version_arg=()
if [[ -n "${VELMO_PACKAGE_VERSION:-}" ]]; then version_arg=("-DVELMO_PACKAGE_VERSION=$VELMO_PACKAGE_VERSION"); fi
# Release (-O3) with profile-guided optimisation: ~12 % fewer instructions per
# proxied request than without (bench/README.md), for two builds and a training run.
scripts/pgo-build.sh build-package -DVELMO_WERROR=ON "${version_arg[@]}"
mkdir -p dist
cpack --config build-package/CPackConfig.cmake -B dist
rm -rf dist/_CPack_Packages
ls -l dist/*.deb
