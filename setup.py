"""pip's build of the package: runs the project's CMake and takes the package tree it installs.

CMake builds in build-pip/ (beside make's build/, at the same depth, so that ccache with
CCACHE_BASEDIR at the source root serves both builds from one cache); setuptools' own folders go
below it. Set CMAKE_BUILD_PARALLEL_LEVEL to bound the number of compile jobs.
"""
import importlib.metadata
import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.errors import SetupError

ROOT = Path(__file__).resolve().parent
CMAKE_BUILD_DIR = ROOT / "build-pip"
SETUPTOOLS_DIR = CMAKE_BUILD_DIR / "setuptools"

# The release series the package is built and tested with (Debian 12's numpy 1.24.2,
# scikit-learn 1.2.1, structlog 22.3.0): pip refuses an environment holding another series
# instead of pairing the code with releases it was never run on.
TESTED_DEPENDENCIES = ["numpy>=1.24,<1.25", "scikit-learn>=1.2,<1.3", "structlog>=22.3,<22.4"]
# The sources are written for PyTorch 1.13. The extension modules are compiled against one
# PyTorch build and load only beside its libraries, so an installed package requires exactly
# the torch it was built with (torch_requirement).
TORCH_SERIES = re.compile(r"1\.13(?![0-9])")


def torch_requirement():
    """`torch==V` for the torch that the interpreter running the build imports (pip's
    --no-build-isolation builds in the environment that the package is installed into)."""
    try:
        version = importlib.metadata.version("torch")
    except importlib.metadata.PackageNotFoundError:
        sys.exit("tarvel builds against the torch of the interpreter running the build, and "
                 f"{sys.executable} has none: install with pip's --no-build-isolation from an "
                 "environment that has PyTorch 1.13 (a venv made with --system-site-packages).")
    if not TORCH_SERIES.match(version):
        sys.exit(f"tarvel is built and tested with PyTorch 1.13, but {sys.executable} has "
                 f"torch {version}.")
    return f"torch=={version}"


def check_torch_libraries():
    """The libtorch that CMake found must be the one of the torch that the package requires."""
    cache = (CMAKE_BUILD_DIR / "CMakeCache.txt").read_text()
    linked = re.search(r"^TORCH_LIBRARY:FILEPATH=(.*)$", cache, re.MULTILINE).group(1)
    torch_dir = importlib.util.find_spec("torch").submodule_search_locations[0]
    imported = Path(torch_dir, "lib", "libtorch.so")
    if not imported.exists() or os.path.realpath(linked) != os.path.realpath(imported):
        raise SetupError(f"CMake links the PyTorch library {linked}, but the torch that "
                         f"{sys.executable} imports is {torch_dir} (libtorch: {imported}); the "
                         "extension modules would not load beside it.")


def cmake_build():
    """Configures and builds the package in build-pip/ (assembled under build-pip/python)."""
    subprocess.check_call([
        "cmake", "-S", str(ROOT), "-B", str(CMAKE_BUILD_DIR), "-G", "Ninja",
        "-DCMAKE_BUILD_TYPE=Release", "-DTARVEL_BUILD_TESTS=OFF",
        f"-DPython_EXECUTABLE={sys.executable}", "-DTARVEL_PYTHON_INSTALL_DIR=.",
    ])
    check_torch_libraries()
    subprocess.check_call(["cmake", "--build", str(CMAKE_BUILD_DIR)])


class CMakeBuild(build_ext):
    """Builds every extension module with CMake and installs the package into build_lib."""

    def run(self):
        cmake_build()
        package = Path(self.build_lib) / "tarvel"
        # A module removed from the sources must not linger from an earlier build.
        shutil.rmtree(package, ignore_errors=True)
        subprocess.check_call([
            "cmake", "--install", str(CMAKE_BUILD_DIR), "--prefix", self.build_lib,
            "--component", "python",
        ])

    def get_outputs(self):
        package = Path(self.build_lib) / "tarvel"
        return [str(p) for p in package.rglob("*") if p.is_file()]


SETUPTOOLS_DIR.mkdir(parents=True, exist_ok=True)
setup(
    install_requires=[torch_requirement(), *TESTED_DEPENDENCIES],
    # The package tree comes from CMake's install step, not from setuptools' package discovery.
    packages=[],
    py_modules=[],
    # One stand-in extension: it marks the wheel as platform-specific and runs CMakeBuild.
    ext_modules=[Extension("tarvel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "build": {"build_base": str(SETUPTOOLS_DIR)},
        "egg_info": {"egg_base": str(SETUPTOOLS_DIR)},
    },
)
