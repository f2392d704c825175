import inspect

import pytest
import torch

from tarvel.initialization import normal
from tarvel.initialization.normal import (
    initialize_input_output_operators_normal,
    initialize_input_output_operators_normal_povm,
    initialize_input_polynomial_parameter_operators_normal_povm,
    initialize_operator_set,
    normal_initialization,
)

CTYPE = {torch.float32: torch.complex64, torch.float64: torch.complex128}


@pytest.fixture(params=[torch.float32, torch.float64], ids=["float32", "float64"])
def default_dtype(request):
    old = torch.get_default_dtype()
    torch.set_default_dtype(request.param)
    yield request.param
    torch.set_default_dtype(old)


# Plain PyTorch references of the two building blocks, written out literally.
def ref_block(dim, means, stds, dtype=None):
    mean = torch.einsum("i,j->ij", means, torch.ones(dim))
    std = torch.einsum("i,j->ij", stds, torch.ones(dim))
    return torch.normal(mean=mean, std=std).to(dtype or torch.get_default_dtype())


def ref_set(n, means, stds, complex=True):
    m = n * (n - 1) // 2
    diags = ref_block(n, means, stds)
    triu = ref_block(m, means, stds)
    if complex:
        triu = triu + ref_block(m, means, stds) * 1j
    return diags, triu


def assert_same(got, want):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        assert torch.equal(g, w)


def seeded(fn, *args, seed=5, **kwargs):
    torch.manual_seed(seed)
    return fn(*args, **kwargs)


def test_signatures_follow_the_module_order():
    names = [n for n in vars(normal) if not n.startswith("_") and callable(getattr(normal, n))]
    assert [n for n in names if n not in ("Any", "torch")] == [
        "normal_initialization",
        "initialize_operator_set",
        "initialize_input_output_operators_normal",
        "initialize_input_output_operators_normal_povm",
        "initialize_input_polynomial_parameter_operators_normal_povm",
    ]
    assert str(inspect.signature(normal_initialization)) == "(dim, means, stds, device, dtype=None)"
    assert str(inspect.signature(initialize_operator_set)) == (
        "(hilbert_space_dims, means, stds, device='cpu', complex=True)"
    )
    tail = "initialization_mean_per_operator=None, initialization_std_per_operator=None, device='cpu', complex=True)"
    assert str(inspect.signature(initialize_input_output_operators_normal_povm)) == (
        "(input_operator_count, output_operator_count, hilbert_space_dims, " + tail
    )
    assert str(inspect.signature(initialize_input_polynomial_parameter_operators_normal_povm)) == (
        "(input_operator_count, polynomial_operator_count, parameter_operator_count, "
        "hilbert_space_dims, " + tail
    )


