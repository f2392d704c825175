import contextlib
import fractions
import re
import runpy
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest
import torch

from tarvel.linalg.eigengrad import Eigengrad

from conftest import generator, hermitian

PHASE_MESSAGE = (
    "linalg_eig_backward: The loss depends on complex eigenvector phases, so it is ill-defined."
)


def reference_grad(L, V, grad_L, grad_V, epsilon):
    """The regularized rule written out entry by entry."""
    if grad_L is None and grad_V is None:
        return None
    if grad_V is None:
        return V @ torch.diag_embed(grad_L).to(V.dtype) @ V.mH
    VhgV = V.mH @ grad_V
    S = 0.5 * (VhgV - VhgV.mH)
    M = torch.empty_like(S)
    n = L.shape[-1]
    for i in range(n):
        for j in range(n):
            if i != j:
                M[..., i, j] = S[..., i, j] / (L[..., j] - L[..., i] + epsilon)
            elif grad_L is not None:
                M[..., i, i] = grad_L[..., i]
            else:
                M[..., i, i] = S[..., i, i] / (1 + epsilon)
    return V @ M @ V.mH


def phase_free_grad_V(V, seed=1, imag_diag=0.0):
    """A grad_V whose Vᴴ·grad_V has a real diagonal (plus `imag_diag`·i), as a loss that does
    not depend on eigenvector phases gives."""
    g = generator(seed)
    K = torch.randn(V.shape, dtype=V.dtype, generator=g)
    if V.is_complex():
        K.diagonal(dim1=-2, dim2=-1).imag.fill_(imag_diag)
    return V @ K


@contextlib.contextmanager
def num_threads(count):
    before = torch.get_num_threads()
    torch.set_num_threads(count)
    try:
        yield
    finally:
        torch.set_num_threads(before)


# torch.linalg.eigh's last bits change with the number of threads (BLAS splits its sums among
# them); Eigengrad's forward gives linalg_eigh's one-thread result at every thread count (but for
# a lone matrix of 4 MiB or more, below).
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.complex64, torch.complex128])
@pytest.mark.parametrize("batch, n", [((), 5), ((1,), 5), ((3,), 5), ((2, 3), 5), ((300,), 5), ((9,), 40)])
def test_forward_is_eigh_at_one_thread_bit_for_bit_as_a_plain_tuple_of_tracked_outputs(dtype, batch, n):
    A = hermitian(*batch, n, n, dtype=dtype).requires_grad_(True)
    with num_threads(1):
        expected = torch.linalg.eigh(A.detach())
    for threads in (1, 2, 4):
        with num_threads(threads):
            result = Eigengrad.apply(A)
        assert type(result) is tuple and len(result) == 2
        L, V = result
        assert torch.equal(L, expected.eigenvalues) and torch.equal(V, expected.eigenvectors)
        assert (L.stride(), V.stride()) == (expected.eigenvalues.stride(), expected.eigenvectors.stride())
        assert L.grad_fn is not None and L.grad_fn is V.grad_fn
        saved_L, saved_V = L.grad_fn.saved_tensors
        assert torch.equal(saved_L, L) and torch.equal(saved_V, V)


# A lone matrix of 4 MiB or more has no batch to split and is decomposed with BLAS on all the
# threads: its forward is linalg_eigh's at the thread count in use. One just below that size keeps
# linalg_eigh's one-thread result. Either way the gradient is the rule's, here with epsilon 0
# against linalg_eigh's own backward (the unregularized rule).
@pytest.mark.parametrize(
    "dtype, n, threaded",
    [(torch.float64, 725, True), (torch.complex128, 512, True), (torch.float64, 724, False)],
)
def test_lone_large_matrix_is_eigh_at_the_thread_count_in_use(dtype, n, threaded):
    A = hermitian(1, n, n, dtype=dtype, seed=13).requires_grad_(True)
    with num_threads(1):
        one_thread = torch.linalg.eigh(A.detach())
    for threads in (1, 2, 4):
        with num_threads(threads):
            expected = torch.linalg.eigh(A.detach()) if threaded else one_thread
            L, V = Eigengrad.apply(A, 0.0)
        assert torch.equal(L, expected.eigenvalues) and torch.equal(V, expected.eigenvectors)
    grad_L = torch.randn(L.shape, dtype=L.dtype, generator=generator(14))
    grad_V = phase_free_grad_V(V.detach(), seed=15)
    with num_threads(4):
        (ours,) = torch.autograd.grad((L, V), A, (grad_L, grad_V))
        (builtin,) = torch.autograd.grad(torch.linalg.eigh(A), A, (grad_L, grad_V))
    torch.testing.assert_close(ours, builtin)


