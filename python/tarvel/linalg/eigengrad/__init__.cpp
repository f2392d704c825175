// tarvel.linalg.eigengrad: the class Eigengrad, a torch.autograd.Function whose forward and
// backward are the core's regularized eigendecomposition, and the module's self-check program.
// The module is the __init__ of a package so that `python -m tarvel.linalg.eigengrad` can run
// the self-check through the package's __main__.
#include <torch/csrc/autograd/python_variable.h>

#include <memory>
#include <optional>
#include <utility>

#include "bind/common.h"
#include "tarvel/linalg/eigengrad.h"

namespace py = pybind11;
using tarvel::bind::unpack2;

namespace {

// ctx.epsilon as the backward pass adds it to the eigenvalue differences (a tensor like `L`).
// Python's own numbers go to the core as numbers, which keep the dtype of the differences;
// tensors as they are. Anything else (NumPy scalars and arrays, say) is added to a zero of
// L's dtype and device by Python's `+`, so that PyTorch converts it, promotes it or rejects
// it exactly as it would in the addition itself.
tarvel::Epsilon to_epsilon(const py::object& obj, const at::Tensor& L) {
  PyObject* p = obj.ptr();
  if (THPVariable_Check(p)) return obj.cast<at::Tensor>();
  if (PyBool_Check(p)) return at::Scalar(p == Py_True);
  if (PyFloat_Check(p)) return at::Scalar(PyFloat_AS_DOUBLE(p));
  if (PyComplex_Check(p)) {
    return at::Scalar(c10::complex<double>(PyComplex_RealAsDouble(p), PyComplex_ImagAsDouble(p)));
  }
  if (PyLong_Check(p)) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return at::Scalar(static_cast<int64_t>(value));
  }
  const py::object zero = py::cast(at::zeros({}, L.options()));
  return (zero + obj).cast<at::Tensor>();
}

py::object forward(py::object ctx, py::object A, py::object epsilon) {
  py::object L, V;
  if (THPVariable_CheckExact(A.ptr())) {
    const at::Tensor a = A.cast<at::Tensor>();
    std::tuple<at::Tensor, at::Tensor> result =
        tarvel::bind::call_core([&] { return tarvel::eigengrad_forward(a); });
    L = py::cast(std::get<0>(result));
    V = py::cast(std::get<1>(result));
  } else {
    // Tensor subclasses keep their own dispatch, and anything else gets torch's own error.
    std::tie(L, V) = unpack2(py::module_::import("torch").attr("linalg").attr("eigh")(A));
  }
  ctx.attr("save_for_backward")(L, V);
  py::setattr(ctx, "epsilon", epsilon);
  return py::make_tuple(L, V);
}

py::object backward(py::object ctx, py::args grad_outputs) {
  auto [grad_L, grad_V] = unpack2(grad_outputs);
  auto [L, V] = unpack2(ctx.attr("saved_tensors"));
  py::object epsilon_object = ctx.attr("epsilon");
  // epsilon takes part only in the division that grad_V leads to; until then any object will
  // do, as it would for the addition it stands in.
  const at::Tensor l = L.cast<at::Tensor>();
  const tarvel::Epsilon epsilon =
      grad_V.is_none() ? tarvel::Epsilon(at::Scalar(0.0)) : to_epsilon(epsilon_object, l);
  const at::Tensor v = V.cast<at::Tensor>();
  const char* fn = "Eigengrad.backward";
  const std::optional<at::Tensor> gl = tarvel::bind::optional_tensor_arg(grad_L, fn, "grad_L");
  const std::optional<at::Tensor> gv = tarvel::bind::optional_tensor_arg(grad_V, fn, "grad_V");
  std::optional<at::Tensor> grad_A =
      tarvel::bind::call_core([&] { return tarvel::eigengrad_backward(l, v, gl, gv, epsilon); });
  return py::make_tuple(grad_A ? py::cast(*grad_A) : py::none(), py::none());
}

