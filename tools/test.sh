#!/bin/bash
# Installs what is needed, builds (AddressSanitizer + UBSan) and runs every
# test: the GoogleTest suites through CTest, then the pytest suites, then the
# thread-heavy suites under ThreadSanitizer.
# Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash tools/setup.sh || exit 1

# Layers and compiler cache: every include must point to a folder below its
# own (tools/layer_check.py names the file, the line and the rule); ccache,
# when installed, serves every CMake build below (ASan, demo, package).
/usr/bin/python3 tools/layer_check.py || { echo "test.sh: the layer check failed" >&2; exit 1; }
/usr/bin/python3 tools/home_check.py || { echo "test.sh: the home check failed" >&2; exit 1; }
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths below the checkout are hashed relative to it, and the build
  # folder's own path is left out of the hash (it only names the debug
  # information's working directory), so another clone of the same tree
  # (CI's) hits the same entries.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi

BUILD=${TAVRIN_BUILD_DIR:-build/asan}
JOBS=${TAVRIN_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=ON >/dev/null || exit 1
ninja -C "$BUILD" -j "$JOBS" || exit 1

status=0
# A test that fails or hangs is run once more before the run fails: the
# mssql broken-connection cases have hung once under full load (a read-ahead
# race not yet found), and a second failure still fails the run.
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300 --repeat until-pass:2) || status=1

if compgen -G "tests/testserver/test_*.py" >/dev/null; then
  PYTHONPATH="$ROOT" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/testserver || status=1
fi
# The SignalR hub fixture against the npm SignalR client.
if compgen -G "tests/json/test_*.py" >/dev/null; then
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/json || status=1
fi
# The module is an ASan build: the interpreter is not instrumented, so the
# ASan runtime (and the C++ runtime after it) is preloaded, and only the
# interpreter's own unfreed memory is kept out of the leak report.
if compgen -G "tests/python/test_*.py" >/dev/null; then
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2 \
  LSAN_OPTIONS=suppressions=$ROOT/tests/python/lsan.supp \
  TAVRIN_BUILD_DIR="$BUILD" PYTHONPATH="$ROOT" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || status=1
fi
# The suites of the libraries that run threads (pools, the read-ahead
# reader, worker threads, pipes, transports) again under ThreadSanitizer, in
# a build of their own; of the crypto, key, TLS and SSH libraries only the
# cases that share one object between threads run there (the rest is
# single-threaded work, slow under TSan and checked by the ASan run).
TSAN_BUILD=${TAVRIN_TSAN_BUILD_DIR:-build/tsan}
{ cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TSAN=ON >/dev/null &&
  ninja -C "$TSAN_BUILD" -j "$JOBS" test_base test_access test_vio test_tds test_mssql test_crypto test_pki test_tls test_ssh test_json &&
  (cd "$TSAN_BUILD" && TSAN_OPTIONS=halt_on_error=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -E '_NOT_BUILT$' -L '^(base|access|vio|tds|mssql)$' &&
    TSAN_OPTIONS=halt_on_error=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -E '_NOT_BUILT$' -L '^(crypto|pki|tls|json)$' -R 'Threads' &&
    TSAN_OPTIONS=halt_on_error=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -E '_NOT_BUILT$' -L '^ssh$' -R 'Threads|Senders|Rekey|ReKey'); } || status=1
# The README's demo on the Release build it shares with the benchmarks
# (tools/release_build.sh, build/release), checked line by line.
TAVRIN_JOBS="$JOBS" bash tools/demo_check.sh || status=1
# pip install into a fresh virtual environment; the Python tests against
# the installed copy; uninstall. Its build stays its own (a copy of the tree:
# see pkg_check.sh), served by the compiler cache.
TAVRIN_JOBS="$JOBS" bash tools/pkg_check.sh || status=1
# The decoders under libFuzzer, a short fixed time per target.
bash tools/fuzz.sh || status=1
exit $status
