"""Importing the package from an interpreter that has no PyTorch: an ImportError that names the
cause and the interpreter tarvel needs, with the interpreter's own error chained to it."""
import json
import os
import subprocess
from pathlib import Path

import pytest

import tarvel.constants

BUILD = Path(tarvel.constants.__file__).resolve().parents[1]
MODULES = [
    "tarvel.constants", "tarvel.functions.general", "tarvel.functions.hamiltonian",
    "tarvel.initialization.normal", "tarvel.initialization.opguard", "tarvel.layers.dropout",
    "tarvel.linalg.lobpcg", "tarvel.linalg.eigengrad", "tarvel.linalg.spectrum",
    "tarvel.integrations.sklearn.hooks",
]
IMPORT_ALL = """
import importlib, json, sys
out = {}
for name in sys.argv[1:]:
    try:
        importlib.import_module(name)
    except ImportError as e:
        cause = e.__cause__
        out[name] = [type(e).__name__, str(e), type(cause).__name__, str(cause)]
    else:
        out[name] = None
print(json.dumps(out))
"""
MESSAGE = ("tarvel cannot import torch (No module named 'torch'): it needs the interpreter it "
           "was built for, /usr/bin/python3, with Debian's PyTorch (python3-torch), or a "
           "virtual environment made from that interpreter with --system-site-packages")


@pytest.fixture(scope="module")
def interpreter_without_torch(tmp_path_factory):
    """The same interpreter in a virtual environment that sees no system packages, torch among
    them; the extension modules load in it."""
    venv = tmp_path_factory.mktemp("venv")
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    missing = subprocess.run([python, "-c", "import torch"], capture_output=True, text=True)
    assert "No module named 'torch'" in missing.stderr
    return python


def test_every_module_names_the_missing_torch_and_the_interpreter(interpreter_without_torch):
    env = dict(os.environ, PYTHONPATH=str(BUILD))
    run = subprocess.run([interpreter_without_torch, "-c", IMPORT_ALL, *MODULES], env=env,
                         capture_output=True, text=True, check=True)
    expected = ["ImportError", MESSAGE, "ModuleNotFoundError", "No module named 'torch'"]
    assert json.loads(run.stdout) == {name: expected for name in MODULES}
