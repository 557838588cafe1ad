#!/bin/bash
# The demo: builds the module (plain Release build in build/demo, only the
# `tavrin` target), starts the bundled test server on a free loopback port
# and prints the rows of a query run through tavrin.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build/demo
# What the build needs (idempotent; installs only what is missing).
bash tools/setup.sh >/dev/null
# -O2: the optimisation level the test builds run at.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
# Build output only when the build fails.
if ! log=$(ninja -C "$BUILD" -j "${TAVRIN_JOBS:-$(nproc)}" tavrin 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
PYTHONPATH="$PWD/$BUILD/python:$PWD" exec /usr/bin/python3 tools/demo.py
