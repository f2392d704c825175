"""lobpcg(), the driver of tarvel.linalg.lobpcg: the pairs it finds, its budget, warnings and
errors, members at far scales, non-finite input, and the calls that release the GIL and stop at
Ctrl-C."""
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
import torch

from tarvel.linalg import lobpcg as L
from tarvel.linalg.spectrum import eigenDecomp

from conftest import DTYPES, EXACT, RAYLEIGH_RITZ_BREAK, generator, hermitian, real_of


def check_pairs(A, values, vectors, k, atol):
    """Ascending values equal to eigvalsh's lowest k and vectors that are their eigenvectors."""
    exact = torch.linalg.eigvalsh(A)[:, :k]
    assert torch.allclose(values, exact, atol=atol, rtol=0)
    residual = A @ vectors - vectors * values[:, None, :].to(A.dtype)
    assert residual.abs().max() < 100 * atol * max(1.0, exact.abs().max().item())
    assert torch.allclose(vectors.mH @ vectors, torch.eye(k, dtype=A.dtype).expand(A.shape[0], k, k), atol=1e-3)


@pytest.mark.parametrize("dtype", DTYPES)
def test_driver_finds_the_lowest_pairs(dtype):
    A = hermitian(40, 12, 12, dtype=dtype)
    A_before = A.clone()
    torch.manual_seed(0)
    pair = L.lobpcg(A)
    values, vectors = pair
    assert type(pair) is tuple and torch.equal(A, A_before)
    assert values.shape == (40, 1) and vectors.shape == (40, 12, 1)
    assert values.dtype == real_of(dtype) and vectors.dtype == dtype
    check_pairs(A, values, vectors, 1, 1e-12 if dtype in EXACT else 1e-4)


def test_results_follow_the_batch_order():
    # Scales far apart make the members converge in a scrambled order.
    A = hermitian(8, 10, 10, dtype=torch.float64) * torch.tensor([1, 1e-3, 1e3, 5, 1e2, 0.1, 7, 1e-2],
                                                       dtype=torch.float64)[:, None, None]
    torch.manual_seed(1)
    values, vectors = L.lobpcg(A, 2)
    check_pairs(A, values, vectors, 2, 1e-9)


@pytest.mark.parametrize("ignore", [False, 0, "", True, 1])
def test_budget_spent(ignore):
    from structlog.testing import capture_logs

    A = hermitian(5, 10, 10, dtype=torch.float64)
    torch.manual_seed(2)
    S = L.SObject(A, 2)
    torch.manual_seed(2)
    message = "Max number of iterations reached with 5 unconverged slices"
    with capture_logs() as logs:
        if ignore:
            values, vectors = L.lobpcg(A, 2, 0, None, ignore)
        else:
            with pytest.raises(RuntimeError, match=f"^{message}$"):
                L.lobpcg(A, 2, iterations=0, ignore_exeception=ignore)
    assert logs == [{"event": message, "log_level": "warning"}]
    if ignore:
        # The Rayleigh-Ritz pairs of the random start blocks, as the working state set them up.
        assert torch.equal(values, S.Theta[:, :2]) and torch.equal(vectors, S.X)


def test_warning_goes_through_the_module_logger_at_call_time(monkeypatch):
    events = []

    class Logger:
        def warning(self, *args, **kwargs):
            events.append((args, kwargs))

    monkeypatch.setattr(L, "logger", Logger())
    L.lobpcg(hermitian(3, 9, 9, dtype=torch.float64), 1, -4, None, True)
    assert events == [(("Max number of iterations reached with 3 unconverged slices",), {})]


def test_partial_convergence_with_ignore():
    from structlog.testing import capture_logs

    A = hermitian(30, 16, 16, dtype=torch.float64)
    torch.manual_seed(3)
    with capture_logs() as logs:
        values, vectors = L.lobpcg(A, 1, iterations=45, ignore_exeception=True)
    (event,) = logs
    left = int(event["event"].split(" with ")[1].split()[0])
    assert 0 < left < 30
    exact = torch.linalg.eigvalsh(A)[:, :1]
    accurate = ((values - exact).abs() < 1e-10).squeeze(1)
    assert accurate.sum() >= 30 - left
    # Every row is filled, the unconverged ones with their current blocks and own values.
    assert torch.all(torch.linalg.vector_norm(vectors, dim=1) > 0.99)
    rayleigh = (vectors.mH @ A @ vectors).squeeze(-1).squeeze(-1)
    assert torch.allclose(values.squeeze(1), rayleigh, atol=1e-8)


