"""The contents that the modules must hold: their globals, the names they export in order,
`__doc__`, and the signatures of their functions (parameter names, kinds and defaults). The
other test files test what the functions do."""
import collections.abc
import inspect
from pathlib import Path

import numpy as np
import structlog
import torch

import tarvel.functions.general as G
import tarvel.functions.hamiltonian as HM
import tarvel.linalg.eigengrad as eigengrad_module
import tarvel.linalg.lobpcg as L
import tarvel.linalg.spectrum as spectrum
from tarvel import constants
from tarvel.constants import CTYPE_MAP, NP_TYPE_MAP
from tarvel.functions.general import build_hamiltonian, build_masked_hamiltonian
from tarvel.functions.hamiltonian import NOT_COMPLIANT_MODEL_ERROR, build_hamiltonian_from_model
from tarvel.initialization import normal
from tarvel.integrations.sklearn import hooks, vornsklearn
from tarvel.initialization.normal import (
    initialize_input_output_operators_normal_povm,
    initialize_input_polynomial_parameter_operators_normal_povm,
    initialize_operator_set,
    normal_initialization,
)
from tarvel.initialization.opguard import validate_input_output_operators, validate_operator
from tarvel.layers.dropout import DropoutLayer
from tarvel.linalg.eigengrad import Eigengrad
from tarvel.linalg.lobpcg import lobpcg
from tarvel.linalg.spectrum import eigenDecomp


# ---- tarvel.constants ---------------------------------------------------------------------

def test_constants_maps_hold_exactly_their_rows_in_order():
    assert type(CTYPE_MAP) is dict and type(NP_TYPE_MAP) is dict
    assert list(CTYPE_MAP.items()) == [
        (torch.float64, torch.complex128),
        (torch.float32, torch.complex64),
    ]
    assert list(NP_TYPE_MAP.items()) == [
        (torch.bool, bool),
        (torch.uint8, np.uint8),
        (torch.int8, np.int8),
        (torch.int16, np.int16),
        (torch.int32, np.int32),
        (torch.int64, np.int64),
        (torch.float16, np.float16),
        (torch.float32, np.float32),
        (torch.float64, np.float64),
        (torch.complex64, np.complex64),
        (torch.complex128, np.complex128),
    ]
    assert NP_TYPE_MAP[torch.bool] is bool and NP_TYPE_MAP[torch.bool] is not np.bool_


def test_constants_namespace():
    from typing import Any

    assert constants.Any is Any and constants.np is np and constants.torch is torch


# ---- tarvel.functions.general -------------------------------------------------------------

GENERAL_FUNCTIONS = [
    "construct_hermitian_matrix",
    "deconstruct_hermitian_matrix",
    "build_hamiltonian",
    "build_masked_hamiltonian",
    "build_hamiltonian_wavelet",
    "build_masked_hamiltonian_wavelet",
    "construct_operator_matrices_from_diagonals",
]


def test_general_defines_its_functions_in_order_without_keyword_only_parameters():
    defined = [name for name in vars(G) if name in GENERAL_FUNCTIONS]
    assert defined == GENERAL_FUNCTIONS
    for name in GENERAL_FUNCTIONS:
        kinds = {p.kind for p in inspect.signature(getattr(G, name)).parameters.values()}
        assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}, name
    params = inspect.signature(G.construct_operator_matrices_from_diagonals).parameters
    assert [(p.name, p.default) for p in params.values()][1:] == [
        ("device", "cpu"), ("randomize_scale", 1e-05), ("complex", True)]


def test_general_builder_signatures():
    for fn in (build_hamiltonian, build_masked_hamiltonian):
        params = inspect.signature(fn).parameters
        assert list(params) == ["A", "input"]
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())


# ---- tarvel.functions.hamiltonian ---------------------------------------------------------

NOT_COMPLIANT_TEMPLATE = (
    "\nModel {model} is missing one or more of the following attributes: {required_attributes}\n"
    "that are required for the Hamiltonian to be built and expected to be present\n"
    "when the __model_type__ attribute is set to {model_type}.\n"
)


def test_hamiltonian_module_surface():
    assert [n for n in vars(HM) if not n.startswith("__")] == [
        "Callable", "Protocol", "runtime_checkable", "torch", "build_masked_hamiltonian",
        "ModelTypes", "NOT_COMPLIANT_MODEL_ERROR", "build_hamiltonian_from_model"]
    assert HM.build_masked_hamiltonian is build_masked_hamiltonian
    assert HM.Callable is collections.abc.Callable
    assert NOT_COMPLIANT_MODEL_ERROR == NOT_COMPLIANT_TEMPLATE
    params = inspect.signature(build_hamiltonian_from_model).parameters
    assert [(p.name, p.default, p.kind) for p in params.values()] == [
        ("model", inspect.Parameter.empty, inspect.Parameter.POSITIONAL_OR_KEYWORD),
        ("data", inspect.Parameter.empty, inspect.Parameter.POSITIONAL_OR_KEYWORD),
        ("targets", None, inspect.Parameter.POSITIONAL_OR_KEYWORD)]


# ---- tarvel.initialization ----------------------------------------------------------------

def test_normal_signatures_follow_the_module_order():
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


def test_opguard_signatures():
    assert str(inspect.signature(validate_operator)) == (
        "(operators, name, complex=True, expected_dim=None, hermitian=True)"
    )
    assert str(inspect.signature(validate_input_output_operators)) == (
        "(input_operators, output_operators, complex=True)"
    )


# ---- tarvel.layers.dropout ----------------------------------------------------------------

