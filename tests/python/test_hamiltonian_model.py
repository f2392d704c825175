import collections.abc
import typing

import pytest
import torch

from tarvel.functions.general import build_masked_hamiltonian
from tarvel.functions.hamiltonian import (NOT_COMPLIANT_MODEL_ERROR, ModelTypes,
                                          build_hamiltonian_from_model)

from conftest import generator, hermitian

K, Q, N, T = 3, 2, 4, 5


def operator_set(count, seed):
    return hermitian(count, N, N, dtype=torch.complex64, seed=seed)


def batch(cols, seed=1):
    return torch.randn(T, cols, generator=generator(seed))


class Fake:
    """A model whose getters record their calls."""

    def __init__(self, model_type, input_ops=True, output_ops=True):
        self.calls = []
        self.__model_type__ = model_type
        if input_ops is not None:
            self.get_input_operators = self._inputs if input_ops else None
        if output_ops is not None:
            self.get_output_operators = self._outputs if output_ops else None

    def _inputs(self):
        self.calls.append("input")
        return operator_set(K, 10)

    def _outputs(self):
        self.calls.append("output")
        return operator_set(Q, 11)


def test_model_types_is_a_runtime_checkable_protocol_of_annotations():
    assert issubclass(ModelTypes, typing.Protocol) and ModelTypes._is_protocol
    assert ModelTypes.__module__ == "tarvel.functions.hamiltonian"
    getter = collections.abc.Callable[[], torch.Tensor] | None
    assert list(ModelTypes.__annotations__.items()) == [
        ("__model_type__", str),
        ("input_operators", torch.Tensor | None),
        ("central_operator", torch.Tensor | None),
        ("get_input_operators", getter),
        ("get_output_operators", getter)]
    complete = Fake("GeneralFullHamiltonianModel")
    complete.input_operators = complete.central_operator = None
    assert isinstance(complete, ModelTypes)
    assert not isinstance(Fake("GeneralFullHamiltonianModel"), ModelTypes)
    with pytest.raises(TypeError):
        ModelTypes()


def filled(model, required, model_type):
    return NOT_COMPLIANT_MODEL_ERROR.format(model=type(model), required_attributes=required, model_type=model_type)


class Bare:
    pass


class LinearWithoutCentral:
    __model_type__ = "LinearHamiltonianModel"
    input_operators = operator_set(K, 0)


class LinearNullInputs:
    __model_type__ = "LinearHamiltonianModel"
    input_operators = None
    central_operator = torch.eye(N)


NOT_COMPLIANT = {
    "no model type": (Bare(), None, ["__model_type__ attribute"], "None"),
    "linear without central": (LinearWithoutCentral(), None,
                               ["input_operators", "central_operator"], "LinearHamiltonianModel"),
    "linear null inputs": (LinearNullInputs(), None,
                           ["input_operators", "central_operator"], "LinearHamiltonianModel"),
    "input kind without getter": (Fake("GeneralInputHamiltonianModel", input_ops=None), None,
                                  ["get_input_operators method"], "GeneralInputHamiltonianModel"),
    "full kind without getter": (Fake("GeneralFullHamiltonianModel", input_ops=None), None,
                                 ["get_input_operators method"], "GeneralFullHamiltonianModel"),
    "full kind without output getter": (Fake("GeneralFullHamiltonianModel", output_ops=None),
                                        batch(Q), ["get_output_operators method"],
                                        "GeneralFullHamiltonianModel"),
}


@pytest.mark.parametrize("case", NOT_COMPLIANT)
def test_models_lacking_what_their_kind_needs(case):
    model, targets, required, model_type = NOT_COMPLIANT[case]
    with pytest.raises(RuntimeError) as info:
        build_hamiltonian_from_model(model, batch(K), targets)
    assert str(info.value) == filled(model, required, model_type)
    assert getattr(model, "calls", []) == []


@pytest.mark.parametrize("model, targets", [
    (Fake("GeneralInputHamiltonianModel", input_ops=False), None),
    (Fake("GeneralFullHamiltonianModel", input_ops=False), batch(Q)),
    (Fake("GeneralFullHamiltonianModel", output_ops=False), batch(Q)),
])
def test_null_getters_fail_a_bare_assertion_before_any_call(model, targets):
    with pytest.raises(AssertionError) as info:
        build_hamiltonian_from_model(model, batch(K), targets)
    assert info.value.args == ()
    assert model.calls == []


@pytest.mark.parametrize("model_type", ["linearHamiltonianModel", "Other", 3])
def test_unknown_model_types(model_type):
    with pytest.raises(ValueError) as info:
        build_hamiltonian_from_model(Fake(model_type), batch(K))
    assert str(info.value) == (f"Model {model_type} does not belong to any of the supported "
                               "Hamiltonian model types")


