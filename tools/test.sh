#!/bin/bash
# Installs what is needed, builds (AddressSanitizer + UBSan) and runs every
# test: the GoogleTest suites through CTest, then the pytest suites, then the
# thread-heavy suites under ThreadSanitizer, the demo, the package and the
# fuzz targets. Every build here treats warnings as errors (TAVRIN_WERROR).
# Prints the time of each stage and the total at the end, and a checksum of
# the machine's accounts and home folders before and after the tests (they
# must not change: tests make accounts only in namespaces of their own).
# Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

STAGES=()
status=0
# stage <name> <command...>: runs the command, records its time and outcome;
# a failed stage fails the run, the later stages still run.
# Each stage's output is also kept in build/test-logs, so the end of a
# failed stage's output (the failing tests' names) is shown again with the
# stage times, where a reader of a long log looks first.
LOGS=$ROOT/build/test-logs
rm -rf "$LOGS" && mkdir -p "$LOGS"
FAILED_LOGS=()
stage() {
  local name=$1 start=$SECONDS rc log
  shift
  log=$LOGS/$(printf '%s' "$name" | tr -c 'A-Za-z0-9' '_').log
  echo "test.sh: --- $name"
  # Not a pipe into tee: a process a test left running with the pipe open
  # would keep the stage from ending.
  "$@" > >(tee "$log") 2>&1
  rc=$?
  STAGES+=("$(printf '%-22s %5d s  %s' "$name" $((SECONDS - start)) "$([ $rc = 0 ] && echo ok || echo "FAILED ($rc)")")")
  [ $rc = 0 ] || { status=1; FAILED_LOGS+=("$name:$log"); }
  return $rc
}
report() {
  local entry
  ((${#FAILED_LOGS[@]})) && sleep 1  # the last stage's tee may still be writing
  for entry in ${FAILED_LOGS[@]+"${FAILED_LOGS[@]}"}; do
    echo "test.sh: the end of the failed stage ${entry%%:*} (whole output: ${entry#*:}):"
    tail -n 40 "${entry#*:}" | sed 's/^/  | /'
  done
  echo "test.sh: stage times"
  printf '  %s\n' "${STAGES[@]}"
  printf '  %-22s %5d s\n' total "$SECONDS"
}

stage setup bash tools/setup.sh || { report; exit 1; }

# Layers and compiler cache: every include must point to a folder below its
# own (tools/layer_check.py names the file, the line and the rule); ccache,
# when installed, serves every CMake build below (ASan, demo, package).
stage "layer check" /usr/bin/python3 tools/layer_check.py || { report; exit 1; }
# One home per primitive: no hand-written case fold, byte-order helper,
# UTF-8 decoder or wipe loop outside base/ (tools/home_check.py names the
# file, the line and the home to use).
stage "home check" /usr/bin/python3 tools/home_check.py || { report; exit 1; }
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths below the checkout are hashed relative to it, and the build
  # folder's own path is left out of the hash (it only names the debug
  # information's working directory), so another clone of the same tree
  # (CI's) hits the same entries.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
fi
# The Release builds of the demo (tools/release_build.sh) and of the
# package (setup.py) read this; the CMake builds below pass it themselves.
export TAVRIN_WERROR=ON

# What the tests must leave as they found it: the account files and every
# home folder (/root and each folder under /home), listed with mode, owner,
# size and time of each entry. The caches the build tools keep in the
# caller's home on purpose (ccache's, npm's) and this checkout (when it
# lies in a home folder) are left out. Taken after the setup, which may
# install packages (and so add their system accounts).
RUN_TMP=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-run.XXXXXXXX") || exit 1
trap 'rm -rf "$RUN_TMP"' EXIT
STATE_BEFORE=$RUN_TMP/state-before STATE_AFTER=$RUN_TMP/state-after
# puttygen (a key-file oracle of the key and SSH tests) keeps its random
# seed in ~/.putty unless told where else.
export PUTTYRANDOMSEED=$RUN_TMP/putty-randomseed
machine_state() {
  local prune=() dir
  for dir in "$(ccache -k cache_dir 2>/dev/null)" "$(npm config get cache 2>/dev/null)" "$ROOT"; do
    [ -n "$dir" ] && [ -d "$dir" ] && prune+=(-path "$dir" -prune -o)
  done
  sha256sum /etc/passwd /etc/shadow /etc/group /etc/gshadow 2>&1
  find /root /home -xdev "${prune[@]}" -printf '%p %M %u %g %s %T@\n' 2>&1 | LC_ALL=C sort
}
# The compiler cache's folder exists before the first look (ccache makes it
# on its first use, a change of the home folder it lives in).
if command -v ccache >/dev/null; then mkdir -p "$(ccache -k cache_dir)"; fi
machine_state >"$STATE_BEFORE"
echo "test.sh: accounts and home folders before: $(sha256sum <"$STATE_BEFORE" | cut -c1-16)"

BUILD=${TAVRIN_BUILD_DIR:-build/asan}
JOBS=${TAVRIN_JOBS:-$(nproc)}
asan_build() {
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=ON -DTAVRIN_WERROR=ON >/dev/null &&
    ninja -C "$BUILD" -j "$JOBS"
}
stage "build (ASan)" asan_build || { report; exit 1; }

# No test is run twice: one that fails sometimes is a fault to find.
stage ctest bash -c 'cd "$1" && ctest --output-on-failure -j "$2" --timeout 300' _ "$BUILD" "$JOBS"

if compgen -G "tests/testserver/test_*.py" >/dev/null; then
  stage "pytest testserver" env PYTHONPATH="$ROOT" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/testserver
fi
# The SignalR hub fixture against the npm SignalR client.
if compgen -G "tests/json/test_*.py" >/dev/null; then
  stage "pytest json" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/json
fi
# The module is an ASan build: the interpreter is not instrumented, so the
# ASan runtime (and the C++ runtime after it) is preloaded, and only the
# interpreter's own unfreed memory is kept out of the leak report.
if compgen -G "tests/python/test_*.py" >/dev/null; then
  stage "pytest python" env LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2 \
    LSAN_OPTIONS=suppressions=$ROOT/tests/python/lsan.supp \
    TAVRIN_BUILD_DIR="$BUILD" PYTHONPATH="$ROOT" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
fi
# The suites of the libraries that run threads (pools, the read-ahead
# reader, worker threads, pipes, transports) again under ThreadSanitizer, in
# a build of their own; of the crypto, key, TLS and SSH libraries only the
# cases that share one object between threads run there (the rest is
# single-threaded work, slow under TSan and checked by the ASan run).
TSAN_BUILD=${TAVRIN_TSAN_BUILD_DIR:-build/tsan}
tsan_stage() {
  cmake -S . -B "$TSAN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TSAN=ON -DTAVRIN_WERROR=ON >/dev/null &&
  ninja -C "$TSAN_BUILD" -j "$JOBS" test_base test_access test_vio test_tds test_mssql test_crypto test_pki test_tls test_ssh test_json &&
  (cd "$TSAN_BUILD" && export TSAN_OPTIONS=halt_on_error=1 &&
    ctest --output-on-failure -j "$JOBS" --timeout 600 -E '_NOT_BUILT$' -L '^(base|access|vio|tds|mssql)$' &&
    ctest --output-on-failure -j "$JOBS" --timeout 600 -E '_NOT_BUILT$' -L '^(crypto|pki|tls|json)$' -R 'Threads' &&
    ctest --output-on-failure -j "$JOBS" --timeout 600 -E '_NOT_BUILT$' -L '^ssh$' -R 'Threads|Senders|Rekey|ReKey')
}
stage TSan tsan_stage
# The README's demo on the Release build it shares with the benchmarks
# (tools/release_build.sh, build/release), checked line by line.
stage demo env TAVRIN_JOBS="$JOBS" bash tools/demo_check.sh
# pip install into a fresh virtual environment; the Python tests against
# the installed copy; uninstall. Its build stays its own (a copy of the tree:
# see pkg_check.sh), served by the compiler cache.
stage package env TAVRIN_JOBS="$JOBS" bash tools/pkg_check.sh
# Every plain build type compiles (warnings do not stop a user's build);
# CI checks one, with clang, in a folder of its own.
stage "plain build (clang)" bash tools/build_check.sh --compiler clang --type Release
# The decoders under libFuzzer, a short fixed time per target.
stage fuzz bash tools/fuzz.sh

machine_state >"$STATE_AFTER"
echo "test.sh: accounts and home folders after:  $(sha256sum <"$STATE_AFTER" | cut -c1-16)"
if ! cmp -s "$STATE_BEFORE" "$STATE_AFTER"; then
  echo "test.sh: the tests changed the machine's accounts or home folders:" >&2
  diff "$STATE_BEFORE" "$STATE_AFTER" | head -n 50 >&2
  status=1
fi
report
exit $status
