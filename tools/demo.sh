#!/bin/bash
# The demo: builds the module (the shared Release build of
# tools/release_build.sh, build/release, only the `tavrin` target), starts
# the bundled test server on a free loopback port and prints the rows of a
# query run through tavrin.
set -euo pipefail
cd "$(dirname "$0")/.."
# What the build needs (idempotent; installs only what is missing).
bash tools/setup.sh >/dev/null
BUILD=$(bash tools/release_build.sh tavrin | tail -n 1)
PYTHONPATH="$PWD/$BUILD/python:$PWD" exec /usr/bin/python3 tools/demo.py
