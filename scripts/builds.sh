# Sourced by scripts/test.sh and scripts/fuzz.sh: the compiler cache settings
# and the one sanitizer build that both use.

# Compiler cache hits across checkouts in other folders (CI clones anew).
# Precompiled headers need the sloppiness settings, or ccache caches nothing.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

# clang with AddressSanitizer and UndefinedBehaviorSanitizer, and libFuzzer's
# coverage hooks: the test suite's sanitizer run and the fuzz targets come
# from the same objects, so the libraries are compiled once for both.
SANITIZE_BUILD=build-sanitize
configure_sanitize_build() {
  CC=clang CXX=clang++ cmake -S . -B "$SANITIZE_BUILD" -G Ninja -DVELMO_WERROR=ON -DVELMO_SANITIZE=ON -DVELMO_FUZZ=ON -DVELMO_TESTS=ON \
    -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" >/dev/null
}