def test_model_type_is_compared_by_equality_and_read_anew():
    class Reads:
        count = 0

        @property
        def __model_type__(self):
            Reads.count += 1
            return f"read {Reads.count}"

    with pytest.raises(ValueError, match="^Model read 5 does not"):
        build_hamiltonian_from_model(Reads(), batch(K))

    class Equal(str):
        def __eq__(self, other):
            return other == "GeneralInputHamiltonianModel"

        __hash__ = str.__hash__

    model = Fake(Equal("anything"))
    x = batch(K)
    assert torch.equal(build_hamiltonian_from_model(model, x), build_masked_hamiltonian(operator_set(K, 10), x))


def test_errors_of_an_attribute_read_reach_the_caller():
    class Broken:
        @property
        def __model_type__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        build_hamiltonian_from_model(Broken(), batch(K))


def test_linear_kind_adds_the_weighted_input_operators_to_the_central_one():
    model = LinearWithoutCentral()
    model.central_operator = torch.eye(N, dtype=torch.complex128)
    x = batch(K).double()
    x[1, 0] = float("nan")
    H = build_hamiltonian_from_model(model, x, targets=batch(Q))
    # The data take the input operators' dtype; the sum is promoted with the central one.
    expected = model.central_operator + torch.einsum(
        "kij,tk->tij", model.input_operators, x.to(torch.complex64))
    assert H.dtype == torch.complex128 and H.shape == (T, N, N)
    assert torch.isnan(H[1]).all()
    torch.testing.assert_close(H, expected, equal_nan=True)
    torch.testing.assert_close(build_hamiltonian_from_model(model, x), H, rtol=0, atol=0,
                               equal_nan=True)


@pytest.mark.parametrize("ops_dtype, central_dtype, result_dtype", [
    (torch.complex64, torch.complex64, torch.complex64),
    (torch.complex64, torch.float32, torch.complex64),
    (torch.float32, torch.float32, torch.float32),
    (torch.float32, torch.float64, torch.float64),
])
def test_linear_kind_dtypes(ops_dtype, central_dtype, result_dtype):
    model = LinearWithoutCentral()
    model.input_operators = operator_set(K, 3).to(ops_dtype) if ops_dtype.is_complex else torch.randn(K, N, N)
    model.central_operator = torch.randn(N, N).to(central_dtype)
    x = batch(K).double()
    H = build_hamiltonian_from_model(model, x)
    expected = model.central_operator[None] + torch.einsum(
        "kij,tk->tij", model.input_operators, x.to(ops_dtype))
    assert H.dtype == result_dtype
    assert torch.allclose(H, expected, atol=1e-5)


@pytest.mark.parametrize("dtype", [torch.float32, torch.complex64])
@pytest.mark.parametrize("shape", [(1, N), (N, 1), (), (1, N, N)])
def test_linear_kind_broadcasts_a_central_operator_of_another_shape(shape, dtype):
    model = LinearWithoutCentral()
    model.input_operators = operator_set(K, 3) if dtype.is_complex else torch.randn(K, N, N)
    model.central_operator = torch.randn(shape, dtype=dtype)
    x = batch(K)
    expected = model.central_operator[None, ...] + torch.einsum(
        "kij,tk->tij", model.input_operators, x.to(dtype))
    torch.testing.assert_close(build_hamiltonian_from_model(model, x), expected)


@pytest.mark.parametrize("shape", [(1, N * N), (N * N, 1)])
def test_linear_kind_rejects_a_central_operator_that_does_not_broadcast(shape):
    model = LinearWithoutCentral()
    model.central_operator = torch.randn(shape).to(torch.complex64)
    with pytest.raises(RuntimeError):
        build_hamiltonian_from_model(model, batch(K))


def test_general_input_kind_is_the_masked_hamiltonian_of_its_operators():
    x = batch(K)
    x[2, 1] = float("nan")
    model = Fake("GeneralInputHamiltonianModel")
    H = build_hamiltonian_from_model(model, x, batch(Q))
    assert model.calls == ["input"]
    assert torch.equal(H, build_masked_hamiltonian(operator_set(K, 10), x))


def test_full_kind_without_targets_is_the_input_kind_and_needs_no_output_getter():
    x = batch(K)
    full = Fake("GeneralFullHamiltonianModel", output_ops=None)
    assert torch.equal(build_hamiltonian_from_model(full, x),
                       build_hamiltonian_from_model(Fake("GeneralInputHamiltonianModel"), x))
    assert full.calls == ["input"]