def test_a_zero_tolerance_is_used():
    with pytest.raises(RuntimeError, match="with 4 unconverged slices"):
        L.lobpcg(hermitian(4, 9, 9, dtype=torch.float64), 1, 30, 0.0)
    with pytest.raises(RuntimeError, match="with 4 unconverged slices"):
        L.lobpcg(hermitian(4, 9, 9, dtype=torch.float64), 1, 30, 0)


def test_stop_iteration_in_the_first_iteration_reaches_the_caller():
    # Every member's [X | P] is singular from the start: eight of nine eigenvalues are zero.
    n, k = 9, 3
    A = torch.diag_embed(torch.tensor([0.0] * (n - 1) + [1.0])).expand(4, n, n)
    torch.manual_seed(0)
    with pytest.raises(StopIteration, match=RAYLEIGH_RITZ_BREAK):
        L.lobpcg(A, k, iterations=1)


K_RANGE = "k must satisfy 0 <= k and 3k <= n = {n} .*, but got k = {k}$"


@pytest.mark.parametrize(
    "shape, dtype, k, error, match",
    [
        ((4, 9, 9), torch.float64, 4, ValueError, K_RANGE.format(n=9, k=4)),
        ((4, 9, 9), torch.float64, -1, ValueError, K_RANGE.format(n=9, k=-1)),
        ((4, 2, 2), torch.float64, 1, ValueError, K_RANGE.format(n=2, k=1)),
        # 3k is not representable in 64 bits.
        ((4, 9, 9), torch.float64, (2**64 + 2) // 3, ValueError,
         K_RANGE.format(n=9, k=6148914691236517206)),
        # Shapes and dtypes are RuntimeErrors, as PyTorch raises them.
        ((9, 9), torch.float64, 1, RuntimeError, r"A must be a 3-D tensor \(b, n, n\), but got shape \[9, 9\]"),
        ((2, 4, 9, 9), torch.float64, 1, RuntimeError, r".*but got shape \[2, 4, 9, 9\]"),
        ((3, 8, 9), torch.float64, 1, RuntimeError, ".*they are 8 by 9 matrices"),
        ((3, 9, 9), torch.float16, 1, RuntimeError,
         "A must be float32, float64, complex64 or complex128, but got torch.float16"),
        ((3, 9, 9), torch.bfloat16, 1, RuntimeError, ".*but got torch.bfloat16"),
        ((3, 9, 9), torch.int32, 1, RuntimeError, ".*but got torch.int32"),
    ],
)
def test_arguments_that_cannot_work_raise_before_any_draw(shape, dtype, k, error, match):
    A = torch.zeros(shape, dtype=dtype)
    state = torch.get_rng_state()
    with pytest.raises(error, match="^lobpcg: " + match):
        L.lobpcg(A, k)
    assert torch.equal(torch.get_rng_state(), state)


def test_a_tolerance_that_is_not_a_number_is_a_type_error():
    with pytest.raises(TypeError, match="lobpcg\\(\\): argument 'tolerance' must be float or None, not str"):
        L.lobpcg(hermitian(2, 6, 6, dtype=torch.float64), tolerance="1e-6")


def test_a_nan_tolerance_raises_before_any_draw():
    state = torch.get_rng_state()
    with pytest.raises(ValueError, match="lobpcg: tolerance must be a number or None, but got nan"):
        L.lobpcg(hermitian(2, 6, 6), tolerance=float("nan"))
    assert torch.equal(torch.get_rng_state(), state)


NON_FINITE = [(torch.float32, float("nan")), (torch.float32, float("inf")),
              (torch.float64, -float("inf")), (torch.complex128, float("nan")),
              (torch.complex64, complex(0, float("inf")))]


@pytest.mark.parametrize("dtype, value", NON_FINITE)
@pytest.mark.parametrize("ignore", [False, True])
def test_a_non_finite_member_is_named_before_any_draw(dtype, value, ignore):
    A = hermitian(5, 9, 9, dtype=dtype)
    A[3, 4, 1] = value
    A[4, 0, 0] = value
    state = torch.get_rng_state()
    message = "lobpcg: A must be finite, but the matrix at batch index 3 has a NaN or infinite entry"
    with pytest.raises(ValueError, match=message):
        L.lobpcg(A, 2, ignore_exeception=ignore)
    with pytest.raises(ValueError, match=message):
        eigenDecomp(A, lobpcg_k=1)
    assert torch.equal(torch.get_rng_state(), state)

