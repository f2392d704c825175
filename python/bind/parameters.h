#pragma once
// A bound function's parameters as Python sees them, and a check that every call of the
// function passes first, so that a call which does not fit them is answered in the
// interpreter's own words.
//
// pybind11 answers a call that fits none of a function's overloads (an unknown keyword, a
// missing or an extra argument) with "incompatible function arguments", the C++ types of the
// parameters and the repr of every argument, tensors included, however large. The interpreter
// answers the same call of a Python function in one line:
//   lobpcg() got an unexpected keyword argument 'ignore_exception'
//   deconstruct_hermitian_matrix() missing 1 required positional argument: 'triu_indices'
//   build_hamiltonian() takes 2 positional arguments but 3 were given
// Every function of the package is made through bind/signature.h from its Python parameter
// list, and check_calls puts the check in front of pybind11's dispatcher (it becomes the
// function's entry in its PyMethodDef). A call that fits goes on to pybind11 unchanged after a
// few comparisons; one that does not gets CPython 3.11's TypeError for a Python function of the
// same parameters, found in CPython's order: the keywords one by one, then too many positional
// arguments, then missing positional ones, then missing keyword-only ones. No argument's repr
// is made.
//
// The functions take their arguments as Python objects and convert them in their bodies
// (bind/args.h), so a call that fits the list is one that pybind11 takes; the one exception is
// the `self` of a method of a pybind11 class, which pybind11 converts to the C++ object and
// which is checked here as CPython checks it for a method of a built-in type.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tarvel::bind {

namespace py = pybind11;

// One function's parameters in Python's order: the positional ones, then the keyword-only
// ones; `*args`, when the function takes it, sits between the two. No function of the package
// has positional-only parameters, and bind/signature.h refuses to make one.
struct ParameterList {
  std::string qualname;           // the name in messages: "lobpcg", "SObject.update"
  std::vector<py::object> names;  // interned strings
  std::vector<bool> has_default;  // one per name
  size_t positional = 0;          // how many of the names take positional arguments
  bool star_args = false;
  // A method of a pybind11 class whose `self` pybind11 converts to the C++ object: the class.
  PyTypeObject* self_class = nullptr;
  // Set for the __call__ of a class whose instances stand for a function (they show its
  // signature, without `self`, and the class's name): a call through an instance that does not
  // fit is answered as for a function of this name and those parameters.
  std::string instance_name;
  // Derived by finish(): what a call needs, as a count of positional arguments and as one bit
  // per name that has no default.
  size_t required_positional = 0;
  bool requires_keywords = false;
  uint64_t required = 0;

  void finish() {
    if (names.size() > 63) {
      py::pybind11_fail(qualname + ": more parameters than a call check takes");
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (!has_default[i]) required |= uint64_t{1} << i;
    }
    size_t defaults = 0;
    for (size_t i = 0; i < positional; ++i) {
      if (has_default[i]) {
        ++defaults;
      } else if (defaults != 0) {
        py::pybind11_fail(qualname + ": a parameter without a default follows one with a default");
      }
    }
    required_positional = positional - defaults;
    for (size_t i = positional; i < names.size(); ++i) requires_keywords |= !has_default[i];
  }
};

