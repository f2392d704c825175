"""pip installs the package into a throwaway virtual environment that sees Debian's PyTorch,
NumPy, scikit-learn and structlog (--system-site-packages), with --no-index and
--no-build-isolation. Every build starts from the source distribution, made as a user makes it
(python3 -m build --sdist) from a copy of the checkout and unpacked in a folder of the tests' own,
so that pip's CMake folder (build-pip/) is there and the checkout's own is left as it was: a wheel
built from the sdist holds every module of the sources; an editable install imports the Python sources from the tree it was
made from and the extension modules from that tree's CMake build folder; an environment holding a
PyTorch or scikit-learn release that the package is not built and tested with is refused."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SOURCES = ROOT / "python"
# The folder the tests build in, the same at every run from this checkout: the core compiles as a
# unity source that names its files by absolute path (and TORCH_CHECK's __FILE__ puts them into
# the object), so ccache serves that compile only when the folder stays where it was.
WORK = Path(tempfile.gettempdir(),
            f"tarvel-install-tests-{hashlib.sha256(bytes(ROOT)).hexdigest()[:12]}")


def without_pythonpath():
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}


def run(args, check=True, **kwargs):
    """Runs a command, capturing its output; a failure under check shows that output."""
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        pytest.fail(f"{' '.join(args)} exited with {result.returncode}:\n"
                    f"{result.stdout}\n{result.stderr}", pytrace=False)
    return result


def not_sources(folder, names):
    """What the copy of the checkout leaves out: version control, build and cache folders."""
    top = {".git", "build", "build-pip", "dist", ".tests"} if Path(folder) == ROOT else set()
    return {n for n in names
            if n in top or n in ("__pycache__", ".pytest_cache") or n.endswith(".egg-info")}


@pytest.fixture(scope="session")
def tree():
    """The source distribution, made from a copy of the checkout with `python3 -m build --sdist`
    (the checkout itself would receive setuptools' egg-info) and unpacked: what every test
    installs from, and where pip's builds run (its build-pip/)."""
    shutil.rmtree(WORK, ignore_errors=True)
    copy = WORK / "checkout"
    shutil.copytree(ROOT, copy, ignore=not_sources, symlinks=True)
    run([sys.executable, "-m", "build", "--sdist", "--no-isolation", "--outdir",
         str(WORK / "dist"), str(copy)], env=without_pythonpath())
    (sdist,) = (WORK / "dist").glob("*.tar.gz")
    shutil.unpack_archive(sdist, WORK / "sdist")
    (unpacked,) = (WORK / "sdist").iterdir()
    yield unpacked
    shutil.rmtree(WORK, ignore_errors=True)


def build_folder_state():
    """The checkout's build-pip/: every entry with its size and modification time (None when
    there is no such folder)."""
    folder = ROOT / "build-pip"
    if not folder.exists():
        return None
    return {str(p.relative_to(folder)): (p.lstat().st_size, p.lstat().st_mtime_ns)
            for p in [folder, *folder.rglob("*")]}


@pytest.fixture(scope="module", autouse=True)
def build_folder_before():
    return build_folder_state()


def renamed_modules():
    """The binding sources whose module takes another name than the file, as CMakeLists.txt
    lists them: {"tarvel_a_b": "c"} when python/tarvel/a/b.cpp builds tarvel.a.c."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return dict(re.findall(r"^set\(TARVEL_MODULE_NAME_(\w+) (\w+)\)", text, re.MULTILINE))


def source_modules():
    """Module names the sources define: python/tarvel/a/b.cpp or b.py is tarvel.a.b unless
    CMakeLists.txt renames it, and a source named __init__ is its folder's package."""
    renamed = renamed_modules()
    names = set()
    for path in (SOURCES / "tarvel").rglob("*"):
        if path.suffix not in (".cpp", ".py"):
            continue
        parts = list(path.relative_to(SOURCES).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        elif path.suffix == ".cpp":
            parts[-1] = renamed.get("_".join(parts), parts[-1])
        names.add(".".join(parts))
    return names


# Prints {module: file it is loaded from}. Running a __main__ runs its program, so a __main__ is
# only found, not imported.
FIND_ALL = """
import importlib, importlib.util, json, sys
found = {}
for name in json.loads(sys.argv[1]):
    if name.endswith(".__main__"):
        found[name] = importlib.util.find_spec(name).origin
    else:
        found[name] = importlib.import_module(name).__file__
print(json.dumps(found))
"""


class Venv:
    """A virtual environment made with --system-site-packages, and pip run in it."""

    def __init__(self, folder):
        run([sys.executable, "-m", "venv", "--system-site-packages", str(folder)])
        self.folder = folder
        self.python = str(folder / "bin" / "python")
        # ccache keys the compiles below WORK by their paths relative to it, as make's export
        # keys those in the checkout: both builds share the cache.
        self.env = {**without_pythonpath(), "CCACHE_BASEDIR": str(WORK)}
        self.site = Path(self.run("import sysconfig; print(sysconfig.get_path('platlib'))"))

    def run(self, code, *args):
        """Runs Python code in the environment, from its parent folder; returns stdout."""
        return run([self.python, "-c", code, *args], env=self.env,
                   cwd=self.folder.parent).stdout.strip()

    def pip(self, *args, env=None, check=True):
        """Runs pip with the index switched off and no build isolation."""
        return run([self.python, "-m", "pip", "--disable-pip-version-check", *args],
                   check=check, env={**self.env, **(env or {})}, cwd=self.folder.parent)

    def install(self, *args, **kwargs):
        return self.pip("install", "--no-build-isolation", "--no-index", *args, **kwargs)

    def distributions(self):
        """The distributions installed in the environment's own site-packages."""
        return {p.name for p in self.site.glob("*.dist-info")}

    def fake_distribution(self, name, version):
        """Metadata of `name` at `version` in the environment's own site-packages, ahead of the
        system's: what pip and the build see of it, with no code behind it."""
        info = self.site / f"{name.replace('-', '_')}-{version}.dist-info"
        info.mkdir()
        (info / "METADATA").write_text(
            f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")


@pytest.fixture
def venv(tmp_path):
    return Venv(tmp_path / "venv")


def found_modules(venv):
    """{module: file} for every module of the sources, found in the environment."""
    names = sorted(source_modules())
    assert {"tarvel.linalg.eigengrad", "tarvel.linalg.spectrum",
            "tarvel.linalg.eigengrad.__main__"} <= set(names)
    return json.loads(venv.run(FIND_ALL, json.dumps(names)))


def test_wheel_built_from_the_sdist_holds_every_module(venv, tree):
    # pip builds a wheel from the unpacked sdist and installs it: the sdist holds every source
    # that the build reads, and every module of the checkout's sources is in the wheel.
    before = venv.distributions()
    venv.install(str(tree))
    assert venv.distributions() - before == {"tarvel-0.1.0.dist-info"}, "pip installed more"

    files = found_modules(venv)
    outside = {n: f for n, f in files.items() if not Path(f).is_relative_to(venv.site)}
    assert not outside, f"modules not imported from the environment: {outside}"

    # The extension modules load only beside the PyTorch they are compiled against: the
    # installed package requires exactly that one.
    requires, torch_version = json.loads(venv.run(
        "import importlib.metadata as m, json;"
        "print(json.dumps([m.requires('tarvel'), m.version('torch')]))"))
    # (A requirement reads "torch (==V)" or "torch==V", by the metadata version.)
    assert f"torch=={torch_version}" in {re.sub(r"[ ()]", "", r) for r in requires}


def test_editable_install_imports_sources_from_the_tree_and_modules_from_the_build(venv, tree):
    before = venv.distributions()
    venv.install("--editable", str(tree))
    assert venv.distributions() - before == {"tarvel-0.1.0.dist-info"}, "pip installed more"

    # Where pip's CMake build (setup.py) assembles the package.
    sources, build = tree / "python", tree / "build-pip" / "python"
    files = found_modules(venv)
    misplaced = {n: f for n, f in files.items()
                 if not Path(f).is_relative_to(sources if f.endswith(".py") else build)}
    assert not misplaced, f"Python sources not from {sources} or extensions not from {build}"
    assert any(f.endswith(".py") for f in files.values())
    # An extension module works, with its core library found from the build folder.
    assert venv.run("import torch\nfrom tarvel.linalg.spectrum import eigenDecomp\n"
                    "print(eigenDecomp(torch.eye(3)[None])[0].tolist())") == "[[1.0, 1.0, 1.0]]"

    venv.pip("uninstall", "--yes", "tarvel")
    assert not list(venv.site.glob("*tarvel*")), "the uninstall left the import hook behind"
    gone = run([venv.python, "-c", "import tarvel.constants"], check=False, env=venv.env)
    assert "No module named 'tarvel'" in gone.stderr


def test_legacy_editable_install_is_refused_with_a_message(venv, tree):
    # Without setuptools' editable wheels pip runs `setup.py develop`, which cannot make the
    # package importable from the tree.
    result = venv.install("--editable", str(tree), check=False,
                          env={"SETUPTOOLS_ENABLE_FEATURES": "legacy-editable"})
    assert result.returncode != 0
    assert "tarvel cannot be installed with `setup.py develop`" in result.stdout + result.stderr
    assert not list(venv.site.glob("*tarvel*"))


def test_build_against_another_pytorch_is_refused(venv, tree):
    venv.fake_distribution("torch", "2.0.0")
    result = venv.install(str(tree), check=False)
    assert result.returncode != 0
    assert re.search(r"tarvel is built and tested with PyTorch 1\.13, but \S+ has torch 2\.0\.0",
                     result.stdout + result.stderr)
    assert not list(venv.site.glob("tarvel*"))


def test_install_beside_a_scikit_learn_it_is_not_tested_with_is_refused(venv, tree):
    # A release series the package was never run on (one that changed scikit-learn's private
    # estimator methods).
    venv.fake_distribution("scikit-learn", "1.6.0")
    result = venv.install(str(tree), check=False)
    assert result.returncode != 0
    assert re.search(r"No matching distribution found for scikit-learn\S*<", result.stderr)
    assert not list(venv.site.glob("tarvel*"))


def test_the_checkouts_own_pip_build_folder_is_left_as_it_was(build_folder_before):
    # Runs last: pip built in the tests' own folder, never in the checkout's build-pip/, which
    # an editable install of the checkout imports its extension modules from.
    before, after = build_folder_before or {}, build_folder_state() or {}
    changed = sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p))
    assert not changed, f"the install tests changed {ROOT / 'build-pip'}: {changed}"