def make_not_hermitian(A, t, kind):
    """Member t of A made non-Hermitian: one upper entry off by 1e-2, i times the member, or
    an imaginary part on the diagonal."""
    if kind == "entry":
        A[t, 2, 7] += 1e-2
    elif kind == "times i":
        A[t] *= 1j
    else:
        A[t, 5, 5] += 1e-2j


def largest_part(T):
    """Largest magnitude of a real or imaginary part, member by member."""
    parts = torch.view_as_real(T) if T.is_complex() else T
    return parts.abs().flatten(1).amax(1).double()


NOT_HERMITIAN = [(torch.float64, "entry"), (torch.float32, "entry"), (torch.complex128, "entry"),
                 (torch.complex64, "entry"), (torch.complex128, "times i"),
                 (torch.complex64, "times i"), (torch.complex64, "imaginary diagonal")]


@pytest.mark.parametrize("dtype, kind", NOT_HERMITIAN)
@pytest.mark.parametrize("layout", ["contiguous", "transposed view"])
def test_a_member_that_is_not_hermitian_is_named_before_any_draw(dtype, kind, layout):
    A = hermitian(5, 12, 12, dtype=dtype)
    for t in (3, 4):
        make_not_hermitian(A, t, kind)
    if layout == "transposed view":
        A = A.transpose(1, 2)
    difference = largest_part(A - A.mH)[3].item()
    root = torch.finfo(real_of(dtype)).eps ** 0.5
    message = ("lobpcg: A must be Hermitian, but the matrix at batch index 3 is not (the largest "
               f"entry of A - A^H is {difference:.3g}, more than sqrt(eps) = {root:.3g} times its "
               f"largest entry, {largest_part(A)[3].item():.3g})")
    state = torch.get_rng_state()
    for call in (lambda: L.lobpcg(A, 2, ignore_exeception=True), lambda: eigenDecomp(A, lobpcg_k=1)):
        with pytest.raises(ValueError) as error:
            call()
        assert str(error.value) == message
    assert torch.equal(torch.get_rng_state(), state)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("factor, refused", [(0.5, False), (2.0, True)])
def test_the_asymmetry_allowed_is_root_epsilon_times_the_largest_entry(dtype, factor, refused):
    # Largest entry exactly 1; one pair apart by factor·√ε.
    A = hermitian(2, 9, 9, dtype=dtype)
    A = A / (1.01 * largest_part(A).max().item())
    A[1, 0, 0] = 1
    A[1, 1, 4] += factor * torch.finfo(real_of(dtype)).eps ** 0.5
    if refused:
        with pytest.raises(ValueError, match="batch index 1 is not"):
            L.lobpcg(A, 1, iterations=0, ignore_exeception=True)
    else:
        L.lobpcg(A, 1, iterations=0, ignore_exeception=True)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("builder", ["plain", "masked", "wavelet", "masked wavelet"])
def test_builder_outputs_pass_the_check(dtype, builder):
    # Hermitian up to rounding (most of them not exactly), in single precision too.
    from tarvel.functions import general as G

    operators = 3 * hermitian(4, 12, 12, dtype=dtype, seed=5)
    g = generator(6)
    x = 5 * torch.randn(30, 6 if "wavelet" in builder else 4, generator=g)
    if "masked" in builder:
        x[::3, 1] = float("nan")
    W = torch.randn(4, 6, generator=g)
    H = {"plain": lambda: G.build_hamiltonian(operators, x),
         "masked": lambda: G.build_masked_hamiltonian(operators, x),
         "wavelet": lambda: G.build_hamiltonian_wavelet(operators, x, W),
         "masked wavelet": lambda: G.build_masked_hamiltonian_wavelet(operators, x, W)}[builder]()
    torch.manual_seed(0)
    values, vectors = eigenDecomp(H, lobpcg_k=2)
    check_pairs(H, values, vectors, 2, 1e-9 if dtype in EXACT else 1e-3)


