"""The cost of the check that every call of a bound function passes before pybind11 parses it
(bind/parameters.h), against the same function called through pybind11's dispatcher alone.

Both are the same function object: its entry point (the PyMethodDef's ml_meth, which the check
replaced) is set to pybind11's dispatcher for the baseline and back to the check for the
candidate, in alternation. Cheap calls show the cost best; a call that does tensor work hides
it."""
import ctypes

import torch

from tarvel.constants import ctype
from tarvel.functions.general import build_hamiltonian
from tarvel.linalg.lobpcg import SObject, solve_ortho

from _timing import compare


def entry_point(function):
    """The ml_meth slot of a built-in function (CPython's PyCFunctionObject and PyMethodDef)."""
    method_def = ctypes.c_void_p.from_address(id(function) + 16).value
    return ctypes.c_void_p.from_address(method_def + 8)


def main(repeats=41):
    torch.set_num_threads(1)
    # A property getter of SObject is made by pybind11 without the check: its entry point is
    # pybind11's own dispatcher.
    getter = vars(SObject)["n_v"].fget
    pybind11_entry = entry_point(getattr(getter, "__func__", getter)).value

    A, x = torch.randn(2, 3, 3), torch.randn(2, 2)
    U = torch.randn(1, 4, 1, dtype=torch.float64)
    B = torch.randn(2, 9, 9, dtype=torch.float64)
    state = SObject(B + B.mT, 1)
    cases = [
        ("ctype()", ctype, lambda: ctype(), 20_000),
        ("ctype(dtype=None)", ctype, lambda: ctype(dtype=None), 20_000),
        ("build_hamiltonian(A, x), (2, 3, 3)", build_hamiltonian,
         lambda: build_hamiltonian(A, x), 2_000),
        ("solve_ortho(U, U, tolerance_ortho=0.0)", solve_ortho,
         lambda: solve_ortho(U, U, tolerance_ortho=0.0), 5_000),
        ("S.update_pointers()", vars(SObject)["update_pointers"].__func__,
         lambda: state.update_pointers(), 5_000),
    ]
    print("Calls through the check against pybind11's dispatcher alone; cost = time with the "
          "check / time without (above 1 = the check costs time)")
    for name, function, call, n in cases:
        slot = entry_point(function)
        checked_entry = slot.value

        def through(entry):
            def run():
                slot.value = entry
                for _ in range(n):
                    call()
            return run

        try:
            base, ours, ratio = compare(through(pybind11_entry), through(checked_entry),
                                        repeat=repeats)
        finally:
            slot.value = checked_entry
        print(f"{name:40s} {ours / n * 1e9:8.1f} ns vs {base / n * 1e9:8.1f} ns per call: "
              f"cost {1 / ratio:.3f}x ({(ours - base) / n * 1e9:+.1f} ns)")


if __name__ == "__main__":
    main()
