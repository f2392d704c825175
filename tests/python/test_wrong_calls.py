"""A call that does not fit a function's parameters (an unknown keyword, a missing argument, too
many arguments) gets the TypeError that the interpreter gives for a Python function of the same
parameters and name, for every function and method of the package, and never the repr of an
argument."""
import importlib
import inspect
import itertools
from pathlib import Path

import pytest
import torch

from tarvel.functions.general import build_hamiltonian, deconstruct_hermitian_matrix
from tarvel.integrations.sklearn import hooks
from tarvel.layers.dropout import DropoutLayer
from tarvel.linalg.eigengrad import Eigengrad
from tarvel.linalg.lobpcg import SObject, lobpcg

from conftest import hermitian

MODULES = [
    "tarvel.constants",
    "tarvel.functions.general",
    "tarvel.functions.hamiltonian",
    "tarvel.initialization.normal",
    "tarvel.initialization.opguard",
    "tarvel.layers.dropout",
    "tarvel.linalg.lobpcg",
    "tarvel.linalg.eigengrad",
    "tarvel.linalg.spectrum",
    "tarvel.integrations.sklearn.hooks",
]


def is_builtin(f):
    return isinstance(f, type(len))


def class_callables(cls):
    """(qualified name, function) for each method of `cls` made in C++, unwrapped: a method
    takes `self` and a class method `cls` as its first argument, as the plain function in a
    Python class body does."""
    for name, value in vars(cls).items():
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        elif not is_builtin(value) and type(value).__name__ == "instancemethod":
            value = value.__func__
        if is_builtin(value):
            yield f"{cls.__qualname__}.{name}", value


def package_callables():
    """Every function and method of the package made in C++, as (name in messages, callable);
    the hooks are called through their instances, which stand for functions."""
    found = {}
    hook_classes = []
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for value in vars(module).values():
            if is_builtin(value) and value.__module__ == module_name:
                found[value.__name__] = value
            elif isinstance(value, type) and value.__module__ == module_name:
                found.update(class_callables(value))
    for factory in (hooks.save_states_pickle, hooks.load_states_pickle):
        hook = factory(Path("unused"))
        found[hook.__qualname__] = hook
        hook_classes.append(type(hook))
    for cls in hook_classes:
        # __call__ is checked through the instances above.
        found.update((name, f) for name, f in class_callables(cls) if not name.endswith("__call__"))
    return found


CALLABLES = package_callables()


def test_every_kind_of_callable_is_among_those_checked():
    assert {
        "ctype", "build_hamiltonian", "build_hamiltonian_from_model", "normal_initialization",
        "validate_operator", "lobpcg", "solve_ortho", "eigenDecomp", "_self_check",
        "save_states_pickle", "load_states_pickle", "save_states_pkl", "load_states_pkl",
        "save_states_pkl.__new__", "save_states_pkl.__reduce__", "load_states_pkl.__repr__",
        "SObject.__init__", "SObject.update", "SObject.update_W", "SObject.update_converged",
        "Eigengrad.apply", "Eigengrad.forward", "Eigengrad.backward",
        "DropoutLayer.__init__", "DropoutLayer.forward",
    } <= set(CALLABLES)


