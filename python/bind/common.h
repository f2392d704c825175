#pragma once
// Shared by every binding module: tensor casters, module options and exception translation.
#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/Exceptions.h>
#include <torch/csrc/utils/pybind.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bind/calls.h"
#include "tarvel/errors.h"

namespace tarvel::bind {

namespace py = pybind11;

inline void set_error(PyObject* type, const char* what) {
  if (what[0] == '\0') {
    PyErr_SetNone(type);
  } else {
    PyErr_SetString(type, what);
  }
}

// Maps the core's exceptions to Python's, and ATen's to what PyTorch itself raises for them
// (the message without the C++ backtrace).
inline void register_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (python_error& e) {
      // A Python error raised on the way, e.g. a warning turned into an error: it is set
      // already, or carried by the exception.
      e.restore();
    } catch (const tarvel::ValueError& e) {
      set_error(PyExc_ValueError, e.what());
    } catch (const tarvel::KeyError& e) {
      set_error(PyExc_KeyError, e.what());
    } catch (const tarvel::RuntimeError& e) {
      set_error(PyExc_RuntimeError, e.what());
    } catch (const tarvel::StopIteration& e) {
      set_error(PyExc_StopIteration, e.what());
    } catch (const tarvel::AssertionError& e) {
      set_error(PyExc_AssertionError, e.what());
    } catch (const c10::IndexError& e) {
      set_error(PyExc_IndexError, e.what_without_backtrace());
    } catch (const c10::ValueError& e) {
      set_error(PyExc_ValueError, e.what_without_backtrace());
    } catch (const c10::TypeError& e) {
      set_error(PyExc_TypeError, e.what_without_backtrace());
    } catch (const c10::NotImplementedError& e) {
      set_error(PyExc_NotImplementedError, e.what_without_backtrace());
    } catch (const c10::LinAlgError& e) {
      py::object cls = py::module_::import("torch").attr("linalg").attr("LinAlgError");
      set_error(cls.ptr(), e.what_without_backtrace());
    } catch (const c10::Error& e) {
      set_error(PyExc_RuntimeError, e.what_without_backtrace());
    }
  });
}

// Python's truth test of `value` (what `if value:` does), errors included.
inline bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

// Renames a method made by py::cpp_function after it is made: its record's name (used in
// pybind11's error messages) and the name Python reads (__name__, and the name that the
// signature line of the docstring must begin with).
inline void rename_method(const py::cpp_function& method, const char* name) {
  PyObject* function = PyInstanceMethod_Function(method.ptr());
  auto capsule = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(function));
  auto* record = capsule.get_pointer<py::detail::function_record>();
  char* old_name = record->name;
  record->name = strdup(name);
  record->def->ml_name = record->name;
  std::free(old_name);
}

// Every module starts here: torch must be loaded before a tensor crosses the boundary, and
// signatures come from the first docstring line ("name(a, b=1)\n--\n\n") so that
// inspect.signature reads the real parameter names and defaults.
inline py::module_ init_module() {
  py::module_ torch = py::module_::import("torch");
  register_translators();
  main_thread_ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return torch;
}

}  // namespace tarvel::bind