@pytest.mark.parametrize("dtype", [torch.float64, torch.complex64])
@pytest.mark.parametrize("b, k", [(3, 0), (0, 1), (0, 2)])
def test_an_empty_pair_returns_at_once(dtype, b, k):
    state = torch.get_rng_state()
    values, vectors = L.lobpcg(hermitian(b, 7, 7, dtype=dtype), k)
    assert values.shape == (b, k) and vectors.shape == (b, 7, k)
    assert values.dtype == real_of(dtype) and vectors.dtype == dtype
    assert torch.equal(torch.get_rng_state(), state)


# Scales far beyond the range in which the squares of a Gram matrix stay representable, beside
# an ordinary member; each member must be as accurate, against its own spectrum, as alone.
FAR_SCALES = {torch.float32: (1e-30, 1.0, 1e30), torch.complex64: (1e-30, 1.0, 1e30),
              torch.float64: (1e-160, 1.0, 1e200), torch.complex128: (1e-300, 1.0, 1e200)}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("k", [1, 4])
def test_members_at_far_scales_are_solved_as_accurately_as_ordinary_ones(dtype, k):
    scales = FAR_SCALES[dtype]
    base = hermitian(8 * len(scales), 24, 24, dtype=dtype, seed=k)
    factor = torch.tensor(scales, dtype=real_of(dtype)).repeat_interleave(8)
    wide = torch.complex128 if dtype.is_complex else torch.float64
    exact = torch.linalg.eigvalsh(base.to(wide))[:, :k]
    spread = exact.abs().amax(1, keepdim=True)
    errors = []
    for A in (base[8:16], base * factor[:, None, None]):
        torch.manual_seed(2)
        values, vectors = L.lobpcg(A, k)
        rows = slice(8, 16) if A.shape[0] == 8 else slice(None)
        scale = factor[rows, None].double()
        errors.append(((values.double() / scale - exact[rows]) / spread[rows]).abs().max().item())
        # At each member's own scale: the norm of the residual would square it.
        V = vectors.to(wide)
        residual = (A.to(wide) * (1 / scale)[:, :, None]) @ V - V * (values.double() / scale).to(wide)[:, None, :]
        relative = torch.linalg.vector_norm(residual, dim=1) / spread[rows]
        assert relative.max().item() < (1e-4 if dtype in (torch.float32, torch.complex64) else 1e-12)
    ordinary, mixed = errors
    assert mixed <= max(4 * ordinary, 10 * torch.finfo(real_of(dtype)).eps)


# Exponents that take a batch whose largest entries lie in [0.5, 1) far from the ordinary
# range: beyond 2^±(a quarter of the exponent range), and to the top of the finite numbers and
# down among the subnormal ones.
FAR_EXPONENTS = {torch.float32: (60, -60, 125, -140), torch.float64: (400, -400, 1020, -1060)}
FAR_EXPONENTS[torch.complex64] = FAR_EXPONENTS[torch.float32]
FAR_EXPONENTS[torch.complex128] = FAR_EXPONENTS[torch.float64]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("position", range(4))
def test_a_member_far_from_the_ordinary_range_gives_the_bits_of_its_scaled_problem(dtype, position):
    # Entries on a grid of 2^-8, so that even the subnormal scale holds them exactly: the batch
    # scaled by a far power of two is solved as the batch itself, every product formed at the
    # member's own scale, and only the eigenvalues are scaled back (rounded once, if at all).
    A = hermitian(6, 12, 12, dtype=dtype)
    parts = torch.view_as_real(A) if dtype.is_complex else A
    parts.copy_(torch.round(parts / parts.abs().flatten(1).amax(1).view(-1, *[1] * (parts.dim() - 1)) * 255) / 256)
    exponent = FAR_EXPONENTS[dtype][position]
    results = []
    for batch in (A, A * 2.0**exponent):
        torch.manual_seed(9)
        results.append(L.lobpcg(batch, 2))
    (values, vectors), (far_values, far_vectors) = results
    assert torch.equal(far_vectors, vectors)
    assert torch.equal(far_values, values * 2.0**exponent)


def scaled_by_powers_of_two(A, exponents):
    """A (b, n, n) times 2^exponents[t], member by member, exactly (in two steps where one
    power of two would leave the range of a double)."""
    half = torch.div(exponents, 2, rounding_mode="trunc")
    factor = lambda e: torch.pow(2.0, e.double())[:, None, None]
    return A * factor(half) * factor(exponents - half)