def python_twin(name, f):
    """A Python function of the same signature and qualified name as `f`."""
    namespace = {}
    exec(f"def twin{inspect.signature(f)}: pass", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = name
    return twin


def candidate_calls(signature):
    """Calls (args, kwargs) around a signature: every count of positional arguments, with and
    without the keyword-only ones, unknown and misspelt keywords, a keyword that repeats a
    positional argument, keywords alone, a keyword that is not a string."""
    params = list(signature.parameters.values())
    empty = inspect.Parameter.empty
    positional = [p.name for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    keyword_only = [p.name for p in params if p.kind is p.KEYWORD_ONLY]
    required = [name for name in positional if signature.parameters[name].default is empty]
    x = object()
    all_keyword_only = {name: x for name in keyword_only}
    for n in range(len(positional) + 3):
        yield (x,) * n, {}
        yield (x,) * n, all_keyword_only
        yield (x,) * n, dict(all_keyword_only, no_such_argument=x)
    for name in positional + keyword_only:
        yield (x,) * len(required), dict(all_keyword_only, **{name + "_": x})
    for i, name in enumerate(positional):
        yield (x,) * (i + 1), {name: x}
        yield (x,) * (i + 1), {name: x, "no_such_argument": x}
        yield (x,) * (i + 1), {"no_such_argument": x, name: x}
        yield (), {name: x}
        yield (), {p: x for p in positional[i:]}
    for k in range(len(keyword_only)):
        for subset in itertools.combinations(keyword_only, k):
            yield (x,) * len(required), {name: x for name in subset}
            yield (x,) * (len(positional) + 1), {name: x for name in subset}
    yield (), {1: x}


@pytest.mark.parametrize("name", CALLABLES)
def test_a_call_that_does_not_fit_gets_the_message_of_a_python_function(name):
    f = CALLABLES[name]
    twin = python_twin(name, f)
    checked = 0
    for args, kwargs in candidate_calls(inspect.signature(f)):
        try:
            twin(*args, **kwargs)
        except TypeError as e:
            expected = str(e)
        else:
            continue  # a call that fits: not one to make here
        with pytest.raises(TypeError) as info:
            f(*args, **kwargs)
        assert str(info.value) == expected, (args, kwargs)
        checked += 1
    assert checked > 0


A = hermitian(3, 12, 12)
LAYER = DropoutLayer(torch.nn.Identity(), 0.5)


def state():
    torch.manual_seed(0)
    return SObject(A, 1)


# The calls as users make them: bound methods count `self`, classes report their __init__.
MESSAGES = {
    "misspelt flag": (lambda: lobpcg(A, k=2, ignore_exception=True),
                      "lobpcg() got an unexpected keyword argument 'ignore_exception'"),
    "missing one": (lambda: deconstruct_hermitian_matrix(A),
                    "deconstruct_hermitian_matrix() missing 1 required positional argument: "
                    "'triu_indices'"),
    "one too many": (lambda: build_hamiltonian(A, A, A),
                     "build_hamiltonian() takes 2 positional arguments but 3 were given"),
    "repeated": (lambda: lobpcg(A, 2, k=2), "lobpcg() got multiple values for argument 'k'"),
    "method": (lambda: state().update_converged(),
               "SObject.update_converged() missing 1 required positional argument: 'tolerance'"),
    "method, too many": (lambda: state().update(1),
                         "SObject.update() takes 1 positional argument but 2 were given"),
    "constructor": (lambda: SObject(A),
                    "SObject.__init__() missing 1 required positional argument: 'k'"),
    "module constructor": (lambda: DropoutLayer(), "DropoutLayer.__init__() missing 1 required "
                                                   "positional argument: 'underlying_layer'"),
    "module call": (lambda: LAYER(A, A), "DropoutLayer.forward() takes 2 positional arguments "
                                         "but 3 were given"),
    "class method": (lambda: Eigengrad.apply(A, 1e-8, 1),
                     "Eigengrad.apply() takes from 2 to 3 positional arguments but 4 were given"),
    "class method keyword": (lambda: Eigengrad.apply(A, eps=1e-8),
                             "Eigengrad.apply() got an unexpected keyword argument 'eps'"),
    "hook": (lambda: hooks.save_states_pickle(Path("a"))(scaler=1),
             "save_states_pkl() missing 2 required keyword-only arguments: "
             "'weighted_layer_state_dict' and 'model_parameters'"),
    "factory": (lambda: hooks.load_states_pickle(Path("a"), "s.pkl", scaler_pkl_name="t.pkl"),
                "load_states_pickle() takes 1 positional argument but 2 positional arguments "
                "(and 1 keyword-only argument) were given"),
}


@pytest.mark.parametrize("call, message", MESSAGES.values(), ids=MESSAGES.keys())
def test_wrong_calls_as_users_make_them(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("self", [None, 1, A], ids=["None", "int", "Tensor"])
@pytest.mark.parametrize("method", ["update", "update_pointers", "update_W", "update_converged"])
def test_a_state_method_on_another_object_names_the_class_as_python_does(method, self):
    args = {"update_W": (A,), "update_converged": (0.1,)}.get(method, ())
    with pytest.raises(TypeError) as info:
        getattr(SObject, method)(self, *args)
    assert str(info.value) == (f"descriptor '{method}' for 'tarvel.linalg.lobpcg.SObject' objects "
                               f"doesn't apply to a '{type(self).__name__}' object")


def test_self_may_be_given_by_keyword_as_to_a_python_method():
    S = state()
    SObject.update(self=S)
    assert SObject.update_converged(self=S, tolerance=0.0) is False


def test_no_argument_is_shown():
    shown = []

    class Shown:
        def __repr__(self):
            shown.append(self)
            return "Shown()"

    for call in (lambda: lobpcg(Shown(), bogus=1), lambda: build_hamiltonian(Shown()),
                 lambda: SObject.update(Shown())):
        with pytest.raises(TypeError) as info:
            call()
        assert "Shown()" not in str(info.value)
    assert shown == []
