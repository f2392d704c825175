import fractions

import numpy as np
import pytest
import torch

import tarvel.linalg.spectrum as spectrum
from tarvel.linalg.eigengrad import Eigengrad
from tarvel.linalg.spectrum import eigenDecomp

from conftest import hermitian


@pytest.mark.parametrize("eps,lobpcg_k", [(0.0, 0), (1e-8, 2), (False, 0), (0, False)])
def test_both_arguments_raise_before_any_solver_runs(eps, lobpcg_k, monkeypatch):
    calls = []
    for name in ("lobpcg", "Eigengrad", "eigh"):
        monkeypatch.setattr(spectrum, name, lambda *a, **k: calls.append(a))
    with pytest.raises(ValueError, match="^Cannot specify both eps for eigengrad and k for lobpcg$"):
        eigenDecomp(torch.eye(3)[None], eps, lobpcg_k)
    assert calls == []


def test_selection_looks_the_solvers_up_at_each_call(monkeypatch):
    A = hermitian(2, 6, 6)
    calls = []
    marker = object()

    class FakeEigengrad:
        @staticmethod
        def apply(*args, **kwargs):
            calls.append(("Eigengrad", args, kwargs))
            return marker

    def fake_lobpcg(*args, **kwargs):
        calls.append(("lobpcg", args, kwargs))
        return marker

    def fake_eigh(*args, **kwargs):
        calls.append(("eigh", args, kwargs))
        return marker

    monkeypatch.setattr(spectrum, "Eigengrad", FakeEigengrad)
    monkeypatch.setattr(spectrum, "lobpcg", fake_lobpcg)
    monkeypatch.setattr(spectrum, "eigh", fake_eigh)
    assert eigenDecomp(A, 0.0) is marker
    assert eigenDecomp(A, lobpcg_k=0) is marker
    assert eigenDecomp(A, eps=None, lobpcg_k=None) is marker
    assert eigenDecomp(A, 1e-3, None) is marker
    assert [(name, kwargs) for name, _, kwargs in calls] == [
        ("Eigengrad", {}), ("lobpcg", {"k": 0}), ("eigh", {}), ("Eigengrad", {})]
    assert calls[0][1][1] == 0.0 and calls[3][1][1] == 1e-3
    assert all(args[0] is A for _, args, _ in calls)


def test_the_three_paths_on_real_matrices():
    A = hermitian(3, 8, 8, dtype=torch.complex128)
    named = eigenDecomp(A)
    plain = eigenDecomp(A, 1e-08)
    assert type(named) is type(torch.linalg.eigh(A)) and type(plain) is tuple
    assert torch.equal(named.eigenvalues, plain[0]) and torch.equal(named.eigenvectors, plain[1])
    torch.manual_seed(0)
    values, vectors = pair = eigenDecomp(A, lobpcg_k=2)
    assert type(pair) is tuple and values.shape == (3, 2) and vectors.shape == (3, 8, 2)
    assert values.dtype == torch.float64 and vectors.dtype == torch.complex128
    assert torch.allclose(values, named.eigenvalues[:, :2], atol=1e-10)
    empty = eigenDecomp(A, lobpcg_k=0)
    assert empty[0].shape == (3, 0) and empty[1].shape == (3, 8, 0)


@pytest.mark.parametrize(
    "eps",
    [float("nan"), float("inf"), -float("inf"), np.float32("nan"), complex(0, float("inf")),
     np.complex64(complex(1, float("nan"))), torch.tensor([0.1, float("nan")]),
     np.array([0.1, float("inf")])],
    ids=["nan", "inf", "-inf", "numpy-nan", "complex-inf", "numpy-complex-nan", "tensor-nan",
         "array-inf"],
)
def test_a_non_finite_eps_is_named_at_the_call(eps):
    # Left to the backward pass, it would make every gradient NaN.
    A = hermitian(2, 4, 4).requires_grad_(True)
    with pytest.raises(ValueError, match="^Eigengrad.apply: epsilon must be( a)? finite"):
        Eigengrad.apply(A, eps)
    with pytest.raises(ValueError, match="^eigenDecomp: eps must be( a)? finite"):
        eigenDecomp(A, eps=eps)


NOT_NUMBERS = {"str": "x", "list": [1e-8], "dict": {}, "Fraction": fractions.Fraction(1, 10),
               "object array": np.array([1e-8], dtype=object), "string array": np.array(["x"])}


@pytest.mark.parametrize("eps", NOT_NUMBERS.values(), ids=NOT_NUMBERS.keys())
def test_an_eps_that_is_not_a_number_is_named_at_the_call(eps):
    # Left to the backward pass, it would fail only there, in the addition.
    A = hermitian(2, 4, 4).requires_grad_(True)
    kind = "numpy.ndarray" if isinstance(eps, np.ndarray) else type(eps).__name__
    with pytest.raises(TypeError) as info:
        eigenDecomp(A, eps=eps)
    assert str(info.value) == f"eigenDecomp(): argument 'eps' must be Number or Tensor, not {kind}"
    for epsilon in (eps, None):
        with pytest.raises(TypeError) as info:
            Eigengrad.apply(A, epsilon)
        kind = "NoneType" if epsilon is None else kind
        assert str(info.value) == (f"Eigengrad.apply(): argument 'epsilon' must be Number or "
                                   f"Tensor, not {kind}")


# Every kind of number that the backward pass adds as PyTorch adds it, each against a Python
# float of the same value: the same gradient, to rounding.
NUMBERS = {
    "float": (0.5, 0.5), "numpy float64": (np.float64(0.5), 0.5),
    "numpy float32": (np.float32(0.5), 0.5), "0-dim tensor": (torch.tensor(0.5), 0.5),
    "0-dim array": (np.array(0.5), 0.5), "array (n,)": (np.full(4, 0.5), 0.5),
    "int": (1, 1.0), "bool": (True, 1.0), "numpy int64": (np.int64(1), 1.0),
    "numpy bool": (np.bool_(True), 1.0), "int tensor": (torch.tensor(1), 1.0),
}


@pytest.mark.parametrize("eps, same_as", NUMBERS.values(), ids=NUMBERS.keys())
def test_numbers_of_every_kind_are_taken_as_before(eps, same_as):
    A = hermitian(2, 4, 4)

    def grad(e):
        X = A.clone().requires_grad_(True)
        L, V = eigenDecomp(X, eps=e)
        assert L.grad_fn.epsilon is e
        (L.sum() + V[..., 0, :].sum()).backward()
        return X.grad

    torch.testing.assert_close(grad(eps), grad(same_as), rtol=1e-12, atol=1e-12)
