#pragma once
// Tensor and dtype arguments taken from Python objects, with PyTorch's TypeError for anything
// else:
//   "build_hamiltonian(): argument 'input' must be Tensor, not list"
#include <ATen/ATen.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/Dtype.h>
#include <torch/csrc/autograd/python_variable.h>

#include <optional>
#include <string>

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
// 0-dim tensor), as PyTorch's own int arguments take it. A float, a string or anything else is
// a TypeError that names the function and the argument; an integer beyond 64 bits is a
// ValueError.
inline int64_t int_arg(py::handle value, const char* fn, const char* name,
                       const char* accepts = "int") {
  PyObject* p = value.ptr();
  if (PyFloat_Check(p) || !PyIndex_Check(p)) wrong_argument_type(fn, name, accepts, value);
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

// A number that must be finite, as a Python float, int, complex, NumPy scalar or tensor: a
// NaN or infinite value (any entry, for a tensor) raises ValueError naming the function and
// the argument. Other objects are left to the code that uses them.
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
  if (PyComplex_Check(p)) {
    checks::finite(fn, name, PyComplex_RealAsDouble(p));
    checks::finite(fn, name, PyComplex_ImagAsDouble(p));
    return;
  }
  if (PyBool_Check(p) || PyLong_Check(p)) return;  // always finite (or too large for a float)
  PyNumberMethods* number = Py_TYPE(p)->tp_as_number;
  if (number == nullptr || number->nb_float == nullptr) return;
  const double converted = PyFloat_AsDouble(p);
  if (converted == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  checks::finite(fn, name, converted);
}

// A torch.dtype object.
inline at::ScalarType dtype_arg(py::handle value, const char* fn, const char* name) {
  if (!THPDtype_Check(value.ptr())) wrong_argument_type(fn, name, "torch.dtype", value);
  return reinterpret_cast<THPDtype*>(value.ptr())->scalar_type;
}

}  // namespace tarvel::bind