def test_forward_error_names_the_batch_element_as_eigh_does():
    A = hermitian(40, 6, 6)
    A[29, 2, 1] = float("nan")
    with num_threads(1), pytest.raises(Exception) as builtin:
        torch.linalg.eigh(A)
    with num_threads(4), pytest.raises(type(builtin.value)) as ours:
        Eigengrad.apply(A)
    assert str(ours.value) == str(builtin.value)


@pytest.mark.parametrize("epsilon", [1e-3, 0, torch.tensor(0.5), np.float32(0.5), np.full(4, 0.5)])
def test_ctx_keeps_the_very_epsilon_object(epsilon):
    A = hermitian(4, 4).requires_grad_(True)
    L, _ = Eigengrad.apply(A, epsilon)
    assert L.grad_fn.epsilon is epsilon
    L, _ = Eigengrad.apply(A, epsilon=epsilon)
    assert L.grad_fn.epsilon is epsilon


def phase_free_outputs(epsilon):
    def f(X):
        L, V = Eigengrad.apply(0.5 * (X + X.mH), epsilon)
        return L, (V * V.conj()).real

    return f


@pytest.mark.parametrize("dtype", [torch.float64, torch.complex128])
@pytest.mark.parametrize("epsilon", [1e-8, 0.0])
def test_gradcheck(dtype, epsilon):
    X = hermitian(2, 5, 5, dtype=dtype, seed=3).requires_grad_(True)
    assert torch.autograd.gradcheck(phase_free_outputs(epsilon), (X,))


def test_gradgradcheck_real():
    X = hermitian(4, 4, seed=4).requires_grad_(True)
    assert torch.autograd.gradgradcheck(phase_free_outputs(1e-8), (X,))


# Small matrices take one loop per matrix, larger ones batched products on chunks of the batch;
# grad_V may come in any layout.
@pytest.mark.parametrize("dtype", [torch.float64, torch.complex128])
@pytest.mark.parametrize("epsilon", [1e-8, 0.0, 0.3])
@pytest.mark.parametrize("given", ["both", "L", "V", "none"])
@pytest.mark.parametrize("shape, transposed", [((2, 4), False), ((2, 3, 4), True), ((5, 20), True), ((1, 16), False)])
def test_backward_matches_the_written_out_rule(dtype, epsilon, given, shape, transposed):
    *batch, n = shape
    L, V = torch.linalg.eigh(hermitian(*batch, n, n, dtype=dtype, seed=5))
    grad_L = torch.randn(L.shape, dtype=L.dtype) if given in ("both", "L") else None
    grad_V = phase_free_grad_V(V, imag_diag=0.004) if given in ("both", "V") else None
    if grad_V is not None and transposed:
        grad_V = grad_V.mT.contiguous().mT
    ctx = SimpleNamespace(saved_tensors=(L, V), epsilon=epsilon)
    grad_A, grad_epsilon = Eigengrad.backward(ctx, grad_L, grad_V)
    assert grad_epsilon is None
    expected = reference_grad(L, V, grad_L, grad_V, epsilon)
    if expected is None:
        assert grad_A is None
    else:
        assert grad_A.dtype == dtype
        torch.testing.assert_close(grad_A, expected)


# Small matrices take a loop compiled for each side, rows padded to whole vectors (4 doubles
# or 8 floats): every side, both precisions, with and without grad_L, and a batch to spread
# over threads.
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.complex64, torch.complex128])
@pytest.mark.parametrize("n", range(1, 18))
def test_every_small_side_matches_the_written_out_rule(dtype, n):
    L, V = torch.linalg.eigh(hermitian(40, n, n, dtype=dtype, seed=n))
    grad_V = phase_free_grad_V(V, seed=n)
    wide = torch.complex128 if dtype.is_complex else torch.float64
    tolerance = {} if wide == dtype else {"rtol": 1e-4, "atol": 1e-4}
    for grad_L in (torch.randn(L.shape, dtype=L.dtype), None):
        ctx = SimpleNamespace(saved_tensors=(L, V), epsilon=0.05)
        with num_threads(3):
            grad_A, _ = Eigengrad.backward(ctx, grad_L, grad_V)
        expected = reference_grad(L.double(), V.to(wide),
                                  None if grad_L is None else grad_L.double(), grad_V.to(wide), 0.05)
        assert grad_A.dtype == dtype and grad_A.shape == V.shape
        torch.testing.assert_close(grad_A.to(wide), expected, **tolerance)


