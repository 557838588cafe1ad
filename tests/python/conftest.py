"""Puts the built module on sys.path and checks it can be loaded.

The module is taken from <build>/python/, <build> being $TAVRIN_BUILD_DIR
(default build/asan, relative to the repository root).

Running against an AddressSanitizer build (-DTAVRIN_SANITIZE=ON): the
interpreter is not instrumented, so the ASan runtime must be loaded first
(with the C++ runtime right after it: ASan's throw interceptor needs the
real __cxa_throw when it starts, and a C interpreter loads libstdc++ only
with the module), and the interpreter's own unfreed memory kept out of the
leak report:

    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2 \
    LSAN_OPTIONS=suppressions=$PWD/tests/python/lsan.supp \
    /usr/bin/python3 -m pytest -p no:cacheprovider tests/python

Two-frame allocation stacks keep the frame just below malloc, which tells
the interpreter's blocks (suppressed by lsan.supp) from ours (reported).
A leak in our code makes the interpreter exit non-zero after the tests.
"""

import importlib
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TAVRIN_BUILD_DIR", "build/asan"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD
MODULE_DIR = BUILD / "python"

if str(MODULE_DIR) not in sys.path:
    sys.path.insert(0, str(MODULE_DIR))


def _asan_problem():
    """Why an ASan-built module cannot load here, or None."""
    candidates = sorted(MODULE_DIR.glob("tavrin*.so"))
    if not candidates:
        return f"no built module in {MODULE_DIR} (set TAVRIN_BUILD_DIR)"
    preload = os.environ.get("LD_PRELOAD", "")
    if b"__asan_init" in candidates[0].read_bytes() and \
            ("libasan" not in preload or "libstdc++" not in preload):
        return ("the module is an AddressSanitizer build: run with "
                'LD_PRELOAD="$(gcc -print-file-name=libasan.so) '
                '$(gcc -print-file-name=libstdc++.so)" '
                "ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2 "
                "LSAN_OPTIONS=suppressions=tests/python/lsan.supp")
    return None


@pytest.fixture(scope="session")
def tavrin():
    problem = _asan_problem()
    if problem:
        pytest.fail(problem, pytrace=False)
    return importlib.import_module("tavrin")
