"""Builds the extension module `tavrin` with the project's CMake and installs it
together with its type stub.

build_ext configures a Release build (no sanitizers, no test suites) in a
directory inside setuptools' build_temp, builds only the `tavrin` target with
Ninja and copies the module to where setuptools expects the extension. The
stub tavrin.pyi is placed next to the module, and also as the stub-only
package tavrin-stubs (the form PEP 561 gives a single-module distribution,
which mypy looks for); both are listed in the wheel, so `pip uninstall`
removes them with the module.

The build prints its progress (a line every few seconds with the share of
files compiled; `pip install -v` shows it) and, in full, every warning and
error the compiler reports. Warnings stop the build only when TAVRIN_WERROR
is set to ON in the environment (the project's own package check does so);
a user's build with a newer compiler is never stopped by a new warning.

The CMake files build against /usr/bin/python3 (Debian's interpreter), so the
interpreter running this build must be that one or a virtual environment of
it; any other is refused before anything is built.
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
STUB = ROOT / "tavrin.pyi"
BUILD_INTERPRETER = "/usr/bin/python3"  # pinned by python/CMakeLists.txt
CMAKE_TARGET = "tavrin"


class CMakeExtension(Extension):
    """An extension whose sources CMake knows; setuptools compiles nothing."""

    def __init__(self, name):
        super().__init__(name, sources=[])


def _fail(message):
    raise SystemExit("tavrin build: " + message)


# Ninja's progress line: "[12/345] Building CXX object ...".
_PROGRESS = re.compile(r"^\[(\d+)/(\d+)\] ")
_PROGRESS_EVERY = 5.0  # seconds between two progress lines


def _run_showing_progress(command):
    """Runs the build; of Ninja's per-file lines only one every few
    seconds is shown (with the share done), everything else (warnings,
    errors, the failed command) as it comes."""
    start = last = time.monotonic()
    done = total = 0
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace") as proc:
        for line in proc.stdout:
            m = _PROGRESS.match(line)
            if m is None:
                print(line, end="", flush=True)
                continue
            done, total = int(m.group(1)), int(m.group(2))
            now = time.monotonic()
            if now - last >= _PROGRESS_EVERY or done == total:
                last = now
                print(f"tavrin build: {done}/{total} steps ({100 * done // max(total, 1)}%), "
                      f"{now - start:.0f} s", flush=True)
    if proc.returncode != 0:
        _fail(f"the build failed (exit status {proc.returncode}): {' '.join(command)}")


def _werror():
    value = os.environ.get("TAVRIN_WERROR", "").strip().upper()
    if value in ("", "0", "OFF", "NO", "FALSE"):
        return "OFF"
    if value in ("1", "ON", "YES", "TRUE"):
        return "ON"
    _fail(f"TAVRIN_WERROR must be ON or OFF, not {value!r}")


def _ext_suffix_of(interpreter):
    try:
        out = subprocess.run(
            [interpreter, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
            check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as e:
        _fail(f"cannot run {interpreter} ({e}); the module builds against it (install python3-dev)")
    return out.stdout.strip()


class CMakeBuild(build_ext):
    def _jobs(self):
        jobs = os.environ.get("TAVRIN_JOBS") or self.parallel or os.cpu_count() or 1
        try:
            jobs = int(jobs)
        except ValueError:
            _fail(f"TAVRIN_JOBS must be a number, not {jobs!r}")
        return max(1, jobs)

    def _stub_targets(self, ext):
        """Where the stub goes: next to the module and as tavrin-stubs/__init__.pyi.
        An in-place build leaves the tree alone (the stub is already there)."""
        if self.inplace:
            return []
        here = Path(self.get_ext_fullpath(ext.name)).parent
        return [here / "tavrin.pyi", here / "tavrin-stubs" / "__init__.pyi"]

    def get_outputs(self):
        outputs = super().get_outputs()
        for ext in self.extensions:
            outputs.extend(str(p) for p in self._stub_targets(ext))
        return outputs

    def build_extension(self, ext):
        for tool in ("cmake", "ninja"):
            if shutil.which(tool) is None:
                _fail(f"`{tool}` not found on PATH (Debian: apt-get install cmake ninja-build g++ python3-dev)")
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        wanted = _ext_suffix_of(BUILD_INTERPRETER)
        if suffix != wanted:
            _fail(f"the module is built for {BUILD_INTERPRETER} ({wanted}), but this interpreter "
                  f"({sys.executable}) loads {suffix}; run `{BUILD_INTERPRETER} -m pip install "
                  f"--no-build-isolation .` or use a virtual environment made from {BUILD_INTERPRETER}")

        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        # Release at -O2, the optimisation level the test builds run at.
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG", "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG",
            "-DTAVRIN_SANITIZE=OFF", "-DTAVRIN_TSAN=OFF", "-DTAVRIN_FUZZ=OFF", "-DTAVRIN_TESTS=OFF",
            "-DTAVRIN_WERROR=" + _werror(),
        ]
        build = ["cmake", "--build", str(build_dir), "--target", CMAKE_TARGET, "-j", str(self._jobs())]
        print("tavrin build: configuring: " + " ".join(configure), flush=True)
        try:
            subprocess.run(configure, check=True)
        except subprocess.CalledProcessError as e:
            _fail(f"cmake failed (exit status {e.returncode})")
        print(f"tavrin build: compiling with {self._jobs()} jobs: " + " ".join(build), flush=True)
        _run_showing_progress(build)

        built = build_dir / "python" / (CMAKE_TARGET + suffix)
        if not built.is_file():
            _fail(f"CMake finished but {built} is missing")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        os.chmod(target, 0o755)

        if not STUB.is_file():
            _fail(f"the type stub {STUB} is missing")
        for path in self._stub_targets(ext):
            path.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(STUB, path)


setup(
    ext_modules=[CMakeExtension("tavrin")],
    cmdclass={"build_ext": CMakeBuild},
)
