"""pip's build of the package: runs the project's CMake and takes the package tree it installs.

CMake builds in build-pip/ (beside make's build/, at the same depth, so that ccache with
CCACHE_BASEDIR at the source root serves both builds from one cache); setuptools' own folders go
below it. Set CMAKE_BUILD_PARALLEL_LEVEL to bound the number of compile jobs.

The source distribution (`python3 -m build --sdist --no-isolation`) holds what this build reads,
as MANIFEST.in lists it; pip builds it in build-pip/ of the folder it unpacks it in.

`pip install -e` builds in build-pip/ the same way but installs no copy of the package: an import
hook, loaded by a .pth file, reads tarvel's Python sources from python/ and its extension modules
from build-pip/python/, where the CMake build assembles them.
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
from setuptools.command.develop import develop
from setuptools.command.editable_wheel import editable_wheel
from setuptools.errors import SetupError

ROOT = Path(__file__).resolve().parent
SOURCES_DIR = ROOT / "python"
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


FINDER_MODULE = "__editable___tarvel_finder"
FINDER_SOURCE = '''\
"""tarvel installed in editable mode (pip install -e): Python sources are read from the source
tree, extension modules from the folder where the CMake build assembles them."""
import os
import sys
from importlib.machinery import PathFinder

ROOT = {root!r}
SOURCES = {sources!r}
BUILD = {build!r}


class TarvelEditableFinder:
    """Finds tarvel and every module below it: each package is its folder in the sources, then
    its folder in the build; a Python file counts only in the sources (the build holds copies)."""

    @classmethod
    def find_spec(cls, fullname, path=None, target=None):
        if fullname != "tarvel" and not fullname.startswith("tarvel."):
            return None
        if not os.path.isdir(os.path.join(BUILD, "tarvel")):
            raise ModuleNotFoundError(
                f"tarvel is installed in editable mode, but its build {{BUILD}} is missing: "
                f"install it again (pip install -e {{ROOT}})", name=fullname)
        parts = fullname.split(".")
        found = PathFinder.find_spec(
            fullname, [os.path.join(top, *parts[:-1]) for top in (SOURCES, BUILD)])
        if found is None:
            return None
        if found.origin and found.origin.startswith(BUILD + os.sep) and found.origin.endswith(".py"):
            return None
        if found.submodule_search_locations is not None:
            folders = (os.path.join(top, *parts) for top in (SOURCES, BUILD))
            found.submodule_search_locations = [f for f in folders if os.path.isdir(f)]
        return found


def install():
    if TarvelEditableFinder not in sys.meta_path:
        sys.meta_path.insert(0, TarvelEditableFinder)
'''


class CMakeEditableWheel(editable_wheel):
    """pip install -e: builds in build-pip/ as a regular install does, then makes a wheel that
    holds the metadata, the import hook (FINDER_SOURCE) and the .pth file that installs it at
    startup. The hook reads the tree as it is, so setuptools' editable modes make no difference.
    After a change to the C++ sources, the same pip install -e rebuilds what changed (and
    passes its interpreter to CMake again: another pip build, from an environment deleted since,
    may have configured build-pip/ last)."""

    def run(self):
        from wheel.wheelfile import WheelFile

        cmake_build()
        self.dist_dir.mkdir(parents=True, exist_ok=True)
        if self.dist_info_dir is None:
            dist_info = self.reinitialize_command("dist_info")
            dist_info.output_dir = str(self.dist_dir)
            dist_info.ensure_finalized()
            dist_info.run()
            self.dist_info_dir = dist_info.dist_info_dir
        info = Path(self.dist_info_dir)
        bdist_wheel = self.reinitialize_command("bdist_wheel")
        bdist_wheel.ensure_finalized()
        bdist_wheel.write_wheelfile(str(info))
        tag = "-".join(bdist_wheel.get_tag())
        name_version = info.name[:-len(".dist-info")]
        finder = FINDER_SOURCE.format(root=str(ROOT), sources=str(SOURCES_DIR),
                                      build=str(CMAKE_BUILD_DIR / "python"))
        with WheelFile(str(self.dist_dir / f"{name_version}-0.editable-{tag}.whl"), "w") as wheel:
            for file in sorted(p for p in info.rglob("*") if p.is_file()):
                wheel.write(str(file), f"{info.name}/{file.relative_to(info).as_posix()}")
            wheel.writestr(f"{FINDER_MODULE}.py", finder)
            wheel.writestr("__editable__.tarvel.pth",
                           f"import {FINDER_MODULE}; {FINDER_MODULE}.install()\n")


class NoDevelop(develop):
    """`setup.py develop` (pip's legacy editable install) cannot make the package importable
    from the tree; it stops with a message, before its own checks fail more obscurely."""

    def finalize_options(self):
        raise SetupError(
            "tarvel cannot be installed with `setup.py develop` (pip's legacy editable install, "
            "SETUPTOOLS_ENABLE_FEATURES=legacy-editable): use pip install -e without that "
            "setting, or pip install without -e.")


SETUPTOOLS_DIR.mkdir(parents=True, exist_ok=True)
setup(
    install_requires=[torch_requirement(), *TESTED_DEPENDENCIES],
    # The package tree comes from CMake's install step, not from setuptools' package discovery.
    packages=[],
    py_modules=[],
    # One stand-in extension: it marks the wheel as platform-specific and runs CMakeBuild.
    ext_modules=[Extension("tarvel", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "editable_wheel": CMakeEditableWheel,
              "develop": NoDevelop},
    options={
        "build": {"build_base": str(SETUPTOOLS_DIR)},
        "egg_info": {"egg_base": str(SETUPTOOLS_DIR)},
    },
)
