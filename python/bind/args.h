#pragma once
// Tensor and dtype arguments taken from Python objects, with PyTorch's TypeError for anything
// else:
//   "build_hamiltonian(): argument 'input' must be Tensor, not list"
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/Dtype.h>
#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/tensor_numpy.h>

#include <cstring>
#include <optional>
#include <string>

#include "bind/pycompat.h"
#include "tarvel/checks.h"

namespace tarvel::bind {

namespace py = pybind11;

[[noreturn]] inline void wrong_argument_type(const char* fn, const char* name, const char* accepts,
                                             py::handle value) {
  throw py::type_error(std::string(fn) + "(): argument '" + name + "' must be " + accepts +
                       ", not " + Py_TYPE(value.ptr())->tp_name);
}

inline at::Tensor tensor_arg(py::handle value, const char* fn, const char* name) {
  if (!THPVariable_Check(value.ptr())) wrong_argument_type(fn, name, "Tensor", value);
  return THPVariable_Unpack(value.ptr());
}

// None stands for an absent tensor (an optional tensor argument, or a gradient autograd left
// out).
inline std::optional<at::Tensor> optional_tensor_arg(py::handle value, const char* fn,
                                                     const char* name) {
  if (value.is_none()) return std::nullopt;
  if (!THPVariable_Check(value.ptr())) wrong_argument_type(fn, name, "Tensor or None", value);
  return THPVariable_Unpack(value.ptr());
}

// A float argument: anything that converts to a Python float (a number, a NumPy scalar, a
// 0-dim tensor); anything else is a TypeError that names the function and the argument, and
// what it accepts.
inline double float_arg(py::handle value, const char* fn, const char* name,
                        const char* accepts = "float") {
  try {
    return value.cast<double>();
  } catch (const py::cast_error&) {
    wrong_argument_type(fn, name, accepts, value);
  }
}

// None, or a float argument as above.
inline std::optional<double> optional_float_arg(py::handle value, const char* fn,
                                                const char* name) {
  if (value.is_none()) return std::nullopt;
  return float_arg(value, fn, name, "float or None");
}

// An integer argument: a Python int or an object with __index__ (a NumPy integer, an integer
// 0-dim tensor), as PyTorch's own int arguments take it. A bool (Python's, NumPy's or a bool
// tensor), a float, a string or anything else is a TypeError that names the function and the
// argument, as in PyTorch; an integer beyond 64 bits is a ValueError.
inline int64_t int_arg(py::handle value, const char* fn, const char* name,
                       const char* accepts = "int") {
  PyObject* p = value.ptr();
  const bool is_bool =
      PyBool_Check(p) ||
      (torch::utils::is_numpy_scalar(p) && !torch::utils::is_numpy_int(p)) ||
      (THPVariable_Check(p) && THPVariable_Unpack(p).scalar_type() == at::ScalarType::Bool);
  if (is_bool || PyFloat_Check(p) || !PyIndex_Check(p)) {
    wrong_argument_type(fn, name, accepts, value);
  }
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(p));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0) {
    checks::fail_value(fn, std::string(name) + " must fit in 64 bits, but got " +
                               py::str(index).cast<std::string>());
  }
  return v;
}

inline std::optional<int64_t> optional_int_arg(py::handle value, const char* fn,
                                               const char* name) {
  if (value.is_none()) return std::nullopt;
  return int_arg(value, fn, name, "int or None");
}

// A NumPy array of numbers (of bool, integer, floating or complex type), found without
// importing NumPy: an array can only exist once NumPy is loaded.
inline bool is_numpy_number_array(PyObject* p) {
  py::object numpy = py::reinterpret_steal<py::object>(PyImport_GetModule(py::str("numpy").ptr()));
  if (!numpy) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
  }
  if (!py::isinstance(py::handle(p), numpy.attr("ndarray"))) return false;
  const std::string kind = py::str(py::handle(p).attr("dtype").attr("kind"));
  return kind.size() == 1 && std::strchr("biufc", kind[0]) != nullptr;
}

// A number argument that must be finite, checked and left to the caller to pass on as the very
// object given: a Python bool, int, float or complex, a NumPy number or array of numbers, or a
// tensor, what PyTorch adds to a tensor. Anything else is a TypeError that names the function
// and the argument; a NaN or infinite value (any entry, for a tensor or an array) is a
// ValueError naming them.
inline void finite_number_arg(py::handle value, const char* fn, const char* name) {
  PyObject* p = value.ptr();
  if (THPVariable_Check(p)) {
    const at::Tensor t = THPVariable_Unpack(p);
    if ((t.is_floating_point() || t.is_complex()) && !at::isfinite(t.detach()).all().item<bool>()) {
      checks::fail_value(fn, std::string(name) +
                                 " must be finite, but got a tensor with a NaN or infinite entry");
    }
    return;
  }
  if (PyBool_Check(p) || PyLong_Check(p)) return;  // always finite (or too large for a float)
  if (PyFloat_Check(p)) {
    checks::finite(fn, name, PyFloat_AsDouble(p));
    return;
  }
  if (PyComplex_Check(p) || torch::utils::is_numpy_scalar(p)) {
    // NumPy's scalars convert through __complex__ or __float__, without a warning for the
    // imaginary part that float() would drop.
    const Py_complex z = PyComplex_AsCComplex(p);
    if (z.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    checks::finite(fn, name, z.real);
    checks::finite(fn, name, z.imag);
    return;
  }
  if (!is_numpy_number_array(p)) wrong_argument_type(fn, name, "Number or Tensor", value);
  py::object finite = py::module_::import("numpy").attr("isfinite")(value).attr("all")();
  if (!truthy(finite)) {
    checks::fail_value(fn, std::string(name) +
                               " must be finite, but got an array with a NaN or infinite entry");
  }
}

// A torch.dtype object.
inline at::ScalarType dtype_arg(py::handle value, const char* fn, const char* name) {
  if (!THPDtype_Check(value.ptr())) wrong_argument_type(fn, name, "torch.dtype", value);
  return reinterpret_cast<THPDtype*>(value.ptr())->scalar_type;
}

}  // namespace tarvel::bind
