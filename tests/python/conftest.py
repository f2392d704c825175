"""What the Python suites share: Hermitian batches, tolerances by dtype, seeded generators, the
default floating type set for one test, and the helpers of the LOBPCG files (dtypes, random
blocks, orthonormality). Test files import the helpers with `from conftest import ...`; the
fixture is found by pytest.

bench/ is put on the import path: its Python transcriptions (lobpcg_python, dropout_python) are
the benchmarks' baselines and the tests' references alike."""
import sys
from pathlib import Path

import pytest
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

SINGLE = (torch.float32, torch.complex64)
DTYPES = [torch.float64, torch.complex128, torch.float32, torch.complex64]
EXACT = [torch.float64, torch.complex128]
# What solve_rayleigh_ritz_mod raises when every member's basis is too ill-conditioned.
RAYLEIGH_RITZ_BREAK = "^Breaking out of Rayleigh Ritz due to condition number$"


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


def real_of(dtype):
    return {torch.complex64: torch.float32, torch.complex128: torch.float64}.get(dtype, dtype)


def block(b, n, m, dtype, seed=1):
    """A standard normal (b, n, m) block drawn from generator(seed)."""
    return torch.randn(b, n, m, dtype=dtype, generator=generator(seed))


def close(a, b, dtype):
    return torch.allclose(a, b, **tolerance(dtype))


def orthonormal(Q, dtype):
    """Whether the columns of each member of Q are orthonormal, to the tolerance of `dtype`."""
    eye = torch.eye(Q.shape[-1], dtype=dtype).expand(Q.shape[0], -1, -1)
    return close(Q.mH @ Q, eye, dtype)


@pytest.fixture
def default_dtype():
    """Sets torch's default floating type for one test: call it with a dtype; the previous
    default comes back afterwards."""
    saved = torch.get_default_dtype()
    yield torch.set_default_dtype
    torch.set_default_dtype(saved)
