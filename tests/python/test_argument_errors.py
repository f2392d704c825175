"""Arguments of the wrong type or an unsupported dtype, across the modules: each is an error that
names the function and the argument, in PyTorch's manner, and never prints the tensors that
were passed."""
import numpy as np
import pytest
import torch

from tarvel.functions.general import (build_hamiltonian, build_masked_hamiltonian,
                                      construct_operator_matrices_from_diagonals)
from tarvel.initialization.normal import (initialize_input_output_operators_normal,
                                          initialize_operator_set, normal_initialization)
from tarvel.layers.dropout import DropoutLayer
from tarvel.linalg import lobpcg as L
from tarvel.linalg.eigengrad import Eigengrad
from tarvel.linalg.spectrum import eigenDecomp

from conftest import hermitian

A = hermitian(3, 40, 40)


def state():
    torch.manual_seed(0)
    return L.SObject(A, 2)


WRONG_TYPES = {
    "lobpcg k float": (lambda: L.lobpcg(A, 2.5), "lobpcg(): argument 'k' must be int, not float"),
    "lobpcg k str": (lambda: L.lobpcg(A, "2"), "lobpcg(): argument 'k' must be int, not str"),
    "lobpcg k None": (lambda: L.lobpcg(A, None), "lobpcg(): argument 'k' must be int, not NoneType"),
    "lobpcg iterations": (lambda: L.lobpcg(A, 1, 3.0),
                          "lobpcg(): argument 'iterations' must be int or None, not float"),
    "eigenDecomp lobpcg_k": (lambda: eigenDecomp(A, lobpcg_k=2.5),
                             "eigenDecomp(): argument 'lobpcg_k' must be int, not float"),
    "SObject k": (lambda: L.SObject(A, 1.0), "SObject(): argument 'k' must be int, not float"),
    "update_converged": (lambda: state().update_converged("small"),
                         "update_converged(): argument 'tolerance' must be float, not str"),
    "solve_ortho tolerance": (lambda: L.solve_ortho(A, A, "x"),
                              "solve_ortho(): argument 'tolerance_ortho' must be float, not str"),
    "solve_ortho passes": (lambda: L.solve_ortho(A, A, 0.1, 2.0),
                           "solve_ortho(): argument 'max_outer_iteration' must be int, not float"),
    "Rayleigh-Ritz state": (lambda: L.solve_rayleigh_ritz_mod(A),
                            "solve_rayleigh_ritz_mod(): argument 'S' must be SObject, not Tensor"),
    "Rayleigh-Ritz ortho state": (lambda: L.solve_rayleigh_ritz_ortho(A),
                                  "solve_rayleigh_ritz_ortho(): argument 'S' must be SObject, not Tensor"),
    "operator set dims": (lambda: initialize_operator_set(4.0, torch.zeros(2), torch.ones(2)),
                          "initialize_operator_set(): argument 'hilbert_space_dims' must be int, not float"),
    "normal dim": (lambda: normal_initialization("3", torch.zeros(2), torch.ones(2), "cpu"),
                   "normal_initialization(): argument 'dim' must be int, not str"),
    "input/output counts": (lambda: initialize_input_output_operators_normal(2, 1.5, 4),
                            "initialize_input_output_operators_normal(): argument "
                            "'output_operator_count' must be int, not float"),
    "randomize_scale": (lambda: construct_operator_matrices_from_diagonals(torch.ones(2, 3), "cpu", "x"),
                        "construct_operator_matrices_from_diagonals(): argument 'randomize_scale' "
                        "must be float, not str"),
    # A bool is no int, as in PyTorch: Python's, NumPy's or a bool tensor.
    "lobpcg k bool": (lambda: L.lobpcg(A, k=True), "lobpcg(): argument 'k' must be int, not bool"),
    "lobpcg k numpy bool": (lambda: L.lobpcg(A, np.bool_(True)),
                            "lobpcg(): argument 'k' must be int, not numpy.bool_"),
    "lobpcg k bool tensor": (lambda: L.lobpcg(A, torch.tensor(True)),
                             "lobpcg(): argument 'k' must be int, not Tensor"),
    "lobpcg iterations bool": (lambda: L.lobpcg(A, 1, True),
                               "lobpcg(): argument 'iterations' must be int or None, not bool"),
    "eigenDecomp lobpcg_k bool": (lambda: eigenDecomp(A, lobpcg_k=False),
                                  "eigenDecomp(): argument 'lobpcg_k' must be int, not bool"),
    "SObject k bool": (lambda: L.SObject(A, True), "SObject(): argument 'k' must be int, not bool"),
    "solve_ortho passes bool": (lambda: L.solve_ortho(A, A, 0.1, 30, False),
                                "solve_ortho(): argument 'max_inner_iteration' must be int, not bool"),
    "operator set dims bool": (lambda: initialize_operator_set(True, torch.zeros(2), torch.ones(2)),
                               "initialize_operator_set(): argument 'hilbert_space_dims' must be "
                               "int, not bool"),
    "input/output counts bool": (lambda: initialize_input_output_operators_normal(True, 1, 4),
                                 "initialize_input_output_operators_normal(): argument "
                                 "'input_operator_count' must be int, not bool"),
    # A number of the regularization that is not a number.
    "eigenDecomp eps": (lambda: eigenDecomp(A, eps="x"),
                        "eigenDecomp(): argument 'eps' must be Number or Tensor, not str"),
    "Eigengrad epsilon": (lambda: Eigengrad.apply(A, "x"),
                          "Eigengrad.apply(): argument 'epsilon' must be Number or Tensor, not str"),
}