namespace parameters_detail {

inline std::string text(PyObject* object, PyObject* (*convert)(PyObject*)) {
  py::object converted = py::reinterpret_steal<py::object>(convert(object));
  if (!converted) throw py::error_already_set();
  return converted.cast<std::string>();
}

// The index of the name `key` among names[from, …), or names.size(). Keywords written in a
// call are interned as the names are, so a pointer comparison finds them.
inline size_t find_name(const ParameterList& p, size_t from, PyObject* key) {
  for (size_t j = from; j < p.names.size(); ++j) {
    if (p.names[j].ptr() == key) return j;
  }
  for (size_t j = from; j < p.names.size(); ++j) {
    if (PyUnicode_Compare(p.names[j].ptr(), key) == 0) return j;
  }
  return p.names.size();
}

// The names a message lists: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
inline std::string listed(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  std::string out;
  for (size_t i = 0; i + 2 < names.size(); ++i) out += names[i] + ", ";
  return out + names[names.size() - 2] + ", and " + names.back();
}

[[noreturn]] inline void fail(const std::string& message) { throw py::type_error(message); }

// The interpreter's binding of (args, kwargs) to the list, with its messages: throws its
// TypeError when the call does not fit.
inline void bind_as_python(const ParameterList& p, PyObject* args, PyObject* kwargs) {
  // Through an instance that stands for a function, `self` is neither counted nor named.
  size_t first = 0;
  const std::string* name = &p.qualname;
  size_t given = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (!p.instance_name.empty() && given > 0) {
    first = 1;
    name = &p.instance_name;
    --given;
  }
  const size_t total = p.names.size() - first;
  const size_t positional = p.positional - first;
  auto param = [&](size_t i) { return p.names[first + i].ptr(); };
  std::vector<bool> filled(total, false);
  for (size_t i = 0; i < std::min(given, positional); ++i) filled[i] = true;

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) fail("keywords must be strings");
      const size_t j = find_name(p, first, key) - first;
      if (j == total) {
        fail(*name + "() got an unexpected keyword argument '" + text(key, PyObject_Str) + "'");
      }
      if (filled[j]) {
        fail(*name + "() got multiple values for argument '" + text(key, PyObject_Str) + "'");
      }
      filled[j] = true;
    }
  }

  size_t defaults = 0;
  for (size_t i = 0; i < positional; ++i) defaults += p.has_default[first + i] ? 1 : 0;
  if (given > positional && !p.star_args) {
    size_t keyword_only_given = 0;
    for (size_t i = positional; i < total; ++i) keyword_only_given += filled[i] ? 1 : 0;
    const std::string takes =
        defaults != 0 ? "from " + std::to_string(positional - defaults) + " to " +
                            std::to_string(positional) + " positional arguments"
                      : std::to_string(positional) + " positional argument" +
                            (positional != 1 ? "s" : "");
    std::string also;
    if (keyword_only_given != 0) {
      also = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
             std::to_string(keyword_only_given) + " keyword-only argument" +
             (keyword_only_given != 1 ? "s" : "") + ")";
    }
    fail(*name + "() takes " + takes + " but " + std::to_string(given) + also + " " +
         (given == 1 && keyword_only_given == 0 ? "was" : "were") + " given");
  }

  auto report_missing = [&](size_t from, size_t to, bool only_without_default, const char* kind) {
    std::vector<std::string> missing;
    for (size_t i = from; i < to; ++i) {
      if (filled[i] || (only_without_default && p.has_default[first + i])) continue;
      missing.push_back(text(param(i), PyObject_Repr));
    }
    if (missing.empty()) return;
    fail(*name + "() missing " + std::to_string(missing.size()) + " required " + kind +
         " argument" + (missing.size() != 1 ? "s" : "") + ": " + listed(missing));
  };
  report_missing(0, positional - defaults, false, "positional");
  report_missing(positional, total, true, "keyword-only");
}

// Whether a call with `given` positional arguments and the keywords `kwargs` binds to the
// list, by the rules that bind_as_python reports on, without making anything.
inline bool binds(const ParameterList& p, size_t given, PyObject* kwargs) {
  if (given > p.positional && !p.star_args) return false;
  uint64_t filled = (uint64_t{1} << std::min(given, p.positional)) - 1;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) return false;
    const size_t j = find_name(p, 0, key);
    const uint64_t bit = uint64_t{1} << j;
    if (j == p.names.size() || (filled & bit) != 0) return false;
    filled |= bit;
  }
  return (filled & p.required) == p.required;
}

// The TypeError for a call that call_fits refused: the interpreter's for its binding, or for
// a `self` of the wrong class.
[[gnu::cold, gnu::noinline]] inline void raise_wrong_call(const ParameterList& p,
                                                         PyObject* args, PyObject* kwargs) {
  bind_as_python(p, args, kwargs);
  // The call binds, so `self` was given, by position or by keyword.
  PyObject* self = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0)
                   : kwargs != nullptr        ? PyDict_GetItemWithError(kwargs, p.names[0].ptr())
                                              : nullptr;
  if (self == nullptr || p.self_class == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    py::pybind11_fail(p.qualname + ": a call refused by the check binds");
  }
  const size_t dot = p.qualname.rfind('.');
  fail("descriptor '" + p.qualname.substr(dot + 1) + "' for '" + p.self_class->tp_name +
       "' objects doesn't apply to a '" + Py_TYPE(self)->tp_name + "' object");
}

