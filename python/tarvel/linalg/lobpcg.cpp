// tarvel.linalg.lobpcg: the batched LOBPCG solver: block kernels, Rayleigh-Ritz steps, the
// working state and the driver.
#include "bind/common.h"
#include "tarvel/linalg/lobpcg.h"

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using tarvel::bind::call_core;
using tarvel::bind::def;
using tarvel::bind::float_arg;
using tarvel::bind::int_arg;
using tarvel::bind::optional_int_arg;
using tarvel::bind::optional_float_arg;
using tarvel::bind::tensor_arg;

namespace {

using tarvel::SObject;

// Builds a new dict on every read, keyed by position 0 … b−1 with the core's current entry at each
// position. Writing into the returned dict leaves the state unchanged; only assigning a whole map
// through the property reaches the core.
py::dict index_map_dict(const SObject& self) {
  py::dict out;
  for (size_t i = 0; i < self.index_map.size(); ++i) {
    // Keys are Python ints, the same keys that set_index_map looks up, so a map read here can be
    // assigned back unchanged.
    out[py::int_(i)] = py::int_(self.index_map[i]);
  }
  return out;
}

// Replaces the whole map: one entry for every position 0 … b−1.
void set_index_map(SObject& self, const py::dict& map) {
  // b is the size of the current map, so an assignment can neither grow nor shrink it. For b = 4
  // the dict must hold exactly four entries, under the keys 0, 1, 2 and 3.
  const size_t b = self.index_map.size();
  // Only the count is checked here. A dict with the right count but a missing or non-int key fails
  // at the lookup in the loop below.
  if (map.size() != b) {
    throw tarvel::ValueError("index_map needs one entry for every position 0 ... " +
                             std::to_string(static_cast<int64_t>(b) - 1));
  }
  // Entries go into a fresh vector and replace the map only after every key has been found and
  // every value cast to int64. A failure partway through leaves the old map whole.
  std::vector<int64_t> entries(b);
  for (size_t i = 0; i < b; ++i) entries[i] = map[py::int_(i)].cast<int64_t>();
  self.index_map = std::move(entries);
}

// The working state argument of a Rayleigh-Ritz step: anything else is a TypeError naming it
// (pybind11's own would print the whole argument).
const SObject& state_arg(const py::object& S, const char* fn) {
  // The isinstance test comes before the cast so that a wrong object gets a TypeError naming this
  // function and the argument S. The reference returned points into S's own instance, so it lives
  // as long as the caller's S.
  if (!py::isinstance<SObject>(S)) tarvel::bind::wrong_argument_type(fn, "S", "SObject", S);
  return S.cast<const SObject&>();
}

}  // namespace

