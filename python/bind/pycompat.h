#pragma once
// Python's own semantics, written out in C++ where a binding must behave as the equivalent
// Python code would (its errors included) and pybind11's conveniences differ: a `bool`
// parameter accepts only a few kinds of object, `a, b = obj` has no pybind11 counterpart, and
// py::hasattr swallows every error of the read, not only AttributeError.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace tarvel::bind {

namespace py = pybind11;

// Python's truth test of `value` (what `if value:` does), errors included. Flags such as
// `complex` are taken as objects and tested here, so that they accept whatever an `if` in
// Python accepts (a list, None, a NumPy scalar).
inline bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// `a, b = obj` with the interpreter's own errors for a non-iterable or a wrong count. Results
// that Python code would unpack (a solver's pair, autograd's saved tensors) come in as any
// iterable.
inline std::pair<py::object, py::object> unpack2(py::handle obj) {
  PyObject* iterator = PyObject_GetIter(obj.ptr());
  if (iterator == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(obj.ptr())->tp_name +
                         " object");
  }
  py::iterator it = py::reinterpret_steal<py::iterator>(iterator);
  py::object items[2];
  for (int got = 0; got < 2; ++got) {
    PyObject* item = PyIter_Next(it.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      throw py::value_error("not enough values to unpack (expected 2, got " +
                            std::to_string(got) + ")");
    }
    items[got] = py::reinterpret_steal<py::object>(item);
  }
  PyObject* extra = PyIter_Next(it.ptr());
  if (extra != nullptr) {
    Py_DECREF(extra);
    throw py::value_error("too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return {std::move(items[0]), std::move(items[1])};
}

// The attribute, or an empty object when reading it raises AttributeError (class attributes
// count); any other error of the read propagates, as with Python's hasattr and getattr. Duck
// typed objects (models described by attributes) are read this way.
inline py::object lookup_attr(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

// Python's hasattr(obj, name).
inline bool has_attr(py::handle obj, const char* name) {
  return static_cast<bool>(lookup_attr(obj, name));
}

// Renames a method made by py::cpp_function after it is made: its record's name (used in
// pybind11's error messages) and the name Python reads (__name__). pybind11 takes a function
// named __init__ for the constructor of one of its own classes and checks `self` accordingly,
// so the __init__ of a class made by a Python metaclass is made under another name first.
inline void rename_method(const py::cpp_function& method, const char* name) {
  PyObject* function = PyInstanceMethod_Function(method.ptr());
  auto capsule = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(function));
  auto* record = capsule.get_pointer<py::detail::function_record>();
  char* old_name = record->name;
  record->name = strdup(name);
  record->def->ml_name = record->name;
  std::free(old_name);
}

}  // namespace tarvel::bind