@pytest.mark.parametrize("means_dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("complex", [True, False])
def test_operator_set_draws_like_the_reference(default_dtype, means_dtype, complex):
    means = torch.randn(5, dtype=means_dtype)
    stds = torch.rand(5, dtype=means_dtype) + 0.1
    got = seeded(initialize_operator_set, 4, means, stds, "cpu", complex)
    assert_same(got, seeded(ref_set, 4, means, stds, complex))
    diags, triu = got
    assert diags.shape == (5, 4) and triu.shape == (5, 6)
    assert diags.dtype == default_dtype
    assert triu.dtype == (CTYPE[default_dtype] if complex else default_dtype)


def test_float64_means_are_drawn_in_float64_then_cast(default_dtype):
    means = torch.randn(3, dtype=torch.float64)
    stds = torch.rand(3, dtype=torch.float64)
    got = seeded(normal_initialization, 40, means, stds, "cpu")
    torch.manual_seed(5)
    draw = torch.normal(means[:, None].expand(3, 40).clone(), stds[:, None].expand(3, 40).clone())
    assert torch.equal(got, draw.to(default_dtype))


@pytest.mark.parametrize("dtype", [None, False, 0, torch.float64, torch.float16])
def test_normal_initialization_dtype(dtype):
    means, stds = torch.zeros(2), torch.ones(2)
    out = normal_initialization(7, means, stds, torch.device("cpu"), dtype)
    assert out.shape == (2, 7)
    assert out.dtype == (dtype or torch.get_default_dtype())


def test_zero_std_gives_the_means_exactly(default_dtype):
    means = torch.tensor([1.5, -2.0, 0.25], dtype=torch.float64)
    stds = torch.zeros(3)
    diags, triu = initialize_operator_set(4, means, stds)
    assert torch.equal(diags, means[:, None].expand(3, 4).to(default_dtype))
    assert torch.equal(triu.real, means[:, None].expand(3, 6).to(default_dtype))
    assert torch.equal(triu.imag, triu.real)
    _, real_triu = initialize_operator_set(4, means, stds, complex=False)
    assert torch.equal(real_triu, triu.real)


def test_one_dimensional_space_has_an_empty_complex_triangle():
    diags, triu = initialize_operator_set(1, torch.zeros(3), torch.ones(3))
    assert diags.shape == (3, 1)
    assert triu.shape == (3, 0) and triu.dtype == CTYPE[torch.get_default_dtype()]


def test_length_mismatch_raises_before_any_draw():
    torch.manual_seed(1)
    with pytest.raises(ValueError, match=r"^Length of means and stds must match\.$"):
        initialize_operator_set(3, torch.zeros(3), torch.ones(2))
    after = torch.randn(4)
    torch.manual_seed(1)
    assert torch.equal(after, torch.randn(4))


def test_real_sets_draw_less_and_shift_later_draws():
    means, stds = torch.zeros(2), torch.ones(2)
    torch.manual_seed(3)
    initialize_operator_set(3, means, stds, complex=False)
    after_real = torch.randn(4)
    torch.manual_seed(3)
    initialize_operator_set(3, means, stds, complex=True)
    assert not torch.equal(after_real, torch.randn(4))


def test_input_output_sets_draw_in_order():
    mean = torch.randn(5)
    std = torch.rand(5)
    got = seeded(initialize_input_output_operators_normal, 2, 3, 4, mean, std)
    torch.manual_seed(5)
    want = ref_set(4, mean[:2], std[:2]) + ref_set(4, mean[2:], std[2:])
    assert_same(got, want)


def test_povm_output_matrices_are_row_major_draws():
    mean = torch.randn(5)
    std = torch.rand(5)
    got = seeded(initialize_input_output_operators_normal_povm, 2, 3, 4, mean, std)
    torch.manual_seed(5)
    input_set = ref_set(4, mean[:2], std[:2])
    outputs = ref_block(16, mean[2:], std[2:]) + ref_block(16, mean[2:], std[2:]) * 1j
    assert_same(got, input_set + (outputs.reshape(3, 4, 4),))


def test_input_set_is_the_same_for_all_three_functions():
    mean = torch.randn(6)
    std = torch.rand(6)
    alone = seeded(initialize_operator_set, 3, mean[:2], std[:2])
    for result in (
        seeded(initialize_input_output_operators_normal, 2, 4, 3, mean, std),
        seeded(initialize_input_output_operators_normal_povm, 2, 4, 3, mean, std),
        seeded(initialize_input_polynomial_parameter_operators_normal_povm, 2, 3, 1, 3, mean, std),
    ):
        assert_same(result[:2], alone)


@pytest.mark.parametrize("complex", [True, False])
def test_polynomial_function_extends_the_povm_function(complex):
    mean = torch.randn(7)
    std = torch.rand(7)
    five = seeded(initialize_input_polynomial_parameter_operators_normal_povm, 2, 3, 2, 3, mean, std,
                  complex=complex)
    three = seeded(initialize_input_output_operators_normal_povm, 2, 3, 3, mean[:5], std[:5],
                   complex=complex)
    assert_same(five[:3], three)
    torch.manual_seed(5)
    seeded(initialize_input_output_operators_normal_povm, 2, 3, 3, mean[:5], std[:5], complex=complex)
    assert_same(five[3:], ref_set(3, mean[5:], std[5:], complex))
    shapes = [tuple(t.shape) for t in five]
    assert shapes == [(2, 3), (2, 3), (3, 3, 3), (2, 3), (2, 3)]
    assert all(t.is_complex() == complex for t in five[1:3] + five[4:])


def test_default_vectors_are_zero_mean_and_inverse_sqrt_2n():
    # N = 8: every operator drawn with mean 0 and standard deviation 0.25.
    got = seeded(initialize_input_output_operators_normal, 2, 3, 8)
    want = seeded(initialize_input_output_operators_normal, 2, 3, 8, torch.zeros(5),
                  torch.full((5,), 0.25))
    assert_same(got, want)
    means = torch.arange(5.0)
    got = seeded(initialize_input_output_operators_normal_povm, 2, 3, 8, means)
    want = seeded(initialize_input_output_operators_normal_povm, 2, 3, 8, means,
                  torch.full((5,), 0.25))
    assert_same(got, want)


def test_caller_vectors_are_left_unchanged():
    mean = torch.zeros(6)
    std = torch.ones(6)
    initialize_input_polynomial_parameter_operators_normal_povm(2, 2, 2, 4, mean, std)
    initialize_input_output_operators_normal(3, 3, 4, initialization_std_per_operator=std)
    assert torch.equal(std, torch.ones(6)) and torch.equal(mean, torch.zeros(6))


def test_last_block_takes_every_remaining_entry():
    mean, std = torch.zeros(7), torch.ones(7)
    *_, output_diags, output_triu = initialize_input_output_operators_normal(2, 3, 4, mean, std)
    assert output_diags.shape == (5, 4) and output_triu.shape == (5, 6)
    with pytest.raises(ValueError, match="must have 3 entries for the output operators"):
        initialize_input_output_operators_normal_povm(2, 3, 4, mean, std)


def test_general_set_with_zero_std_holds_the_mean_everywhere():
    *_, output = initialize_input_output_operators_normal_povm(
        1, 1, 2, torch.tensor([0.0, 3.0]), torch.zeros(2), complex=False)
    assert torch.equal(output, torch.full((1, 2, 2), 3.0))


def test_length_mismatch_in_composites():
    # Input slices already differ: nothing is drawn.
    torch.manual_seed(2)
    with pytest.raises(ValueError, match="Length of means and stds must match."):
        initialize_input_output_operators_normal(3, 2, 4, torch.zeros(5), torch.ones(2))
    assert torch.equal(torch.randn(3), seeded(torch.randn, 3, seed=2))
    # Only the parameter slices differ: input and polynomial sets are drawn first.
    torch.manual_seed(2)
    with pytest.raises(ValueError, match="Length of means and stds must match."):
        initialize_input_polynomial_parameter_operators_normal_povm(
            1, 1, 2, 3, torch.zeros(4), torch.ones(5))
    assert not torch.equal(torch.randn(3), seeded(torch.randn, 3, seed=2))


# ---- malformed calls -------------------------------------------------------------------------

Z3, O3 = torch.zeros(3), torch.ones(3)
NORMAL_MALFORMED = {
    "negative input count": (initialize_input_output_operators_normal, (-1, 3, 4), ValueError,
                             "input_operator_count must be non-negative, but got -1"),
    "negative output count": (initialize_input_output_operators_normal_povm, (2, -1, 4), ValueError,
                              "output_operator_count must be non-negative"),
    "negative polynomial count": (initialize_input_polynomial_parameter_operators_normal_povm, (1, -2, 1, 4),
                                  ValueError, "polynomial_operator_count must be non-negative"),
    "negative parameter count": (initialize_input_polynomial_parameter_operators_normal_povm, (1, 2, -1, 4),
                                 ValueError, "parameter_operator_count must be non-negative"),
    "negative dimension": (initialize_operator_set, (-1, Z3, O3), ValueError,
                           "hilbert_space_dims must be non-negative"),
    "negative dim": (normal_initialization, (-2, Z3, O3, "cpu"), ValueError, "dim must be non-negative"),
    "vectors too short": (initialize_input_output_operators_normal, (2, 2, 4, Z3, O3), ValueError,
                          r"must have an entry per operator, 4 \(input 2 \+ output 2\), but have 3"),
    "complex means": (normal_initialization, (2, Z3 + 1j, O3, "cpu"), RuntimeError,
                      "means must be real, but got torch.complex64"),
    "complex mean vector": (initialize_input_output_operators_normal, (1, 2, 4, Z3 * 1j, O3), RuntimeError,
                            "initialization_mean_per_operator must be real"),
    "means of rank 2": (initialize_operator_set, (4, torch.zeros(3, 1), torch.ones(3, 1)), RuntimeError,
                        r"means must be a 1-D tensor \(operator_count\)"),
    "stds of another length": (normal_initialization, (2, Z3, torch.ones(2), "cpu"), RuntimeError,
                               r"stds must have as many entries as means \(3\)"),
    "mean as a list": (normal_initialization, (2, [0.0], O3, "cpu"), TypeError,
                       "argument 'means' must be Tensor, not list"),
    "dtype as a string": (normal_initialization, (2, Z3, O3, "cpu", "float64"), TypeError,
                          r"^normal_initialization\(\): argument 'dtype' must be torch.dtype, not str$"),
    "std vector as a list": (initialize_input_output_operators_normal, (1, 2, 4, None, [1.0] * 3), TypeError,
                             "argument 'initialization_std_per_operator' must be Tensor or None, not list"),
    # The Part's own message where the slices of the two vectors differ in length.
    "povm output slices differ": (initialize_input_output_operators_normal_povm, (1, 2, 4, Z3, torch.ones(4)),
                                  ValueError, r"^Length of means and stds must match\.$"),
}


@pytest.mark.parametrize("case", NORMAL_MALFORMED.keys())
def test_malformed_calls_name_the_argument_and_draw_nothing(case):
    fn, args, error, words = NORMAL_MALFORMED[case]
    torch.manual_seed(3)
    expected = torch.randn(4)
    torch.manual_seed(3)
    with pytest.raises(error, match=words):
        fn(*args)
    if case != "povm output slices differ":  # that one draws the input set first
        assert torch.equal(torch.randn(4), expected)