def test_full_kind_with_targets_concatenates_operators_and_columns():
    x, y = batch(K), batch(Q, seed=2)
    x[0, :] = float("nan")  # the row's targets keep it alive
    y[3, 0] = float("nan")
    model = Fake("GeneralFullHamiltonianModel")
    H = build_hamiltonian_from_model(model, x, y)
    assert model.calls == ["input", "output"]
    ops = torch.cat([operator_set(K, 10), operator_set(Q, 11)])
    assert torch.equal(H, build_masked_hamiltonian(ops, torch.cat([x, y], 1)))
    y[0, :] = float("nan")
    with pytest.raises(ValueError, match="^Input tensor contains all NaN rows$"):
        build_hamiltonian_from_model(model, x, y)


SPLIT = ("build_hamiltonian_from_model: data must have 3 columns, one per operator of "
         "get_input_operators(), and targets 2 columns, one per operator of "
         "get_output_operators(), but got data of shape [5, {}] and targets of shape [5, {}]")


@pytest.mark.parametrize("data_cols, target_cols, message", [
    (K, Q, None),
    (K + 1, Q - 1, SPLIT.format(K + 1, Q - 1)),
    (K - 1, Q + 1, SPLIT.format(K - 1, Q + 1)),
    # Widths that do not add up to K + Q keep the masked builder's error.
    (K + 1, Q, "build_masked_hamiltonian: input must have 5 columns, one per operator of A, "
               "but got shape [5, 6]"),
], ids=["right split", "data too wide", "data too narrow", "too many columns"])
def test_full_kind_pairs_data_with_input_and_targets_with_output_operators(data_cols, target_cols,
                                                                           message):
    x, y = batch(data_cols), batch(target_cols, seed=2)
    model = Fake("GeneralFullHamiltonianModel")
    if message is not None:
        with pytest.raises(RuntimeError) as info:
            build_hamiltonian_from_model(model, x, y)
        assert str(info.value) == message
        assert model.calls == ["input", "output"]
        return
    # H_t = ½ · Σ_j (B_j − z_tj · I)², B the input operators then the output ones, z = [x | y].
    B = torch.cat([operator_set(K, 10), operator_set(Q, 11)]).to(torch.complex128)
    z = torch.cat([x, y], 1).to(torch.complex128)
    D = B[None] - z[:, :, None, None] * torch.eye(N, dtype=torch.complex128)
    expected = 0.5 * (D @ D).sum(1)
    torch.testing.assert_close(build_hamiltonian_from_model(model, x, y),
                               expected.to(torch.complex64), rtol=1e-5, atol=1e-5)


# ---- malformed calls -------------------------------------------------------------------------

class Linear:
    __model_type__ = "LinearHamiltonianModel"

    def __init__(self, input_operators, central_operator):
        self.input_operators = input_operators
        self.central_operator = central_operator


def full_model(outputs):
    model = Fake("GeneralFullHamiltonianModel")
    model._outputs = lambda: outputs
    model.get_output_operators = model._outputs
    return model


MODEL_MALFORMED = {
    "data as a list": (Fake("GeneralInputHamiltonianModel"), [[1.0] * K], None, TypeError,
                       "argument 'data' must be Tensor, not list"),
    "targets as a list": (Fake("GeneralFullHamiltonianModel"), batch(K), [[1.0] * Q], TypeError,
                          "argument 'targets' must be Tensor or None, not list"),
    "getter returns a list": (full_model([[1.0]]), batch(K), batch(Q), TypeError,
                              r"get_output_operators\(\) must be a Tensor, not list"),
    "linear operators as a string": (Linear("ops", torch.eye(N)), batch(K), None, TypeError,
                                     "model.input_operators must be a Tensor, not str"),
    "linear data too wide": (Linear(operator_set(K, 1), torch.eye(N)), batch(K + 1), None, RuntimeError,
                             "data must have 3 columns, one per operator of input_operators"),
    "linear complex data, real operators": (Linear(operator_set(K, 1).real, torch.eye(N)),
                                            batch(K).to(torch.complex64), None, RuntimeError,
                                            "data is complex"),
    "general data too narrow": (Fake("GeneralInputHamiltonianModel"), batch(K - 1), None, RuntimeError,
                                "input must have 3 columns"),
    "output operators of another side": (full_model(torch.zeros(Q, N + 1, N + 1)), batch(K), batch(Q),
                                         RuntimeError, "get_output_operators\\(\\) must return matrices of"),
    "targets with other rows": (Fake("GeneralFullHamiltonianModel"), batch(K), batch(Q)[:2], RuntimeError,
                                "targets must have 5 rows, one per row of data"),
}


@pytest.mark.parametrize("model, data, targets, error, words", MODEL_MALFORMED.values(),
                         ids=MODEL_MALFORMED.keys())
def test_malformed_calls_name_the_argument(model, data, targets, error, words):
    with pytest.raises(error, match=words):
        build_hamiltonian_from_model(model, data, targets)
