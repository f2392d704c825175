// tarvel.linalg.lobpcg: block kernels and the working state of the batched LOBPCG solver.
#include "bind/common.h"
#include "tarvel/linalg/lobpcg.h"

#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>

namespace py = pybind11;
using tarvel::bind::rename_method;

namespace {

using tarvel::SObject;

py::dict index_map_dict(const SObject& self) {
  py::dict out;
  for (size_t i = 0; i < self.index_map.size(); ++i) {
    out[py::int_(i)] = py::int_(self.index_map[i]);
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(lobpcg, m) {
  py::options options;
  options.disable_function_signatures();

  py::module_ torch = tarvel::bind::init_module();
  m.attr("torch") = torch;
  m.attr("Tensor") = torch.attr("Tensor");
  m.attr("einsum") = torch.attr("einsum");
  m.attr("matrix_norm") = torch.attr("linalg").attr("matrix_norm");

  m.def("batch_diag", &tarvel::batch_diag, py::arg("A"),
        "batch_diag(A)\n--\n\n"
        "Main diagonals (w, m) of a batch A (w, m, m), in A's dtype.");
  m.def("solve_rayleigh_ritz", &tarvel::solve_rayleigh_ritz, py::arg("AS"), py::arg("S"),
        "solve_rayleigh_ritz(AS, S)\n--\n\n"
        "Rayleigh-Ritz step on the block S (w, n, m) given AS = A·S: returns (Theta, C), the "
        "ascending real Ritz values (w, m) and coefficients (w, m, m) with S·C orthonormal.");
  m.def("solve_svqb", &tarvel::solve_svqb, py::arg("U"),
        "solve_svqb(U)\n--\n\n"
        "The block U (w, n, m) with its columns orthonormalized by SVQB.");
  m.def("solve_ortho", &tarvel::solve_ortho, py::arg("U"), py::arg("V"),
        py::arg("tolerance_ortho") = 0.001, py::arg("max_outer_iteration") = 30,
        py::arg("max_inner_iteration") = 30,
        "solve_ortho(U, V, tolerance_ortho=0.001, max_outer_iteration=30, "
        "max_inner_iteration=30)\n--\n\n"
        "The block U (w, n, m) projected off V (w, n, p) and orthonormalized; U itself when "
        "no pass is made.");

  // dynamic_attr: `index_map` is a plain instance attribute (see below).
  py::class_<SObject> cls(m, "SObject", py::dynamic_attr(),
                          "Working state of one batched LOBPCG solve: storage made once for "
                          "the whole batch, views over the rows of the working set, the "
                          "random sketch and the output buffers.");
  cls.def(py::init<const at::Tensor&, int64_t>(), py::arg("A"), py::arg("k"));
  // The constructor also puts `index_map` into the instance's __dict__ as a dict, so that it
  // behaves as an attribute does: every read gives the same dict, item writes stay, and it
  // can be rebound. The core keeps its own copy in SObject::index_map for C++ callers; a
  // binding of a core method that reads or rewrites the map has to carry it across.
  // Made under another name than __init__ (pybind11 reserves that name for constructors it
  // makes itself) and renamed once made.
  py::cpp_function init(
      [construct = py::object(cls.attr("__init__"))](const py::object& self,
                                                     const py::object& A, const py::object& k) {
        construct(self, A, k);
        self.attr("__dict__")["index_map"] = index_map_dict(self.cast<const SObject&>());
      },
      py::name("_init"), py::is_method(cls), py::arg("A"), py::arg("k"),
      "__init__(self, A, k)\n--\n\n"
      "Copies A (b, n, n), allocates the storage, draws the sketch and the start block "
      "and performs the first Rayleigh-Ritz step on it.");
  rename_method(init, "__init__");
  cls.attr("__init__") = init;
  cls.def("update", &SObject::update,
          "update(self)\n--\n\n"
          "Moves [X | P] and [AX | AP] to the coefficients in C and recomputes R.");
  cls.def("update_W", &SObject::update_W, py::arg("W"),
          "update_W(self, W)\n--\n\n"
          "Stores W as the third block, with A·W and the Gram pair of the basis.");
  cls.def("update_pointers", &SObject::update_pointers,
          "update_pointers(self)\n--\n\n"
          "Re-makes the views over the first n_working rows of the storage.");

  cls.def_readwrite("n_v", &SObject::n_v);
  cls.def_readwrite("n_2", &SObject::n_2);
  cls.def_readwrite("n_s", &SObject::n_s);
  cls.def_readwrite("n_working", &SObject::n_working);
  cls.def_property_readonly("device", [](const SObject& self) { return self.device; });
  cls.def_property_readonly("dtype", [](const SObject& self) {
    return py::cast(self.A_).attr("dtype");
  });

  cls.def_readwrite("_A", &SObject::A_);
  cls.def_readwrite("_R", &SObject::R_);
  cls.def_readwrite("_Theta", &SObject::Theta_);
  cls.def_readwrite("_C", &SObject::C_);
  cls.def_readwrite("_S", &SObject::S_);
  cls.def_readwrite("_ST_S", &SObject::ST_S_);
  cls.def_readwrite("_ST_AS", &SObject::ST_AS_);
  cls.def_readwrite("_AS", &SObject::AS_);
  cls.def_readwrite("_A_norm", &SObject::A_norm_);

  cls.def_readwrite("S", &SObject::S);
  cls.def_readwrite("AS", &SObject::AS);
  cls.def_readwrite("A_norm", &SObject::A_norm);
  cls.def_readwrite("R", &SObject::R);
  cls.def_readwrite("A", &SObject::A);
  cls.def_readwrite("ST_S", &SObject::ST_S);
  cls.def_readwrite("ST_AS", &SObject::ST_AS);
  cls.def_readwrite("X", &SObject::X);
  cls.def_readwrite("P", &SObject::P);
  cls.def_readwrite("W", &SObject::W);
  cls.def_readwrite("XP", &SObject::XP);
  cls.def_readwrite("AX", &SObject::AX);
  cls.def_readwrite("AP", &SObject::AP);
  cls.def_readwrite("AXP", &SObject::AXP);
  cls.def_readwrite("Theta", &SObject::Theta);
  cls.def_readwrite("C", &SObject::C);

  cls.def_readwrite("eigenvectors", &SObject::eigenvectors);
  cls.def_readwrite("eigenvalues", &SObject::eigenvalues);
  cls.def_readwrite("gaussian_matrix", &SObject::gaussian_matrix);
}