@pytest.mark.parametrize("call, message", WRONG_TYPES.values(), ids=WRONG_TYPES.keys())
def test_a_wrong_type_is_a_type_error_naming_the_function_and_argument(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_integers_and_numbers_of_other_kinds_are_still_taken():
    torch.manual_seed(0)
    values, _ = L.lobpcg(A, np.int64(2), iterations=torch.tensor(500), tolerance=np.float32(1e-8))
    assert values.shape == (3, 2)
    assert initialize_operator_set(np.int32(3), torch.zeros(2), torch.ones(2))[0].shape == (2, 3)


HALF = [torch.float16, torch.bfloat16]
UNSUPPORTED = {
    "build_hamiltonian": lambda t: build_hamiltonian(torch.zeros(2, 4, 4, dtype=t), torch.zeros(3, 2, dtype=t)),
    "build_masked_hamiltonian": lambda t: build_masked_hamiltonian(torch.zeros(2, 4, 4, dtype=t),
                                                                   torch.zeros(3, 2, dtype=t)),
    "lobpcg": lambda t: L.lobpcg(torch.zeros(2, 6, 6, dtype=t)),
    "Eigengrad.forward": lambda t: Eigengrad.apply(torch.zeros(2, 4, 4, dtype=t)),
}


@pytest.mark.parametrize("dtype", HALF, ids=str)
@pytest.mark.parametrize("fn, call", UNSUPPORTED.items(), ids=UNSUPPORTED.keys())
def test_half_precision_is_a_dtype_error(fn, call, dtype):
    with pytest.raises(RuntimeError, match=f"^{fn}: A must be float32, float64, complex64 or "
                                           f"complex128, but got {dtype}$"):
        call(dtype)


def test_dropout_of_float16_on_the_cpu_is_a_dtype_error():
    layer = DropoutLayer(torch.nn.Identity(), 0.5)
    with pytest.raises(RuntimeError, match="^forward: x must not be torch.float16 on the CPU"):
        layer(torch.zeros(4, 3, dtype=torch.float16))
    assert layer(torch.zeros(4, 3, dtype=torch.bfloat16)).dtype == torch.bfloat16
