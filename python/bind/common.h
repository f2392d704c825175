#pragma once
// Included by every binding module: the start of a module's init (torch, exception
// translation, signature lines off), and through it the other helpers of bind/: argument
// conversion (args.h), core calls (calls.h), Python's semantics in C++ (pycompat.h) and
// functions made with their signature line (signature.h).
#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>
#include <torch/csrc/Exceptions.h>
#include <torch/csrc/utils/pybind.h>

#include "bind/args.h"
#include "bind/calls.h"
#include "bind/pycompat.h"
#include "bind/signature.h"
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
// All modules share one library, and so one list of translators: the first init registers them.
inline void register_translators() {
  static bool registered = false;
  if (registered) return;
  registered = true;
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

// `import torch` failed in a module's init: this interpreter has no PyTorch, or not a working
// one. TARVEL_MODULE raises it as an ImportError of its own that names the cause and the
// interpreter tarvel needs, with the interpreter's error chained (pybind11's own would say only
// "initialization failed").
struct TorchImportError {
  py::error_already_set error;
};

inline void raise_torch_import_error(TorchImportError& e) {
  const std::string cause = py::str(e.error.value());
  const std::string message =
      "tarvel cannot import torch (" + cause +
      "): it needs the interpreter it was built for, /usr/bin/python3, with Debian's PyTorch "
      "(python3-torch), or a virtual environment made from that interpreter with "
      "--system-site-packages";
  py::raise_from(e.error, PyExc_ImportError, message.c_str());
}

// Imports torch (its tensor type must be registered before a tensor crosses the boundary),
// registers the exception translators and notes the interpreter's main thread, which
// check_python_signals needs; returns the torch module. A module's init runs it through
// ModuleInit.
inline py::module_ init_module() {
  py::module_ torch;
  try {
    torch = py::module_::import("torch");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // KeyboardInterrupt and the like go on as they are
    throw TorchImportError{std::move(e)};
  }
  register_translators();
  main_thread_ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return torch;
}

// The start of every module's init, held for as long as the init runs:
//   const tarvel::bind::ModuleInit init;
//   m.attr("torch") = init.torch;
// It runs init_module, then turns pybind11's own signature lines off while the module's
// functions are made: each docstring begins with the Python signature line instead
// (bind/signature.h).
class ModuleInit {
 public:
  ModuleInit() : torch(init_module()) { options_.disable_function_signatures(); }
  ModuleInit(const ModuleInit&) = delete;
  ModuleInit& operator=(const ModuleInit&) = delete;

  const py::module_ torch;

 private:
  py::options options_;
};

}  // namespace tarvel::bind

// Defines the module `name` as PYBIND11_MODULE(name, variable) does, except that its init is
// exported as tarvel_init_<name> from the bindings library (the module's own extension file,
// which the build makes, exports PyInit_<name> and calls it), and that a failed `import torch`
// is reported as such (TorchImportError). As with PYBIND11_MODULE, the body that follows fills
// the module `variable`.
#define TARVEL_MODULE(name, variable)                                                          \
  static ::pybind11::module_::module_def PYBIND11_CONCAT(tarvel_module_def_, name);            \
  static void PYBIND11_CONCAT(tarvel_fill_module_, name)(::pybind11::module_&);                \
  extern "C" PYBIND11_EXPORT PyObject* PYBIND11_CONCAT(tarvel_init_, name)() {                 \
    PYBIND11_CHECK_PYTHON_VERSION                                                              \
    PYBIND11_ENSURE_INTERNALS_READY                                                            \
    auto m = ::pybind11::module_::create_extension_module(                                     \
        PYBIND11_TOSTRING(name), nullptr, &PYBIND11_CONCAT(tarvel_module_def_, name));         \
    try {                                                                                      \
      PYBIND11_CONCAT(tarvel_fill_module_, name)(m);                                           \
      return m.ptr();                                                                          \
    } catch (::tarvel::bind::TorchImportError & e) {                                           \
      ::tarvel::bind::raise_torch_import_error(e);                                             \
      return nullptr;                                                                          \
    }                                                                                          \
    PYBIND11_CATCH_INIT_EXCEPTIONS                                                             \
  }                                                                                            \
  void PYBIND11_CONCAT(tarvel_fill_module_, name)(::pybind11::module_ & (variable))
