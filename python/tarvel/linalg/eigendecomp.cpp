// tarvel.linalg.spectrum: eigenDecomp, one entry to three eigensolvers (PyTorch's eigh, the
// regularized Eigengrad, the batched lobpcg), chosen by its two optional arguments.
#include "bind/common.h"

namespace py = pybind11;

TARVEL_MODULE(spectrum, m) {
  const tarvel::bind::ModuleInit init;
  py::module_ torch = init.torch;

  m.attr("lobpcg") = py::module_::import("tarvel.linalg.lobpcg").attr("lobpcg");
  m.attr("Eigengrad") = py::module_::import("tarvel.linalg.eigengrad").attr("Eigengrad");
  m.attr("Tensor") = torch.attr("Tensor");
  m.attr("eigh") = torch.attr("linalg").attr("eigh");

  // The solvers are looked up as attributes of the module at every call, and the chosen
  // solver's result is returned as the very object it gave.
  tarvel::bind::def(
      m, "eigenDecomp",
      [m](const py::object& A, const py::object& eps, const py::object& lobpcg_k) -> py::object {
        if (!eps.is_none() && !lobpcg_k.is_none()) {
          throw py::value_error("Cannot specify both eps for eigengrad and k for lobpcg");
        }
        if (!eps.is_none()) {
          tarvel::bind::finite_number_arg(eps, "eigenDecomp", "eps");
          return m.attr("Eigengrad").attr("apply")(A, eps);
        }
        if (!lobpcg_k.is_none()) {
          // Checked here so that a wrong type names this call's argument; the object itself
          // goes on to lobpcg.
          tarvel::bind::int_arg(lobpcg_k, "eigenDecomp", "lobpcg_k");
          return m.attr("lobpcg")(A, py::arg("k") = lobpcg_k);
        }
        return m.attr("eigh")(A);
      },
      py::arg("A"), py::arg("eps") = py::none(), py::arg("lobpcg_k") = py::none(),
      "Eigenpairs of the Hermitian matrices A: torch.linalg.eigh by default, Eigengrad with "
      "the regularization eps when eps is given, the k lowest pairs by lobpcg when lobpcg_k is "
      "given. Both given: ValueError; so is a NaN or infinite eps, and an eps that is neither a "
      "number nor a tensor is a TypeError.\n"
      "\n"
      "The lobpcg path returns no gradient (its results are detached): for a differentiable "
      "decomposition use eps (Eigengrad) or the default eigh path. It is iterative, with the "
      "limits that lobpcg's docstring lists: at the default single-precision tolerance a "
      "member whose k-th and (k+1)-th eigenvalues lie very close together can occasionally "
      "return the (k+1)-th pair (a tighter tolerance lowers the rate, eigh has no such limit); "
      "A must be Hermitian to its working precision (symmetrize an upcast Hamiltonian, "
      "(H + H.mH) / 2); and tightly clustered or relatively tiny lowest eigenvalues converge "
      "slowly and can end in lobpcg's iteration error.");
}
