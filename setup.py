"""Builds the extension module `tavrin` with the project's CMake and installs it
together with its type stub.

build_ext configures a Release build (no sanitizers, no test suites) in a
directory inside setuptools' build_temp, builds only the `tavrin` target with
Ninja and copies the module to where setuptools expects the extension. The
stub tavrin.pyi is placed next to the module, and also as the stub-only
package tavrin-stubs (the form PEP 561 gives a single-module distribution,
which mypy looks for); both are listed in the wheel, so `pip uninstall`
removes them with the module.

The CMake files build against /usr/bin/python3 (Debian's interpreter), so the
interpreter running this build must be that one or a virtual environment of
it; any other is refused before anything is built.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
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
        ]
        build = ["cmake", "--build", str(build_dir), "--target", CMAKE_TARGET, "-j", str(self._jobs())]
        for command in (configure, build):
            print(" ".join(command), flush=True)
            subprocess.run(command, check=True)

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
