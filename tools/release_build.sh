#!/bin/bash
# The one Release build the demo and the benchmarks share: configures
# build/release (or $TAVRIN_RELEASE_DIR; a re-run only checks it) with the
# flags the package build uses (-O2, no sanitizers, no test suites, no
# fuzz targets), then builds the targets given (default: the module
# `tavrin`). Warnings are errors when TAVRIN_WERROR=ON (tools/test.sh sets
# it; the demo a user runs leaves them warnings). Build output only when
# the build fails. Prints nothing else, so callers can use the folder's
# path: it is the last line on success.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${TAVRIN_RELEASE_DIR:-build/release}
JOBS=${TAVRIN_JOBS:-$(nproc)}
[ $# -gt 0 ] || set -- tavrin

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DTAVRIN_SANITIZE=OFF -DTAVRIN_TSAN=OFF -DTAVRIN_FUZZ=OFF -DTAVRIN_TESTS=OFF \
    -DTAVRIN_WERROR="${TAVRIN_WERROR:-OFF}" >/dev/null ||
  { echo "release_build: cmake failed in $BUILD" >&2; exit 1; }
if ! log=$(ninja -C "$BUILD" -j "$JOBS" "$@" 2>&1); then
  printf '%s\n' "$log" >&2
  echo "release_build: the build failed in $BUILD" >&2
  exit 1
fi
echo "$BUILD"
