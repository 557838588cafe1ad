#!/bin/bash
# Installs what is needed, builds (AddressSanitizer + UBSan) and runs every
# test: the GoogleTest suites through CTest, then the pytest suites.
# Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash tools/setup.sh || exit 1

BUILD=${TAVRIN_BUILD_DIR:-build/asan}
JOBS=${TAVRIN_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_SANITIZE=ON >/dev/null || exit 1
ninja -C "$BUILD" -j "$JOBS" || exit 1

status=0
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 300) || status=1

PYTEST_DIRS=()
for d in tests/testserver tests/python; do
  compgen -G "$d/test_*.py" >/dev/null && PYTEST_DIRS+=("$d")
done
if ((${#PYTEST_DIRS[@]})); then
  PYTHONPATH="$ROOT" /usr/bin/python3 -m pytest -q -p no:cacheprovider "${PYTEST_DIRS[@]}" || status=1
fi
exit $status
