"""pip's build of the package: runs the project's CMake and takes the package tree it installs.

CMake builds in build-pip/ (beside make's build/, at the same depth, so that ccache with
CCACHE_BASEDIR at the source root serves both builds from one cache); setuptools' own folders go
below it. Set CMAKE_BUILD_PARALLEL_LEVEL to bound the number of compile jobs.
"""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
CMAKE_BUILD_DIR = ROOT / "build-pip"
SETUPTOOLS_DIR = CMAKE_BUILD_DIR / "setuptools"


class CMakeBuild(build_ext):
    """Builds every extension module with CMake and installs the package into build_lib."""

    def run(self):
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(CMAKE_BUILD_DIR), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", "-DTARVEL_BUILD_TESTS=OFF",
            f"-DPython_EXECUTABLE={sys.executable}", "-DTARVEL_PYTHON_INSTALL_DIR=.",
        ])
        subprocess.check_call(["cmake", "--build", str(CMAKE_BUILD_DIR)])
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