def edge_members(kind, dtype, scale, n, seed):
    """Four members at `scale`: random ones whose spectral radius is `scale`, or positive
    definite ones of spectrum 3·10^[-3, 0] times `scale` (graded), made in double precision
    and rounded to `dtype` (in the subnormal range, coarsely)."""
    wide = torch.complex128 if dtype.is_complex else torch.float64
    g = generator(seed)
    if kind == "random":
        B = hermitian(4, n, n, dtype=wide, seed=seed)
        B = B / torch.linalg.matrix_norm(B, ord=2)[:, None, None]
    else:
        Q = torch.linalg.qr(torch.randn(4, n, n, dtype=wide, generator=g))[0]
        spectrum = 3 * 10 ** torch.linspace(-3, 0, n, dtype=torch.float64)
        B = (Q * spectrum.to(wide)) @ Q.mH
        B = (B + B.mH) / 2
    return (B * scale).to(dtype)


# Members at the edges of their dtype's range (dtype, kind, scale, n): just below the largest
# finite number, with subnormal entries, and graded positive-definite members whose products
# squared and cubed fell below the normal range at their own scale.
EDGES = [
    (torch.float32, "random", 3e38, 24), (torch.float32, "random", 1e37, 24),
    (torch.float32, "random", 1e-40, 24), (torch.float32, "random", 1e-44, 24),
    (torch.float32, "graded", 2.0**-36, 32), (torch.float32, "graded", 2.0**-34, 16),
    (torch.complex64, "random", 3e38, 24), (torch.complex64, "random", 1e-40, 24),
    (torch.complex64, "random", 1e-44, 24), (torch.complex64, "graded", 2.0**-36, 32),
    (torch.float64, "random", 1.5e308, 24), (torch.float64, "random", 1.5e308, 130),
    (torch.float64, "random", 1e-310, 24), (torch.float64, "random", 1e-321, 24),
    (torch.complex128, "random", 1.5e308, 24), (torch.complex128, "random", 1e-310, 24),
    (torch.complex128, "random", 1e-321, 24),
]


@pytest.mark.parametrize("dtype, kind, scale, n", EDGES)
@pytest.mark.parametrize("k", [1, 4, 5])
def test_members_at_the_edges_of_the_range_are_as_accurate_as_ordinary_ones(dtype, kind, scale, n, k):
    # Four edge members beside four ordinary ones, against eigvalsh in double precision of the
    # same matrices, relative to each member's spectral radius. An eigenvalue among the
    # subnormal numbers is no closer to the exact one than its rounding to the dtype, and one
    # step of their spacing may separate it from that: neither is counted as an error.
    wide = torch.complex128 if dtype.is_complex else torch.float64
    A = torch.cat([edge_members(kind, dtype, scale, n, seed=k), hermitian(4, n, n, dtype=dtype, seed=k + 10)])
    exact = torch.linalg.eigvalsh(A.to(wide))
    torch.manual_seed(3)
    values, vectors = L.lobpcg(A, k)
    lowest = exact[:, :k]
    info = torch.finfo(real_of(dtype))
    rounding = (lowest.to(real_of(dtype)).double() - lowest).abs() + info.tiny * info.eps
    spread = exact.abs().amax(1)
    error = ((values.double() - lowest).abs() - rounding).clamp_min(0).amax(1) / spread
    edge, ordinary = error[:4].max().item(), error[4:].max().item()
    assert edge <= max(4 * ordinary, 10 * info.eps)
    # The vectors, at the members' own scale (a power of two per member): residuals against
    # their Rayleigh quotients.
    exponents = torch.frexp(spread)[1]
    A_own = scaled_by_powers_of_two(A.to(wide), -exponents)
    V = vectors.to(wide)
    AV = A_own @ V
    rayleigh = (V.mH @ AV).diagonal(dim1=1, dim2=2)
    residual = torch.linalg.vector_norm(AV - V * rayleigh[:, None, :], dim=1).amax(1)
    relative = residual / torch.linalg.matrix_norm(A_own, ord=2)
    assert relative.max().item() < (1e-4 if dtype in (torch.float32, torch.complex64) else 1e-12)

