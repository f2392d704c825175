// tarvel.functions.general: Hermitian packing, operator sets around diagonals and the
// Hamiltonian builders (plain, masked, wavelet, masked wavelet) over the core.
#include <optional>

#include "bind/common.h"
#include "tarvel/functions/general.h"
#include "tarvel/functions/hermitian.h"
#include "tarvel/functions/random_operators.h"
#include "tarvel/functions/wavelet.h"

namespace py = pybind11;
using tarvel::bind::call_core;
using tarvel::bind::dtype_arg;
using tarvel::bind::optional_tensor_arg;
using tarvel::bind::tensor_arg;
using tarvel::bind::truthy;

namespace {

// None, or the integer that the object stands for (its __index__), as a range step is read.
std::optional<int64_t> optional_index(const py::object& value) {
  // None becomes nullopt, so the core is told no chunk size was given. Anything else goes through
  // PyNumber_Index, as a range step does: an int, a bool or a NumPy integer is accepted (True
  // gives 1), and a float such as 2.0 gets the interpreter's TypeError.
  if (value.is_none()) return std::nullopt;
  // PyNumber_Index returns a new reference or null. Stealing it here releases it on every path
  // out, the throws included.
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  // -1 is a valid result as well as the error marker, so only PyErr_Occurred tells them apart.
  // chunk_size=-1 returns -1 and leaves it to the core, while an int beyond 64 bits raises
  // OverflowError here.
  long long v = PyLong_AsLongLong(index.ptr());
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

}  // namespace

TARVEL_MODULE(general, m) {
  const tarvel::bind::ModuleInit init;
  py::module_ torch = init.torch;

  // Exposed as module attributes, as the imports of a Python module would be.
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = torch;
  // The function object of tarvel.constants is held, not its map. Each call of ctype() therefore
  // reads CTYPE_MAP as that module holds it at that moment.
  py::object ctype = py::module_::import("tarvel.constants").attr("ctype");
  m.attr("ctype") = ctype;

  tarvel::bind::def(
      m, "construct_hermitian_matrix",
      [](const py::object& diag, const py::object& triu, const py::object& triu_indices) {
        const char* fn = "construct_hermitian_matrix";
        // The declarators are initialized in order, so a bad argument is reported for the first of
        // diag, triu, triu_indices that fails, before any core work starts. `fn` puts the
        // registered name into the message.
        at::Tensor d = tensor_arg(diag, fn, "diag"), t = tensor_arg(triu, fn, "triu"),
                   i = tensor_arg(triu_indices, fn, "triu_indices");
        return call_core([&] { return tarvel::construct_hermitian_matrix(d, t, i); });
      },
      py::arg("diag"), py::arg("triu"), py::arg("triu_indices"),
        "Hermitian matrices (K, N, N) from their diagonals `diag` (K, N) and the entries "
        "`triu` (K, M) at the index pairs `triu_indices` (2, M), mirrored as conjugates; in "
        "triu's dtype on triu's device.");
  tarvel::bind::def(
      m, "deconstruct_hermitian_matrix",
      [](const py::object& hermitian_matrices, const py::object& triu_indices) {
        const char* fn = "deconstruct_hermitian_matrix";
        // Both arguments are converted in order, hermitian_matrices first, before the core runs.
        at::Tensor h = tensor_arg(hermitian_matrices, fn, "hermitian_matrices"),
                   i = tensor_arg(triu_indices, fn, "triu_indices");
        return call_core([&] { return tarvel::deconstruct_hermitian_matrix(h, i); });
      },
      py::arg("hermitian_matrices"), py::arg("triu_indices"),
        "The pair (diag, triu) of a stack (K, N, N): diag (K, N) the real parts of the "
        "diagonals, a view of the matrices; triu (K, M) a copy of the entries at the index "
        "pairs `triu_indices` (2, M).");
  tarvel::bind::def(
      m, "build_hamiltonian",
      [](const py::object& A, const py::object& input) {
        const char* fn = "build_hamiltonian";
        // A is converted before input, so a wrong A is reported even when input is wrong too.
        at::Tensor a = tensor_arg(A, fn, "A"), x = tensor_arg(input, fn, "input");
        return call_core([&] { return tarvel::build_hamiltonian(a, x); });
      },
      py::arg("A"), py::arg("input"),
        "Hamiltonians ½·Σ_k (A_k − x_k·I)² of every row x of `input` (T, K) for the operator "
        "set `A` (K, N, N); returns (T, N, N) in A's dtype on A's device.");
  tarvel::bind::def(
      m, "build_masked_hamiltonian",
      [](const py::object& A, const py::object& input) {
        const char* fn = "build_masked_hamiltonian";
        at::Tensor a = tensor_arg(A, fn, "A"), x = tensor_arg(input, fn, "input");
        return call_core([&] { return tarvel::build_masked_hamiltonian(a, x); });
      },
      py::arg("A"), py::arg("input"),
        "Like build_hamiltonian, but a NaN feature drops out of its row's sum. Raises "
        "ValueError when a row is NaN throughout.");
  tarvel::bind::def(
      m, "build_hamiltonian_wavelet",
      [](const py::object& A, const py::object& input, const py::object& wavelet_basis,
         const py::object& wavelet_kernel, const py::object& chunk_size) {
        const char* fn = "build_hamiltonian_wavelet";
        // Conversion order: A, input and wavelet_basis, then the optional kernel, then chunk_size.
        // Every Python-level error is raised before the core is entered.
        at::Tensor a = tensor_arg(A, fn, "A"), x = tensor_arg(input, fn, "input"),
                   w = tensor_arg(wavelet_basis, fn, "wavelet_basis");
        std::optional<at::Tensor> k = optional_tensor_arg(wavelet_kernel, fn, "wavelet_kernel");
        std::optional<int64_t> chunk = optional_index(chunk_size);
        return call_core([&] { return tarvel::build_hamiltonian_wavelet(a, x, w, k, chunk); });
      },
      py::arg("A"), py::arg("input"), py::arg("wavelet_basis"),
      py::arg("wavelet_kernel") = py::none(), py::arg("chunk_size") = py::none(),
      "Hamiltonians ½·Σ_p (B_p − x_p·I)² of every row x of `input` (T, P), where "
      "B_p = Σ_i W_ip·A_i for the wavelet operators `A` (I, N, N) and the basis "
      "`wavelet_basis` W (I, P), contracted with the kernel W·Wᵀ (or `wavelet_kernel`), "
      "`chunk_size` wavelets at a time when given; returns (T, N, N) in A's dtype.");
  tarvel::bind::def(
      m, "build_masked_hamiltonian_wavelet",
      [](const py::object& A, const py::object& input, const py::object& wavelet_basis,
         const py::object& wavelet_kernel, const py::object& chunk_size) {
        const char* fn = "build_masked_hamiltonian_wavelet";
        // This takes the same conversions in the same order as build_hamiltonian_wavelet, so both
        // functions fail the same way on the same bad arguments.
        at::Tensor a = tensor_arg(A, fn, "A"), x = tensor_arg(input, fn, "input"),
                   w = tensor_arg(wavelet_basis, fn, "wavelet_basis");
        std::optional<at::Tensor> k = optional_tensor_arg(wavelet_kernel, fn, "wavelet_kernel");
        std::optional<int64_t> chunk = optional_index(chunk_size);
        return call_core(
            [&] { return tarvel::build_masked_hamiltonian_wavelet(a, x, w, k, chunk); });
      },
      py::arg("A"), py::arg("input"), py::arg("wavelet_basis"),
      py::arg("wavelet_kernel") = py::none(), py::arg("chunk_size") = py::none(),
      "Like build_hamiltonian_wavelet, but a NaN feature drops out of its row's sum. Raises "
      "ValueError when a row is NaN throughout.");
  tarvel::bind::def(
      m, "construct_operator_matrices_from_diagonals",
      [torch, ctype](const py::object& diagonals, const py::object& device,
                     const py::object& randomize_scale_object, const py::object& complex) {
        // randomize_scale is read first, so a bad scale fails before the dtype is looked up or the
        // diagonals are converted.
        const double randomize_scale = tarvel::bind::float_arg(
            randomize_scale_object, "construct_operator_matrices_from_diagonals",
            "randomize_scale");
        // `complex` goes through Python's truth test, so complex=[] or None picks the real default
        // dtype. ctype() with no argument looks up the default floating type at call time.
        py::object data_type = truthy(complex) ? ctype() : torch.attr("get_default_dtype")();
        // The real dtype is read once here and reused by every draw that comes out real.
        py::object real_type = torch.attr("get_default_dtype")();
        at::Tensor diag;
        // torch.is_tensor's result is truth-tested as Python would. A tensor is taken as it is,
        // and data_type and device then play no part in converting it.
        if (truthy(torch.attr("is_tensor")(diagonals))) {
          diag = diagonals.cast<at::Tensor>();
        } else {
          // Anything that is not a tensor must go through torch.from_numpy, which raises for a
          // non-array. It is then moved with keyword arguments, as the equivalent Python call
          // would do.
          diag = torch.attr("from_numpy")(diagonals)
                     .attr("to")(py::arg("dtype") = data_type, py::arg("device") = device)
                     .cast<at::Tensor>();
        }
        // torch.device parses the argument, so "cpu", "cuda:0" or a torch.device are all accepted,
        // with torch's own error for a bad string. The same device is given to the core for the
        // draws.
        at::Device dev = torch.attr("device")(device).cast<at::Device>();
        // Python-level behaviour, kept on purpose: each operator's draw asks anew whether it is
        // complex, and for the complex type (in Python, so with the GIL taken back for it). A CUDA draw first initializes CUDA the
        // way torch.randn does (its errors included), which ATen requires before it makes a
        // CUDA tensor.
        return call_core([&] {
          return tarvel::construct_operator_matrices_from_diagonals(
              diag, dev, randomize_scale, [&complex, &ctype, &real_type, &torch, dev] {
                py::gil_scoped_acquire gil;
                if (dev.is_cuda()) torch.attr("cuda").attr("_lazy_init")();
                // dtype_arg turns the Python dtype into the core's. Its messages name "randn" and
                // "dtype", as torch.randn's error would.
                return dtype_arg(truthy(complex) ? ctype() : real_type, "randn", "dtype");
              });
        });
      },
      py::arg("diagonals"), py::arg("device") = "cpu", py::arg("randomize_scale") = 1e-05,
      py::arg("complex") = true,
      "Random Hermitian operators (K, dim, dim) around the diagonals (dim, K) given as a "
      "NumPy array or a tensor: operator i is diag(column i) plus the strict upper triangle "
      "of a standard normal draw times `randomize_scale` and its conjugate transpose.");
}
