// tarvel.functions.general: Hamiltonian builders and Hermitian packing over the core.
#include "bind/common.h"
#include "tarvel/functions/general.h"

namespace py = pybind11;

PYBIND11_MODULE(general, m) {
  py::options options;
  options.disable_function_signatures();

  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = tarvel::bind::init_module();
  m.attr("ctype") = py::module_::import("tarvel.constants").attr("ctype");

  m.def("build_hamiltonian", &tarvel::build_hamiltonian, py::arg("A"), py::arg("input"),
        "build_hamiltonian(A, input)\n--\n\n"
        "Hamiltonians ½·Σ_k (A_k − x_k·I)² of every row x of `input` (T, K) for the operator "
        "set `A` (K, N, N); returns (T, N, N) in A's dtype on A's device.");
  m.def("build_masked_hamiltonian", &tarvel::build_masked_hamiltonian, py::arg("A"),
        py::arg("input"),
        "build_masked_hamiltonian(A, input)\n--\n\n"
        "Like build_hamiltonian, but a NaN feature drops out of its row's sum. Raises "
        "ValueError when a row is NaN throughout.");
}