// Whether the call fits; when it does not, the TypeError is set. Called by the interpreter
// through the function's entry point, with the GIL held, so nothing may escape it.
inline bool call_fits(const ParameterList& p, PyObject* args, PyObject* kwargs) noexcept {
  const size_t given = static_cast<size_t>(PyTuple_GET_SIZE(args));
  const bool keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;
  const bool fits = keywords ? binds(p, given, kwargs)
                             : given >= p.required_positional && !p.requires_keywords &&
                                   (given <= p.positional || p.star_args);
  if (fits) {
    if (p.self_class == nullptr) return true;
    PyObject* self = given > 0            ? PyTuple_GET_ITEM(args, 0)
                     : kwargs != nullptr ? PyDict_GetItem(kwargs, p.names[0].ptr())
                                         : nullptr;
    if (self != nullptr && PyObject_TypeCheck(self, p.self_class)) return true;
  }
  try {
    raise_wrong_call(p, args, kwargs);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, e.what());
  }
  return false;
}

using Dispatcher = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// pybind11's own entry point, which every function made by pybind11 shares.
inline Dispatcher pybind11_dispatcher = nullptr;

// Each checked function gets an entry point of its own, which finds its list without a lookup:
// entry I checks against lists[I]. Functions are made once, when their module loads.
constexpr size_t kEntries = 128;
inline std::array<const ParameterList*, kEntries> lists{};
inline size_t entries_used = 0;

template <size_t I>
PyObject* checked_entry(PyObject* capsule, PyObject* args, PyObject* kwargs) {
  if (!call_fits(*lists[I], args, kwargs)) return nullptr;
  return pybind11_dispatcher(capsule, args, kwargs);
}

template <size_t... I>
constexpr std::array<Dispatcher, sizeof...(I)> make_entries(std::index_sequence<I...>) {
  return {{&checked_entry<I>...}};
}

inline constexpr std::array<Dispatcher, kEntries> entries =
    make_entries(std::make_index_sequence<kEntries>());

}  // namespace parameters_detail

// Puts the check of `list` in front of `function`, a function (or an instance method) that
// pybind11 made from the same parameters, which it compares with its own record of them.
inline void check_calls(py::handle function, ParameterList list) {
  namespace pd = parameters_detail;
  list.finish();
  PyObject* f = function.ptr();
  if (PyInstanceMethod_Check(f)) f = PyInstanceMethod_GET_FUNCTION(f);
  PyObject* capsule = PyCFunction_Check(f) ? PyCFunction_GET_SELF(f) : nullptr;
  if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
    py::pybind11_fail(list.qualname + ": not a function made by pybind11");
  }
  auto* record = static_cast<py::detail::function_record*>(
      PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (record == nullptr) throw py::error_already_set();

  // The list must be the one pybind11 parses: names, defaults, kinds, one overload.
  bool agrees = record->next == nullptr && !record->has_kwargs &&
                record->has_args == list.star_args && record->nargs_pos == list.positional &&
                record->nargs_pos_only == 0;
  const size_t recorded = record->args.size();
  agrees = agrees && (recorded == list.names.size() ||
                      (recorded == 0 && record->is_method && list.names.size() == 1));
  for (size_t i = 0; agrees && i < recorded; ++i) {
    const std::string listed_name = py::str(list.names[i]);
    agrees = std::strcmp(record->args[i].name, listed_name.c_str()) == 0 &&
             static_cast<bool>(record->args[i].value) == list.has_default[i];
  }
  if (!agrees) py::pybind11_fail(list.qualname + ": the parameter list differs from pybind11's");

  if (record->is_method) {
    // `self` as a Python method has it: a parameter that can be given by keyword and may be
    // None (a `self` that pybind11 converts is checked by call_fits first).
    if (record->args.empty()) {
      record->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true,
                                /*none=*/true);
    }
    record->args[0].none = true;
  }

  const auto current =
      reinterpret_cast<pd::Dispatcher>(reinterpret_cast<void (*)()>(record->def->ml_meth));
  if (pd::pybind11_dispatcher == nullptr) pd::pybind11_dispatcher = current;
  if (current != pd::pybind11_dispatcher) py::pybind11_fail(list.qualname + ": already checked");
  if (pd::entries_used == pd::kEntries) py::pybind11_fail("check_calls: no entry point left");
  const size_t slot = pd::entries_used++;
  pd::lists[slot] = new ParameterList(std::move(list));  // kept as long as the function
  record->def->ml_meth =
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pd::entries[slot]));
}

}  // namespace tarvel::bind