def test_dropout_layer_class():
    assert DropoutLayer.__module__ == "tarvel.layers.dropout"
    assert str(inspect.signature(DropoutLayer)) == "(underlying_layer, dropout_rate=0.0, device='cpu')"


# ---- tarvel.linalg ------------------------------------------------------------------------

def test_spectrum_names_and_signature():
    names = [name for name in vars(spectrum) if not name.startswith("__")]
    assert names == ["lobpcg", "Eigengrad", "Tensor", "eigh", "eigenDecomp"]
    assert spectrum.lobpcg is lobpcg and spectrum.Eigengrad is Eigengrad
    assert spectrum.Tensor is torch.Tensor and spectrum.eigh is torch.linalg.eigh
    assert str(inspect.signature(eigenDecomp)) == "(A, eps=None, lobpcg_k=None)"


def test_eigengrad_class_is_an_autograd_function_with_the_three_methods():
    assert type(Eigengrad) is type(torch.autograd.Function)
    assert Eigengrad.__mro__[1] is torch.autograd.Function
    assert Eigengrad.__module__ == "tarvel.linalg.eigengrad"
    assert Eigengrad.__doc__ is None and eigengrad_module.__doc__ is None
    own = [k for k in vars(Eigengrad) if not k.startswith("_")]
    assert own == ["apply", "forward", "backward"]
    assert isinstance(vars(Eigengrad)["apply"], classmethod)
    assert isinstance(vars(Eigengrad)["forward"], staticmethod)
    assert isinstance(vars(Eigengrad)["backward"], staticmethod)
    assert str(inspect.signature(Eigengrad.apply)) == "(A, epsilon=1e-08)"
    assert str(inspect.signature(Eigengrad.forward)) == "(ctx, A, epsilon=1e-08)"
    assert str(inspect.signature(Eigengrad.backward)) == "(ctx, *grad_outputs)"
    # An ordinary import runs no part of the self-check.
    assert not any(hasattr(eigengrad_module, name) for name in ("Areal", "A", "loss", "time"))


def test_lobpcg_names_and_signatures():
    names = [name for name in vars(L) if not name.startswith("__")]
    assert names == ["structlog", "torch", "Tensor", "einsum", "matrix_norm", "logger",
                     "batch_diag", "solve_rayleigh_ritz_ortho", "solve_rayleigh_ritz_mod",
                     "solve_rayleigh_ritz", "solve_svqb", "solve_ortho", "SObject", "lobpcg"]
    assert L.Tensor is torch.Tensor and L.einsum is torch.einsum
    assert L.matrix_norm is torch.linalg.matrix_norm and L.structlog is structlog
    assert type(L.logger) is type(structlog.get_logger())
    sig = {
        "lobpcg": "(A, k=1, iterations=None, tolerance=None, ignore_exeception=False)",
        "batch_diag": "(A)",
        "solve_rayleigh_ritz": "(AS, S)",
        "solve_rayleigh_ritz_mod": "(S, XP=False, tolerance_skip=1e+36)",
        "solve_rayleigh_ritz_ortho": "(S)",
        "solve_svqb": "(U)",
        "solve_ortho": "(U, V, tolerance_ortho=0.001, max_outer_iteration=30, "
        "max_inner_iteration=30)",
    }
    for name, text in sig.items():
        assert str(inspect.signature(getattr(L, name))) == text
    assert str(inspect.signature(L.SObject)) == "(A, k)"
    assert str(inspect.signature(L.SObject.update_W)) == "(self, W)"
    assert str(inspect.signature(L.SObject.update)) == "(self)"
    assert str(inspect.signature(L.SObject.update_pointers)) == "(self)"
    assert str(inspect.signature(L.SObject.update_converged)) == "(self, tolerance)"


# ---- tarvel.integrations.sklearn ----------------------------------------------------------

def test_hooks_module_body_and_factory_signatures():
    assert [k for k in vars(hooks) if not k.startswith("__")] == [
        "pickle", "Path", "LoadStatesFn", "SaveModelFn", "StandardScaler",
        "DEFAULT_SCALER_PKL_NAME", "DEFAULT_WEIGHTED_LAYER_PKL_NAME",
        "DEFAULT_MODEL_PARAMETERS_PKL_NAME", "save_states_pickle", "load_states_pickle"]
    assert hooks.SaveModelFn is vornsklearn.SaveModelFn
    assert hooks.LoadStatesFn is vornsklearn.LoadStatesFn
    assert (hooks.DEFAULT_SCALER_PKL_NAME, hooks.DEFAULT_WEIGHTED_LAYER_PKL_NAME,
            hooks.DEFAULT_MODEL_PARAMETERS_PKL_NAME) == (
                "scaler.pkl", "weighted_layer.pkl", "model_parameters.pkl")
    for factory in (hooks.save_states_pickle, hooks.load_states_pickle):
        assert str(inspect.signature(factory)) == (
            "(path, *, scaler_pkl_name='scaler.pkl', weighted_layer_pkl_name="
            "'weighted_layer.pkl', model_parameters_pkl_name='model_parameters.pkl')")
    save, load = hooks.save_states_pickle(Path("a")), hooks.load_states_pickle(Path("a"))
    assert save.__name__ == "save_states_pkl" and load.__name__ == "load_states_pkl"
    assert str(inspect.signature(save)) == (
        "(*, scaler, weighted_layer_state_dict, model_parameters)")
    assert str(inspect.signature(load)) == "()"
    assert hooks.save_states_pickle(Path("a")) is not save