@pytest.mark.parametrize("dtype", DTYPES)
def test_members_solved_by_their_start_block(dtype):
    n = 10
    A = hermitian(8, n, n, dtype=dtype)
    A[0] = 0
    A[1] = torch.eye(n)
    A[2] = 2 * torch.eye(n)
    A[3] = torch.diag(torch.arange(n, dtype=torch.float64).flip(0)).to(dtype)
    A[4] = torch.diag(torch.randn(n, dtype=torch.float64)).to(dtype)
    torch.manual_seed(4)
    values, vectors = L.lobpcg(A)
    assert not values.isnan().any() and not vectors.isnan().any()
    check_pairs(A, values, vectors, 1, 1e-12 if dtype in EXACT else 1e-4)


def test_a_member_alone_and_beside_large_scale_members():
    A = hermitian(16, 12, 12, dtype=torch.float64) * 1e6
    A[0] /= 1e6
    results = []
    for batch in (A[:1], A):
        torch.manual_seed(6)
        values, vectors = L.lobpcg(batch)
        residual = batch[0] @ vectors[0] - vectors[0] * values[0]
        results.append(torch.linalg.vector_norm(residual).item())
    assert max(results) < 1e-13


def test_float32_k1_does_not_pass_unconverged_blocks():
    # A random projection of the residual can be near zero for one column; the exact column
    # norms cannot.
    worst = 0.0
    for seed in range(2):
        A = hermitian(1000, 12, 12, dtype=torch.float32, seed=seed)
        torch.manual_seed(seed)
        values, vectors = L.lobpcg(A)
        A64, V, lam = A.double(), vectors.double(), values.double()
        r = torch.linalg.vector_norm(A64 @ V - V * lam[:, None, :], dim=1)
        norm = torch.linalg.matrix_norm(A64, ord=2)[:, None]
        worst = max(worst, (r / ((norm + lam.abs()) * torch.linalg.vector_norm(V, dim=1))).max().item())
    assert worst < 1e-3


@pytest.mark.parametrize("n", [8, 12, 16])
def test_default_budget_suffices_for_random_batches(n):
    A = hermitian(1000, n, n, dtype=torch.float64, seed=n)
    torch.manual_seed(n)
    values, vectors = L.lobpcg(A)
    check_pairs(A, values, vectors, 1, 1e-12)


def test_gil_is_released_while_iterating():
    import threading

    A = hermitian(400, 24, 24, dtype=torch.float64)
    ticks = []
    done = threading.Event()

    def solve():
        L.lobpcg(A, 2, iterations=30, ignore_exeception=True)
        done.set()

    worker = threading.Thread(target=solve)
    worker.start()
    while not done.is_set():
        ticks.append(None)
        done.wait(0.001)
    worker.join()
    assert len(ticks) > 5


def hard_batch(b, n, k, dtype, seed):
    """Random members with, in front, a member whose lowest eigenvalue is repeated k + 1 times,
    the zero matrix, 2·I, a diagonal matrix and a member scaled by 1e6."""
    A = hermitian(b, n, n, dtype=dtype, seed=seed)
    g = generator(seed)
    Q = torch.linalg.qr(torch.randn(n, n, dtype=dtype, generator=g))[0]
    values = torch.arange(1, n + 1, dtype=torch.float64)
    values[: k + 1] = -1
    A[0] = (Q * values.to(dtype)) @ Q.mH
    A[1] = 0
    A[2] = 2 * torch.eye(n)
    A[3] = torch.diag(torch.randn(n, dtype=torch.float64, generator=g)).to(dtype)
    A[4] *= 1e6
    return A


@pytest.mark.parametrize(
    "n,k,dtype",
    [(8, 2, torch.float32), (10, 3, torch.float64), (10, 3, torch.complex64),
     (16, 4, torch.float64), (16, 4, torch.float32), (16, 4, torch.complex128)],
)
def test_k_above_one_converges_with_defaults(n, k, dtype):
    # Once some pairs of a member converge, their residual columns are rounding noise inside
    # span[X | P]; the basis of that member loses rank. With k close to n / 3 that happens in
    # nearly every call.
    for seed in range(2):
        A = hard_batch(60, n, k, dtype, seed)
        torch.manual_seed(seed)
        values, vectors = L.lobpcg(A, k)
        exact = torch.linalg.eigvalsh(A.to(torch.complex128 if dtype.is_complex else torch.float64))
        scale = exact.abs().amax(-1, keepdim=True).clamp_min(1e-300)
        error = ((values.double() - exact[:, :k]) / scale).abs().max().item()
        assert error < (1e-13 if dtype in EXACT else 1e-5)
        assert not vectors.isnan().any()


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n,k", [(12, 1), (10, 3)])
def test_per_member_loops_agree_with_the_batched_steps(dtype, n, k):
    # A contiguous batch of small matrices is iterated by hand-written per-member loops; the
    # same values laid out with other strides take the batched ATen steps. Same draws, so the
    # pairs agree to rounding (a member may converge one iteration apart).
    A = hermitian(30, n, n, dtype=dtype)
    strided = A.transpose(1, 2).contiguous().transpose(1, 2)
    assert torch.equal(strided, A) and not strided.is_contiguous()
    torch.manual_seed(5)
    values, vectors = L.lobpcg(A, k)
    torch.manual_seed(5)
    values_ref, vectors_ref = L.lobpcg(strided, k)
    atol = 1e-11 if dtype in EXACT else 1e-4
    assert torch.allclose(values, values_ref, rtol=0, atol=atol)
    projector = vectors @ vectors.mH
    assert torch.allclose(projector, vectors_ref @ vectors_ref.mH, rtol=0, atol=100 * atol)


