#!/bin/bash
# Installs tavrin as a Python package and tests the installed copy:
#   1. copies the source tree (without build output, git data or node modules)
#      into a fresh temporary directory;
#   2. makes a virtual environment of /usr/bin/python3 with the system's site
#      packages (setuptools, wheel and pytest come from Debian);
#   3. runs the README's install command there, offline:
#      pip install --no-build-isolation --no-index .
#   4. from a directory outside the tree: imports the module, checks its
#      version, location, stub and metadata, and runs tests/python against it
#      (TAVRIN_INSTALLED=1 makes conftest.py import the installed module);
#   5. uninstalls it and checks that nothing of it is left.
# Exits non-zero on any failure. TAVRIN_JOBS sets the build's parallelism
# (default: nproc); the build treats warnings as errors (TAVRIN_WERROR=ON
# unless set otherwise) and shows its progress. Everything is done inside
# one temporary directory, which is removed at the end.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=/usr/bin/python3
EXPECTED_VERSION=1.3.0

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-pkg.XXXXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
SRC=$WORK/src
VENV=$WORK/venv
OUTSIDE=$WORK/outside
mkdir -p "$SRC" "$OUTSIDE"

fail() { echo "pkg_check: $*" >&2; exit 1; }

# Nothing from the caller's environment may point the interpreter or pip at
# the tree, an ASan build or a package index.
unset PYTHONPATH PYTHONHOME LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS TAVRIN_BUILD_DIR PIP_INDEX_URL PIP_EXTRA_INDEX_URL
export PIP_CONFIG_FILE=/dev/null PIP_NO_INPUT=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONNOUSERSITE=1
export TAVRIN_JOBS=${TAVRIN_JOBS:-$(nproc)}
# The project's own build: warnings are errors (setup.py passes it to CMake).
export TAVRIN_WERROR=${TAVRIN_WERROR:-ON}
# The build runs from a copy in a fresh temporary folder: it cannot reuse the
# checkout's Release build (build/release) without ceasing to test what the
# README's command does on a clean tree. The compiler cache still serves it:
# paths are hashed relative to the copy, so the random folder name stays out
# of the hash and one run's entries serve the next.
export CCACHE_BASEDIR=$SRC CCACHE_NOHASHDIR=1

echo "pkg_check: copying the source tree"
tar -C "$ROOT" -cf - \
    --exclude=./build --exclude=./.git --exclude=./tests/node/node_modules \
    --exclude='__pycache__' --exclude='*.egg-info' --exclude=.pytest_cache . \
  | tar -C "$SRC" -xf - || fail "cannot copy the tree"

echo "pkg_check: creating the virtual environment"
"$PY" -m venv --system-site-packages "$VENV" || fail "venv failed (Debian: apt-get install python3-venv)"
VPY=$VENV/bin/python
SITE=$("$VPY" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])') || fail "no site-packages"

# A tavrin visible before the install (installed system-wide) would answer
# the checks below in place of the copy under test.
before=$(cd "$OUTSIDE" && "$VPY" -c 'import importlib.util as u; s = u.find_spec("tavrin"); print(s.origin if s else "")')
[ -z "$before" ] || fail "a tavrin is already importable ($before); remove it first"

echo "pkg_check: pip install --no-build-isolation --no-index . (TAVRIN_JOBS=$TAVRIN_JOBS, TAVRIN_WERROR=$TAVRIN_WERROR)"
start=$SECONDS
# pip shows the build's own output only with -v: of that, the build's
# progress lines and the compiler's reports are shown as they come, the
# rest (pip's and setuptools' chatter) is kept in a log shown on failure.
LOG=$WORK/pip-install.log
(cd "$SRC" && "$VPY" -m pip install -v --no-cache-dir --no-build-isolation --no-index . 2>&1) | tee "$LOG" |
  { grep --line-buffered -E '^ *tavrin build:|(warning|error):|FAILED:' || true; }
if [ "${PIPESTATUS[0]}" != 0 ]; then
  tail -n 40 "$LOG" >&2
  fail "pip install failed"
fi
echo "pkg_check: installed in $((SECONDS - start)) s"

cd "$OUTSIDE" || exit 1
version=$("$VPY" -c 'import tavrin; print(tavrin.version)') || fail "import tavrin failed"
[ "$version" = "$EXPECTED_VERSION" ] || fail "tavrin.version is '$version', expected $EXPECTED_VERSION"
echo "pkg_check: import tavrin; print(tavrin.version) -> $version"

"$VPY" - "$SITE" <<'EOF' || fail "the installed package is not as expected"
import importlib.metadata, os, sys
import tavrin
site = os.path.realpath(sys.argv[1])
where = os.path.realpath(tavrin.__file__)
assert os.path.dirname(where) == site, f"tavrin imported from {where}, not from {site}"
for stub in ("tavrin.pyi", os.path.join("tavrin-stubs", "__init__.pyi")):
    assert os.path.isfile(os.path.join(site, stub)), f"{stub} is not installed"
meta = importlib.metadata.version("tavrin")
assert meta == tavrin.version, f"package version {meta} differs from tavrin.version {tavrin.version}"
EOF

echo "pkg_check: running tests/python against the installed module"
status=0
TAVRIN_INSTALLED=1 TAVRIN_NODE_MODULES="$ROOT/tests/node/node_modules" "$VPY" -m pytest -q -p no:cacheprovider "$SRC/tests/python" || status=1

echo "pkg_check: pip uninstall tavrin"
"$VPY" -m pip uninstall -q -y tavrin || fail "pip uninstall failed"
left=$(cd "$SITE" && ls -d tavrin* 2>/dev/null)
[ -z "$left" ] || fail "left in site-packages after uninstall: $left"
after=$("$VPY" -c 'import importlib.util as u; s = u.find_spec("tavrin"); print(s.origin if s else "")')
[ -z "$after" ] || fail "tavrin is still importable after uninstall ($after)"
echo "pkg_check: uninstalled, nothing left"

[ $status = 0 ] || fail "tests/python failed against the installed module"
echo "pkg_check: passed"