// Module attributes such as logger are read again at each call of lobpcg below, so rebinding the
// module's logger redirects its warnings.
TARVEL_MODULE(lobpcg, m) {
  const tarvel::bind::ModuleInit init;
  py::module_ torch = init.torch;

  m.attr("structlog") = py::module_::import("structlog");
  m.attr("torch") = torch;
  m.attr("Tensor") = torch.attr("Tensor");
  m.attr("einsum") = torch.attr("einsum");
  m.attr("matrix_norm") = torch.attr("linalg").attr("matrix_norm");
  // The logger is made once, at import, from structlog's get_logger().
  m.attr("logger") = m.attr("structlog").attr("get_logger")();

  // The kernels check nothing, by design: a block that is rank-deficient or wider than it is
  // long travels through them (NaN, or huge Ritz values), and errors come from ATen.
  def(
      m, "batch_diag",
      [](const py::object& A) {
        // Each wrapper converts its arguments before call_core runs the core routine. A wrong type
        // therefore raises a TypeError naming this function and argument, not an error from inside
        // ATen.
        at::Tensor a = tensor_arg(A, "batch_diag", "A");
        return call_core([&] { return tarvel::batch_diag(a); });
      },
      py::arg("A"),
      "Main diagonals (w, m) of a batch A (w, m, m), in A's dtype. Checks nothing.");
  def(
      m, "solve_rayleigh_ritz_ortho",
      [](const py::object& S_object) {
        // The state is passed by reference. The step reads the basis views S currently holds, so
        // they must match n_working, as update_pointers makes them.
        const SObject& S = state_arg(S_object, "solve_rayleigh_ritz_ortho");
        return call_core([&] { return tarvel::solve_rayleigh_ritz_ortho(S); });
      },
      py::arg("S"),
      "Rayleigh-Ritz over the basis [X | P | W] of the working state S, taken as orthonormal: "
      "returns the k lowest Ritz values (w, k) and the coefficients (w, 3k, 2k) of the next "
      "[X | P].");
  def(
      m, "solve_rayleigh_ritz_mod",
      [](const py::object& S_object, const py::object& XP, const py::object& tolerance_skip) {
        const SObject& S = state_arg(S_object, "solve_rayleigh_ritz_mod");
        // XP is read by Python truthiness: any object selects the [X | P] basis if it is truthy,
        // and the full [X | P | W] basis otherwise.
        const bool xp = tarvel::bind::truthy(XP);
        // None becomes an empty optional, which turns off the conditioning test that can raise
        // StopIteration.
        const std::optional<double> skip =
            optional_float_arg(tolerance_skip, "solve_rayleigh_ritz_mod", "tolerance_skip");
        return call_core([&] { return tarvel::solve_rayleigh_ritz_mod(S, xp, skip); });
      },
      py::arg("S"), py::arg("XP") = false, py::arg("tolerance_skip") = tarvel::kToleranceSkip,
      "Rayleigh-Ritz over [X | P] (XP true) or [X | P | W] through the Cholesky factor of the "
      "scaled Gram matrix. Raises StopIteration when every member's factor is worse "
      "conditioned than tolerance_skip (None: no test). Returns (Theta, C): all 2k Ritz values "
      "and (w, 2k, 2k) coefficients over [X | P], else the k lowest and (w, 3k, 2k).");
  def(
      m, "solve_rayleigh_ritz",
      [](const py::object& AS, const py::object& S) {
        // AS and S are independent tensors here. The caller must supply AS = A·S itself; nothing
        // ties the two together.
        at::Tensor as = tensor_arg(AS, "solve_rayleigh_ritz", "AS");
        at::Tensor s = tensor_arg(S, "solve_rayleigh_ritz", "S");
        return call_core([&] { return tarvel::solve_rayleigh_ritz(as, s); });
      },
      py::arg("AS"), py::arg("S"),
      "Rayleigh-Ritz step on the block S (w, n, m) given AS = A·S: returns (Theta, C), the "
      "ascending real Ritz values (w, m) and coefficients (w, m, m) with S·C orthonormal. "
      "Checks nothing: the status of the Cholesky factorization is not examined, so a "
      "rank-deficient block gives NaN or huge Ritz values instead of an error.");
  def(
      m, "solve_svqb",
      [](const py::object& U) {
        at::Tensor u = tensor_arg(U, "solve_svqb", "U");
        return call_core([&] { return tarvel::solve_svqb(u); });
      },
      py::arg("U"),
      "The block U (w, n, m) with its columns orthonormalized by SVQB. Checks nothing and "
      "drops no column: a rank-deficient block, or one wider than it is long, gives NaN or "
      "infinite entries instead of an error.");
  def(
      m, "solve_ortho",
      [](const py::object& U, const py::object& V, const py::object& tolerance_ortho,
         const py::object& max_outer_iteration, const py::object& max_inner_iteration) {
        const char* fn = "solve_ortho";
        at::Tensor u = tensor_arg(U, fn, "U");
        at::Tensor v = tensor_arg(V, fn, "V");
        // The tolerance and both caps are plain numbers from here on. A value <= 0 for
        // tolerance_ortho or max_outer_iteration makes solve_ortho return U itself.
        const double tolerance = float_arg(tolerance_ortho, fn, "tolerance_ortho");
        const int64_t outer = int_arg(max_outer_iteration, fn, "max_outer_iteration");
        const int64_t inner = int_arg(max_inner_iteration, fn, "max_inner_iteration");
        return call_core([&] { return tarvel::solve_ortho(u, v, tolerance, outer, inner); });
      },
      py::arg("U"), py::arg("V"), py::arg("tolerance_ortho") = tarvel::kToleranceOrtho,
      py::arg("max_outer_iteration") = tarvel::kMaxOuterIteration,
      py::arg("max_inner_iteration") = tarvel::kMaxInnerIteration,
      "The block U (w, n, m) projected off V (w, n, p) and orthonormalized. Checks nothing "
      "and reports no cap reached; returns the very tensor U when tolerance_ortho <= 0 or "
      "max_outer_iteration <= 0 allow no pass. Ctrl-C interrupts it between passes.");

  py::class_<SObject> cls(m, "SObject",
                          "Working state of one batched LOBPCG solve: storage made once for "
                          "the whole batch, views over the rows of the working set, the "
                          "random sketch and the output buffers.");
  // The factory converts A and k, then builds the state inside call_core. The unique_ptr hands
  // ownership of the new object to pybind11.
  cls.def(py::init([](const py::object& A, const py::object& k) {
            at::Tensor a = tensor_arg(A, "SObject", "A");
            const int64_t width = int_arg(k, "SObject", "k");
            return call_core([&] { return std::make_unique<SObject>(a, width); });
          }),
          py::arg("A"), py::arg("k"));
  // pybind11's constructor shows its own signature; the one Python sees reads (A, k).
  cls.attr("__init__") = tarvel::bind::init_method(
      cls,
      [construct = py::object(cls.attr("__init__"))](const py::object& self,
                                                     const py::object& A, const py::object& k) {
        construct(self, A, k);
      },
      py::arg("A"), py::arg("k"),
      "Copies A (b, n, n), allocates the storage, draws the sketch and the start block "
      "and performs the first Rayleigh-Ritz step on it.");
  // The state methods run through call_core, like the module functions. update and update_W change
  // the basis in place, so a later Rayleigh-Ritz step sees their results.
  def(cls, "update", [](SObject& self) { call_core([&] { self.update(); }); },
      "Moves [X | P] and [AX | AP] to the coefficients in C and recomputes R.");
  def(
      cls, "update_W",
      [](SObject& self, const py::object& W) {
        at::Tensor w = tensor_arg(W, "update_W", "W");
        call_core([&] { self.update_W(w); });
      },
      py::arg("W"), "Stores W as the third block, with A·W and the Gram pair of the basis.");
  // Bound directly, with no argument conversion and no call_core. After n_working is written from
  // Python, the views keep their old rows until this is called.
  def(cls, "update_pointers", &SObject::update_pointers,
      "Re-makes the views over the first n_working rows of the storage.");
  def(
      cls, "update_converged",
      [](SObject& self, const py::object& tolerance) {
        const double tol = float_arg(tolerance, "update_converged", "tolerance");
        // Returns the core's flag unchanged; True means no member is left working.
        return call_core([&] { return self.update_converged(tol); });
      },
      py::arg("tolerance"),
      "Writes out the members whose every pair has a relative residual below tolerance, moves "
      "members of the tail into the rows they leave and shrinks the views. Returns True when "
      "no member is left working.");

  // Plain counters, writable from Python. Writing one changes only the number; no view or buffer
  // is remade until update_pointers is called.
  cls.def_readwrite("n_v", &SObject::n_v);
  cls.def_readwrite("n_2", &SObject::n_2);
  cls.def_readwrite("n_s", &SObject::n_s);
  cls.def_readwrite("n_working", &SObject::n_working);
  // The core owns the map (the compaction rewrites it): every read is a dict of its current
  // entries, and assigning a whole map replaces them.
  cls.def_property("index_map", &index_map_dict, &set_index_map);
  // device comes back as stored. dtype is read from A_ at each access by converting it to a Python
  // tensor, so it always reflects that tensor.
  cls.def_property_readonly("device", [](const SObject& self) { return self.device; });
  cls.def_property_readonly("dtype", [](const SObject& self) {
    // py::cast makes a Python handle on A_ just to read its dtype attribute.
    return py::cast(self.A_).attr("dtype");
  });

  // Storage and views are read-only attributes: rebinding one would detach it from the rows
  // the solver works on. Writes into them (S.C[:] = ...) go to the storage as usual.
  cls.def_readonly("_A", &SObject::A_);
  cls.def_readonly("_R", &SObject::R_);
  cls.def_readonly("_Theta", &SObject::Theta_);
  cls.def_readonly("_C", &SObject::C_);
  cls.def_readonly("_S", &SObject::S_);
  cls.def_readonly("_ST_S", &SObject::ST_S_);
  cls.def_readonly("_ST_AS", &SObject::ST_AS_);
  cls.def_readonly("_AS", &SObject::AS_);
  cls.def_readonly("_A_norm", &SObject::A_norm_);

  // Same rule as above for these attributes: no rebinding, but in-place writes land in the rows
  // the solver uses.
  cls.def_readonly("S", &SObject::S);
  cls.def_readonly("AS", &SObject::AS);
  cls.def_readonly("A_norm", &SObject::A_norm);
  cls.def_readonly("R", &SObject::R);
  cls.def_readonly("A", &SObject::A);
  cls.def_readonly("ST_S", &SObject::ST_S);
  cls.def_readonly("ST_AS", &SObject::ST_AS);
  cls.def_readonly("X", &SObject::X);
  cls.def_readonly("P", &SObject::P);
  cls.def_readonly("W", &SObject::W);
  cls.def_readonly("XP", &SObject::XP);
  cls.def_readonly("AX", &SObject::AX);
  cls.def_readonly("AP", &SObject::AP);
  cls.def_readonly("AXP", &SObject::AXP);
  cls.def_readonly("Theta", &SObject::Theta);
  cls.def_readonly("C", &SObject::C);

  // Read-only like the others; the solver writes converged members into these through the state,
  // not through Python.
  cls.def_readonly("eigenvectors", &SObject::eigenvectors);
  cls.def_readonly("eigenvalues", &SObject::eigenvalues);
  cls.def_readonly("gaussian_matrix", &SObject::gaussian_matrix);

  def(
      m, "lobpcg",
      [m](const py::object& A_object, const py::object& k_object,
          const py::object& iterations_object, const py::object& tolerance,
          const py::object& ignore_exeception) {
        const at::Tensor A = tensor_arg(A_object, "lobpcg", "A");
        const int64_t k = int_arg(k_object, "lobpcg", "k");
        const std::optional<int64_t> iterations =
            optional_int_arg(iterations_object, "lobpcg", "iterations");
        const std::optional<double> tol = optional_float_arg(tolerance, "lobpcg", "tolerance");
        // Ctrl-C stops the iteration between two steps.
        tarvel::LobpcgResult result = call_core(
            [&] { return tarvel::lobpcg(A, k, iterations, tol, /*ignore_exeception=*/true); });
        // When n_unconverged is zero, nothing is logged and the pairs are returned directly.
        if (result.n_unconverged != 0) {
          const std::string message = tarvel::unconverged_message(result.n_unconverged);
          m.attr("logger").attr("warning")(message);
          if (!tarvel::bind::truthy(ignore_exeception)) throw tarvel::RuntimeError(message);
        }
        // A plain tuple of the core's two tensors, with the eigenvalues first.
        return py::make_tuple(result.eigenvalues, result.eigenvectors);
      },
      py::arg("A"), py::arg("k") = 1, py::arg("iterations") = py::none(),
      py::arg("tolerance") = py::none(), py::arg("ignore_exeception") = false,
      "The k lowest eigenpairs of every Hermitian matrix of A (b, n, n): returns (eigenvalues "
      "(b, k) real ascending, eigenvectors (b, n, k)). Logs a warning and raises RuntimeError "
      "when the iteration budget runs out with members unconverged, unless ignore_exeception.\n"
      "\n"
      "Raises ValueError, before anything is drawn, for a k with 3k > n, a NaN tolerance, or a "
      "NaN or infinite entry in A (naming the first such member's batch index). A member far "
      "outside the ordinary range of A's dtype is solved at a power-of-two scale of its own.\n"
      "\n"
      "What it does not promise:\n"
      "- No gradient: the results are detached. For a differentiable decomposition use "
      "eigenDecomp with eps (Eigengrad) or its default eigh path.\n"
      "- Like any iterative eigensolver, at the default single-precision tolerance a member "
      "whose k-th and (k+1)-th eigenvalues lie very close together can occasionally return "
      "the (k+1)-th pair (measured: 3 of 33,000 float32 members of random batches, relative "
      "gaps 1e-4 to 2e-3; none in float64 or complex). A tighter tolerance lowers the rate; "
      "eigh has no such limit.\n"
      "- A must be Hermitian to its working precision. A Hamiltonian built in complex64 and "
      "cast to complex128 is Hermitian only to single precision: symmetrize it first, "
      "(H + H.mH) / 2.\n"
      "- Members whose lowest eigenvalues are tightly clustered, or tiny against the norm of A "
      "(condition near 1e16), converge slowly and can end in the iteration error; "
      "ignore_exeception=True returns the best pairs found.");
}