@pytest.mark.parametrize("dtype", [torch.float64, torch.complex128])
@pytest.mark.parametrize("k", [1, 3, 5])
def test_large_matrices_pass_on_their_true_residual(dtype, k):
    # For k >= 2 at this size the driver multiplies A with the W block only in most iterations
    # and carries AX along by the Rayleigh-Ritz coefficients in between (k = 3 through the
    # per-member loops, k = 5 through the batched steps); k = 1 takes the whole product. Every
    # pair returned must still meet the tolerance with its true residual, measured as the
    # convergence test measures it (the sketched norm is redrawn from the same seed).
    b, n = 6, 136
    A = hermitian(b, n, n, dtype=dtype)
    A[0] *= 1e6
    torch.manual_seed(3)
    A_norm = torch.linalg.matrix_norm(torch.randn(b, k, n, dtype=dtype) @ A)
    torch.manual_seed(3)
    values, vectors = L.lobpcg(A, k)
    theta = values.to(dtype)
    r = torch.linalg.vector_norm(A @ vectors - vectors * theta[:, None, :], dim=1)
    x = torch.linalg.vector_norm(vectors, dim=1)
    ratio = r / ((A_norm[:, None] + values.abs()) * x)
    assert ratio.max() < 1e-14
    check_pairs(A, values, vectors, k, 1e-8 * A.abs().max().item())


# ---- threads and interrupts --------------------------------------------------------------------


INTERRUPTIBLE = {
    "solve_ortho": "L.solve_ortho(torch.randn(2, 30, 3, dtype=torch.float64), "
                   "torch.randn(2, 30, 2, dtype=torch.float64), 1e-30, 10**9, 1)",
    "lobpcg": "A = torch.randn(4, 30, 30, dtype=torch.float64); "
              "L.lobpcg(A + A.mT, k=2, iterations=10**9, tolerance=0.0)",
}


@pytest.mark.parametrize("call", INTERRUPTIBLE.values(), ids=INTERRUPTIBLE.keys())
def test_a_long_loop_stops_at_ctrl_c(call):
    code = f"import torch\nfrom tarvel.linalg import lobpcg as L\nprint('ready', flush=True)\n{call}\n"
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=os.environ.copy())
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert child.returncode != 0 and "KeyboardInterrupt" in err, err


@pytest.fixture
def one_thread():
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def test_other_threads_run_while_a_kernel_runs(one_thread):
    # The kernel releases the GIL: a Python thread counts about as fast while the main thread
    # is inside one long solve_ortho as while it sleeps (holding the GIL, the call would
    # nearly freeze the count).
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    def rate(action):
        before, start = count[0], time.perf_counter()
        action()
        return (count[0] - before) / (time.perf_counter() - start)

    U = torch.randn(2, 40, 3, dtype=torch.float64)
    V = torch.randn(2, 40, 2, dtype=torch.float64)
    start = time.perf_counter()
    L.solve_ortho(U, V, 1e-30, 20, 1)
    passes = max(20, int(20 * 0.3 / (time.perf_counter() - start)))  # about 0.3 s
    worker = threading.Thread(target=counter)
    worker.start()
    try:
        sleeping = rate(lambda: time.sleep(0.3))
        solving = rate(lambda: L.solve_ortho(U, V, 1e-30, passes, 1))
    finally:
        stop.set()
        worker.join()
    assert solving > 0.2 * sleeping, (solving, sleeping)
