"""What the Python suites share: Hermitian batches, tolerances by dtype, seeded generators and
the default floating type set for one test. Test files import the helpers with
`from conftest import ...`; the fixture is found by pytest.

bench/ is put on the import path: its Python transcriptions (dropout_python) are the benchmarks'
baselines and the tests' references alike."""
import sys
from pathlib import Path

import pytest
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

SINGLE = (torch.float32, torch.complex64)


def generator(seed):
    """A generator of its own, seeded: draws from it leave torch's global one untouched."""
    return torch.Generator().manual_seed(seed)


def hermitian(*shape, dtype=torch.float64, seed=0):
    """Hermitian matrices of `shape` (..., n, n): (X + Xᴴ) / 2 for a standard normal X, drawn
    from generator(seed), or from the global generator when `seed` is None."""
    X = torch.randn(*shape, dtype=dtype, generator=None if seed is None else generator(seed))
    return 0.5 * (X + X.mH)


def tolerance(dtype):
    """rtol and atol for comparing results computed in `dtype` with a reference."""
    tol = 1e-4 if dtype in SINGLE else 1e-10
    return dict(rtol=tol, atol=tol)


@pytest.fixture
def default_dtype():
    """Sets torch's default floating type for one test: call it with a dtype; the previous
    default comes back afterwards."""
    saved = torch.get_default_dtype()
    yield torch.set_default_dtype
    torch.set_default_dtype(saved)