@pytest.mark.parametrize("dtype", [torch.float32, torch.complex64])
@pytest.mark.parametrize("n", [8, 24])
def test_single_precision_backward_keeps_its_dtype_and_the_rule(dtype, n):
    L, V = torch.linalg.eigh(hermitian(50, n, n, dtype=dtype, seed=11))
    grad_L = torch.randn(L.shape, dtype=L.dtype)
    grad_V = phase_free_grad_V(V)
    ctx = SimpleNamespace(saved_tensors=(L, V), epsilon=0.01)
    grad_A, _ = Eigengrad.backward(ctx, grad_L, grad_V)
    assert grad_A.dtype == dtype
    wide = torch.complex128 if dtype.is_complex else torch.float64
    expected = reference_grad(L.double(), V.to(wide), grad_L.double(), grad_V.to(wide), 0.01)
    torch.testing.assert_close(grad_A.to(wide), expected, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("dtype", [torch.float64, torch.complex128])
def test_autograd_reaches_the_rule_with_both_gradients(dtype):
    A = hermitian(3, 5, 5, dtype=dtype, seed=6).requires_grad_(True)
    L, V = Eigengrad.apply(A, 0.1)
    grad_L = torch.randn(L.shape, dtype=L.dtype)
    grad_V = phase_free_grad_V(V.detach())
    (grad_A,) = torch.autograd.grad((L, V), A, (grad_L, grad_V))
    torch.testing.assert_close(grad_A, reference_grad(L.detach(), V.detach(), grad_L, grad_V, 0.1))


def test_eigenvalue_only_loss_gives_V_diag_V_h():
    A = hermitian(2, 4, 4, seed=7).requires_grad_(True)
    L, V = Eigengrad.apply(A)
    w = torch.arange(1.0, 5.0, dtype=torch.float64)
    (L * w).sum().backward()
    torch.testing.assert_close(A.grad, V.detach() @ torch.diag(w) @ V.detach().mT)


def test_degenerate_spectrum_gives_finite_gradients_where_eigh_does_not():
    A = torch.diag(torch.tensor([1.0, 1.0, 2.0, 2.0, 3.0], dtype=torch.float64))
    A = torch.stack([A, hermitian(5, 5, seed=8)]).requires_grad_(True)
    W = torch.randn(2, 5, 5, dtype=torch.float64)

    (builtin,) = torch.autograd.grad((torch.linalg.eigh(A)[1] * W).sum(), A)
    assert not builtin[0].isfinite().all()

    L, V = Eigengrad.apply(A)
    (ours,) = torch.autograd.grad((V * W).sum(), A)
    assert ours.isfinite().all()
    expected = reference_grad(L.detach(), V.detach(), torch.zeros_like(L), W, 1e-8)
    torch.testing.assert_close(ours, expected)
    torch.testing.assert_close(ours[1], builtin[1])


@pytest.mark.parametrize(
    "imag_diag, raises",
    [(0.009, False), (0.011, True), (-0.02, True), (float("nan"), True)],
)
def test_phase_check(imag_diag, raises):
    L, V = torch.linalg.eigh(hermitian(2, 4, 4, dtype=torch.complex128, seed=9))
    grad_V = phase_free_grad_V(V)
    # One entry of one batch member is enough.
    bump = torch.zeros(2, 4, dtype=torch.complex128)
    bump[1, 2] = 1j * imag_diag
    grad_V = grad_V + V @ torch.diag_embed(bump)
    ctx = SimpleNamespace(saved_tensors=(L, V), epsilon=1e-8)
    if raises:
        with pytest.raises(RuntimeError, match=f"^{re.escape(PHASE_MESSAGE)}$"):
            Eigengrad.backward(ctx, None, grad_V)
    else:
        Eigengrad.backward(ctx, None, grad_V)


def test_phase_dependent_loss_raises_through_autograd_and_real_input_skips_the_check():
    A = hermitian(4, 4, dtype=torch.complex128, seed=10).requires_grad_(True)
    _, V = Eigengrad.apply(A)
    with pytest.raises(RuntimeError, match=re.escape(PHASE_MESSAGE)):
        V.real.sum().backward()
    A = hermitian(4, 4, seed=10).requires_grad_(True)
    _, V = Eigengrad.apply(A)
    V.sum().backward()
    assert A.grad.dtype == torch.float64


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize(
    "epsilon, same_as",
    [
        (np.array(0.5), 0.5),
        (np.array(3), 3),
        (np.float32(0.25), 0.25),
        (np.int64(2), 2),
        (np.array([[[0.5]], [[2.0]]], dtype=np.float32), torch.tensor([[[0.5]], [[2.0]]])),
    ],
)
def test_numpy_epsilon_is_added_as_pytorch_adds_it(dtype, epsilon, same_as):
    L, V = torch.linalg.eigh(hermitian(2, 4, 4, dtype=dtype, seed=12))
    grad_V = phase_free_grad_V(V)
    ours, _ = Eigengrad.backward(SimpleNamespace(saved_tensors=(L, V), epsilon=epsilon), None, grad_V)
    expected, _ = Eigengrad.backward(
        SimpleNamespace(saved_tensors=(L, V), epsilon=same_as), None, grad_V
    )
    assert ours.dtype == expected.dtype
    torch.testing.assert_close(ours, expected)


@pytest.mark.parametrize("epsilon", [fractions.Fraction(1, 2), "0.5", 2**70])
def test_epsilon_that_pytorch_cannot_add_fails_as_the_addition_does(epsilon):
    L, V = torch.linalg.eigh(hermitian(3, 3))
    with pytest.raises(Exception) as builtin:
        L.unsqueeze(-2) - L.unsqueeze(-1) + epsilon
    ctx = SimpleNamespace(saved_tensors=(L, V), epsilon=epsilon)
    with pytest.raises(type(builtin.value), match=f"^{re.escape(str(builtin.value))}$"):
        Eigengrad.backward(ctx, None, torch.zeros_like(V))


def test_epsilon_tensor_gets_no_gradient():
    epsilon = torch.tensor(0.2, dtype=torch.float64, requires_grad=True)
    A = hermitian(4, 4, seed=11).requires_grad_(True)
    L, V = Eigengrad.apply(A, epsilon)
    W = torch.randn(4, 4, dtype=torch.float64)
    ((V * W).sum() + L.sum()).backward()
    assert epsilon.grad is None
    expected = reference_grad(L.detach(), V.detach(), torch.ones(4, dtype=torch.float64), W, 0.2)
    torch.testing.assert_close(A.grad, expected)


def test_errors_of_eigh_and_of_unpacking_reach_the_caller():
    with pytest.raises(Exception) as ours:
        Eigengrad.apply(torch.ones(2, 3))
    with pytest.raises(type(ours.value)) as builtin:
        torch.linalg.eigh(torch.ones(2, 3))
    assert str(ours.value) == str(builtin.value)

    L, V = torch.linalg.eigh(hermitian(3, 3))
    ctx = SimpleNamespace(saved_tensors=(L, V), epsilon=1e-8)
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        Eigengrad.backward(ctx, None)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        Eigengrad.backward(ctx, None, None, None)


def self_check_reference():
    """The self-check's two gradients computed here the same way."""
    torch.manual_seed(0)
    Areal = torch.randn(16, 16)
    A = ((Areal + Areal.T) / 2).requires_grad_(True)
    L, V = Eigengrad.apply(A)
    (L.sum() + (V**2).sum()).backward()
    A2 = A.detach().clone().requires_grad_(True)
    L2, V2 = torch.linalg.eigh(A2)
    (L2.sum() + (V2**2).sum()).backward()
    return A.grad, A2.grad


PROGRAM_GLOBALS = [
    "Any", "torch", "Eigengrad", "Areal", "A", "time", "start_custom", "L", "V", "loss",
    "end_custom", "custom_eig_time", "start_builtin", "A2", "L2", "V2", "loss2", "end_builtin",
    "builtin_eig_time",
]


def test_self_check_program_output():
    # -i keeps the program's namespace for one more line on standard input, which prints the
    # names that the program left there (and Python's prompts on standard error).
    run = subprocess.run(
        [sys.executable, "-i", "-m", "tarvel.linalg.eigengrad"],
        input="print([k for k in globals() if not k.startswith('__')])\n",
        capture_output=True, text=True, check=True, timeout=120,
    )
    assert run.stderr.replace(">>> ", "") == "\n"
    *program, names, last = run.stdout.split("\n")
    assert names == str(PROGRAM_GLOBALS) and last == ""
    lines = program + [""]
    number = r"\d+(\.\d+)?(e-?\d+)?"
    assert re.fullmatch(f"Custom EigBackward time = {number}", lines[0])
    assert re.fullmatch(f"Torch built-in eigh time = {number}", lines[1])
    grad, grad2 = self_check_reference()
    close = torch.allclose(grad, grad2, rtol=1e-05, atol=1e-05)
    expected = f"Custom grad:\n {grad}\nTorch   grad:\n {grad2}\nClose? {close}\n"
    assert "\n".join(lines[2:]) == expected
    assert close


def test_epsilon_is_only_used_when_grad_V_is_given():
    L, V = torch.linalg.eigh(hermitian(3, 3))
    grad_L = torch.ones(3, dtype=torch.float64)
    ctx = SimpleNamespace(saved_tensors=(L, V), epsilon=None)
    grad_A, _ = Eigengrad.backward(ctx, grad_L, None)
    torch.testing.assert_close(grad_A, torch.eye(3, dtype=torch.float64))
    with pytest.raises(TypeError):
        Eigengrad.backward(ctx, grad_L, torch.zeros_like(V))


def test_self_check_run_through_runpy_keeps_its_globals_in_its_own_namespace(capsys):
    namespace = runpy.run_module("tarvel.linalg.eigengrad", run_name="__main__")
    assert [k for k in namespace if not k.startswith("__")] == PROGRAM_GLOBALS
    assert namespace["A"].grad is not None and namespace["Eigengrad"] is Eigengrad
    assert "Close? True" in capsys.readouterr().out
