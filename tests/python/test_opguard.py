import pytest
import torch

from tarvel.initialization.opguard import validate_input_output_operators, validate_operator

from conftest import hermitian


def hermitian_set(count, n, dtype=torch.complex128):
    return hermitian(count, n, n, dtype=dtype)


def general(count, n, dtype=torch.complex128):
    a = torch.randn(count, n, n, dtype=dtype)
    a[:, 0, 1] = a[:, 1, 0] + 1
    return a


DIM = "Input operators must have 3 dimensions (operator_count, dim, dim)."


@pytest.mark.parametrize(
    "operators, kwargs, message",
    [
        ([[1.0]], {}, "Input operators must be a torch.Tensor."),
        (torch.zeros(4, 4), {}, DIM),
        # Type, rank and shape come before the complexity check.
        (torch.zeros(2, 3, 4, 5), {"complex": False}, DIM),
        (torch.zeros(3, 4, 5), {}, "Input operators must be square matrices."),
        (hermitian_set(2, 4, torch.float64), {}, "Input operators must be complex."),
        (hermitian_set(2, 4), {"complex": False}, "Input operators must not be complex."),
        (hermitian_set(2, 4, torch.float64), {"complex": False}, None),
        (hermitian_set(2, 4), {"expected_dim": 4}, None),
        (hermitian_set(2, 4), {"expected_dim": 5}, "Input operators must have hilbert space dim 5."),
        # The dimension is compared and printed as given, not converted to an integer first.
        (hermitian_set(2, 4), {"expected_dim": 4.0}, None),
        (hermitian_set(2, 4), {"expected_dim": 4.5}, "Input operators must have hilbert space dim 4.5."),
        (hermitian_set(2, 4), {"expected_dim": True}, "Input operators must have hilbert space dim True."),
        (torch.zeros(4, 4), {"expected_dim": 4.0}, DIM),
        # The dimension is checked before symmetry.
        (general(2, 4), {"expected_dim": 5}, "Input operators must have hilbert space dim 5."),
        (general(2, 4), {}, "Input operators must be Hermitian."),
        (general(2, 4), {"hermitian": False}, None),
        (general(2, 4, torch.float64), {"complex": 0, "hermitian": []}, None),
    ],
)
def test_validate_operator_checks_in_order(operators, kwargs, message):
    if message is None:
        assert validate_operator(operators, "input", **kwargs) is None
    else:
        with pytest.raises(ValueError) as info:
            validate_operator(operators, "input", **kwargs)
        assert str(info.value) == message


@pytest.mark.parametrize("name, prefix", [("input", "Input"), ("OUTPUT", "Output"), ("pOLY op", "Poly op")])
def test_message_prefix_is_the_capitalized_name(name, prefix):
    with pytest.raises(ValueError, match=f"^{prefix} operators must be square matrices.$"):
        validate_operator(torch.zeros(1, 2, 3), name)


def test_name_is_only_used_when_a_check_fails():
    assert validate_operator(hermitian_set(1, 3), name=None) is None
    with pytest.raises(AttributeError):
        validate_operator(torch.zeros(3), name=None)


@pytest.mark.parametrize(
    "delta, passes",
    [(1e-9, True), (1e-3, False), (float("nan"), False)],
)
@pytest.mark.parametrize("dtype", [torch.complex128, torch.float64])
def test_hermitian_tolerance_edge(delta, passes, dtype):
    a = hermitian_set(3, 4, dtype)
    a[1, 0, 2] += delta
    complex = dtype.is_complex
    if passes:
        validate_operator(a, "input", complex=complex)
    else:
        with pytest.raises(ValueError, match="^Input operators must be Hermitian.$"):
            validate_operator(a, "input", complex=complex)


NONE_MESSAGE = "If provided by the user, both input and output operators must not be None."
SAME_DIM = "Input and Output operators must have the same hilbert space dimension."


@pytest.mark.parametrize(
    "input_operators, output_operators, complex, error, message",
    [
        (None, hermitian_set(2, 4), True, ValueError, NONE_MESSAGE),
        (hermitian_set(2, 4), None, True, ValueError, NONE_MESSAGE),
        (None, "anything", True, ValueError, NONE_MESSAGE),
        # The dimensions are compared before any type or rank check.
        (hermitian_set(3, 4, torch.float64), hermitian_set(2, 5), True, ValueError, SAME_DIM),
        (torch.zeros(3, 4, 4, 2), torch.zeros(2, 4, 5), True, ValueError, SAME_DIM),
        (torch.zeros(3), hermitian_set(2, 4), True, IndexError, "tuple index out of range"),
        ([1], hermitian_set(2, 4), True, AttributeError, None),
        (hermitian_set(3, 4).numpy(), hermitian_set(2, 4), True, ValueError, "Input operators must be a torch.Tensor."),
        (hermitian_set(3, 4), hermitian_set(2, 4), True, None, None),
        (hermitian_set(3, 4, torch.float64), hermitian_set(2, 4, torch.float64), False, None, None),
        (hermitian_set(3, 4), hermitian_set(2, 4, torch.float64), True, ValueError, "Output operators must be complex."),
        (hermitian_set(3, 4), general(2, 4), True, ValueError, "Output operators must be Hermitian."),
        (general(3, 4), general(2, 4), True, ValueError, "Input operators must be Hermitian."),
    ],
)
def test_validate_input_output_operators(input_operators, output_operators, complex, error, message):
    if error is None:
        assert validate_input_output_operators(input_operators, output_operators, complex) is None
        return
    with pytest.raises(error) as info:
        validate_input_output_operators(input_operators, output_operators, complex=complex)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "upper, lower, passes",
    [
        # |a - b| <= 1e-8 + 1e-5 * |b| at both mirrored places.
        (1.0, 1.0 + 1.0e-5, True),
        (1.0, 1.0 + 1.05e-5, False),
        (0.0, 0.9e-8, True),
        (0.0, 1.1e-8, False),
        (100.0, 100.0 + 0.99e-3, True),
        (100.0, 100.0 + 1.02e-3, False),
    ],
)
def test_hermitian_check_uses_allclose_default_tolerances(upper, lower, passes):
    a = hermitian_set(2, 3, torch.float64)
    a[1, 0, 2], a[1, 2, 0] = upper, lower
    if passes:
        validate_operator(a, "input", complex=False)
    else:
        with pytest.raises(ValueError, match="^Input operators must be Hermitian.$"):
            validate_operator(a, "input", complex=False)
