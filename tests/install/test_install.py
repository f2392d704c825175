"""pip installs the package: built by the project's CMake into a virtual environment, with every
module of the sources importable from there, from a folder unrelated to the source tree."""
import json
import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCES = ROOT / "python"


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


IMPORT_ALL = """
import importlib, json, sys
found = {}
for name in json.loads(sys.argv[1]):
    found[name] = importlib.import_module(name).__file__
print(json.dumps(found))
"""


def test_pip_install_holds_every_module(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    subprocess.run(
        [python, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-index",
         "--disable-pip-version-check", str(ROOT)],
        check=True, env=env, cwd=tmp_path)

    # Running a __main__ runs its program; its presence is checked by file instead.
    modules = sorted(n for n in source_modules() if not n.endswith(".__main__"))
    assert {"tarvel.linalg.eigengrad", "tarvel.linalg.spectrum"} <= set(modules)
    out = subprocess.run([python, "-c", IMPORT_ALL, json.dumps(modules)], check=True,
                         env=env, cwd=tmp_path, capture_output=True, text=True).stdout
    files = json.loads(out)
    site = Path(subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                               check=True, env=env, capture_output=True, text=True).stdout.strip())
    outside = {n: f for n, f in files.items() if not Path(f).is_relative_to(site)}
    assert not outside, f"modules not imported from the environment: {outside}"
    for name in source_modules() - set(modules):
        assert (site / Path(*name.split("."))).with_suffix(".py").is_file(), name