// The self-check: one seeded random real symmetric 16 × 16 matrix, timed through Eigengrad
// with its own backward and through linalg_eigh with PyTorch's, both gradients printed with
// Python's print. Every value it names is left in the namespace of the Python code that
// called it (the package's __main__), as a script's globals would be.
void self_check(const py::object& eigengrad_class) {
  py::module_ torch = py::module_::import("torch");
  py::object print = py::module_::import("builtins").attr("print");
  PyObject* caller = PyEval_GetGlobals();
  py::dict globals =
      caller != nullptr
          ? py::reinterpret_borrow<py::dict>(caller)
          : py::dict(py::module_::import("sys").attr("modules")["__main__"].attr("__dict__"));

  globals["Any"] = py::module_::import("typing").attr("Any");
  globals["torch"] = torch;
  globals["Eigengrad"] = eigengrad_class;

  torch.attr("manual_seed")(0);
  at::Tensor Areal = at::randn({16, 16});
  globals["Areal"] = Areal;
  at::Tensor A = at::div(Areal + Areal.t(), 2);
  A.requires_grad_(true);
  globals["A"] = A;
  py::module_ time = py::module_::import("time");
  globals["time"] = time;
  py::object now = time.attr("time");

  py::object start_custom = now();
  globals["start_custom"] = start_custom;
  auto [L, V] = unpack2(eigengrad_class.attr("apply")(A));
  globals["L"] = L;
  globals["V"] = V;
  at::Tensor loss = L.cast<at::Tensor>().sum() + V.cast<at::Tensor>().pow(2).sum();
  globals["loss"] = loss;
  {
    py::gil_scoped_release released;
    loss.backward();
  }
  py::object end_custom = now();
  globals["end_custom"] = end_custom;
  py::object custom_eig_time = end_custom - start_custom;
  globals["custom_eig_time"] = custom_eig_time;

  py::object start_builtin = now();
  globals["start_builtin"] = start_builtin;
  at::Tensor A2 = A.detach().clone().requires_grad_(true);
  globals["A2"] = A2;
  at::Tensor L2, V2, loss2;
  {
    py::gil_scoped_release released;
    std::tie(L2, V2) = at::linalg_eigh(A2);
    loss2 = L2.sum() + V2.pow(2).sum();
  }
  globals["L2"] = L2;
  globals["V2"] = V2;
  globals["loss2"] = loss2;
  {
    py::gil_scoped_release released;
    loss2.backward();
  }
  py::object end_builtin = now();
  globals["end_builtin"] = end_builtin;
  py::object builtin_eig_time = end_builtin - start_builtin;
  globals["builtin_eig_time"] = builtin_eig_time;

  print("Custom EigBackward time =", custom_eig_time);
  print("Torch built-in eigh time =", builtin_eig_time);
  if (!A.grad().defined()) throw tarvel::AssertionError();
  if (!A2.grad().defined()) throw tarvel::AssertionError();
  print("Custom grad:\n", A.grad());
  print("Torch   grad:\n", A2.grad());
  print("Close?", py::bool_(at::allclose(A.grad(), A2.grad(), 1e-05, 1e-05)));
}

}  // namespace

TARVEL_MODULE(eigengrad, m) {
  const tarvel::bind::ModuleInit init;
  py::module_ torch = init.torch;

  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("torch") = torch;

  py::object base = torch.attr("autograd").attr("Function");
  py::object meta = py::type::of(base);

  // `apply` reaches the base's apply as super() inside the class body would, so it needs the
  // class itself, which exists only after its methods are made.
  auto self_class = std::make_shared<py::object>();

  py::cpp_function apply = tarvel::bind::function(
      "Eigengrad.apply",
      [self_class](py::object cls, py::object A, py::object epsilon) {
        // A NaN or infinite epsilon would leave the forward pass intact and make every
        // gradient NaN.
        tarvel::bind::finite_number_arg(epsilon, "Eigengrad.apply", "epsilon");
        py::object super = py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject*>(&PySuper_Type));
        py::object result = super(*self_class, cls).attr("apply")(A, epsilon);
        auto [L, V] = unpack2(result);
        return py::make_tuple(L, V);
      },
      py::arg("cls"), py::arg("A"), py::arg("epsilon") = 1e-08,
      "Eigenvalues L (..., n) and eigenvectors V (..., n, n) of the Hermitian matrices A "
      "(..., n, n), as a plain tuple tracked by autograd; the backward pass adds `epsilon` "
      "to every eigenvalue difference.");
  py::cpp_function forward_fn = tarvel::bind::function(
      "Eigengrad.forward", &forward, py::arg("ctx"), py::arg("A"), py::arg("epsilon") = 1e-08,
      "(L, V) = torch.linalg.eigh(A); saves (L, V) for backward and keeps `epsilon` as "
      "ctx.epsilon.");
  py::cpp_function backward_fn = tarvel::bind::function(
      "Eigengrad.backward", &backward, py::arg("ctx"), tarvel::bind::star_args{"grad_outputs"},
      "(grad_A, None) from the gradients (grad_L, grad_V), either of which may be None: "
      "grad_A = V·M·Vᴴ with M[i, j] = S[i, j] / (L_j − L_i + epsilon) off the diagonal, "
      "S the skew-Hermitian part of Vᴴ·grad_V, and grad_L on the diagonal.");

  py::dict attrs;
  attrs["__module__"] = m.attr("__name__");
  attrs["__qualname__"] = "Eigengrad";
  attrs["apply"] = py::reinterpret_steal<py::object>(PyClassMethod_New(apply.ptr()));
  attrs["forward"] = py::staticmethod(forward_fn);
  attrs["backward"] = py::staticmethod(backward_fn);
  py::object eigengrad = meta("Eigengrad", py::make_tuple(base), attrs);
  *self_class = eigengrad;
  m.attr("Eigengrad") = eigengrad;

  tarvel::bind::def(
      m, "_self_check", [eigengrad]() { self_check(eigengrad); },
      "Runs the module's self-check program (what `python -m tarvel.linalg.eigengrad` "
      "does).");
}
