#!/usr/bin/env bash
# Builds the Debian package of velmo-serve into dist/: a Release build of the
# gateway alone in build-package/, then CPack (see the packaging block of
# CMakeLists.txt and packaging/). Version: VELMO_PACKAGE_VERSION (default 0.1.0).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
version_arg=()
if [[ -n "${VELMO_PACKAGE_VERSION:-}" ]]; then version_arg=("-DVELMO_PACKAGE_VERSION=$VELMO_PACKAGE_VERSION"); fi
# -O2, as the suite builds and tests it (and the compiler cache then shares its objects).
cmake -S . -B build-package -G Ninja -DVELMO_WERROR=ON -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
      "${version_arg[@]}" >/dev/null
cmake --build build-package -j "$(nproc)" --target velmo-serve
mkdir -p dist
cpack --config build-package/CPackConfig.cmake -B dist
rm -rf dist/_CPack_Packages
ls -l dist/*.deb
