#pragma once
// Functions made with their Python signature as the first line of the docstring,
// "name(a, b=1)\n--\n\n", which is where inspect.signature reads a built-in function's
// parameters. Every module turns pybind11's own signature lines off (they name C++ types and
// would come before ours), so the line is written here from the very argument list that the
// function is made with: the signature Python shows and the parameters pybind11 parses cannot
// disagree. Each helper takes pybind11's extras in m.def's order, the docstring text among them.
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

#include "bind/pycompat.h"

namespace tarvel::bind {

namespace py = pybind11;

// A `*name` parameter in the signature line, for a function that takes py::args; pybind11
// itself ignores it.
struct star_args {
  const char* name;
};

namespace signature_detail {

template <class T>
constexpr bool is_text = std::is_convertible_v<const T&, const char*>;

inline void add(std::string& line, const std::string& parameter) {
  if (line.back() != '(') line += ", ";
  line += parameter;
}

template <class T>
void add_extra(std::string& line, const T& extra) {
  if constexpr (std::is_same_v<T, py::arg_v>) {
    add(line, std::string(extra.name) + "=" + std::string(py::str(py::repr(extra.value))));
  } else if constexpr (std::is_same_v<T, py::arg>) {
    add(line, extra.name);
  } else if constexpr (std::is_same_v<T, star_args>) {
    add(line, std::string("*") + extra.name);
  } else if constexpr (std::is_same_v<T, py::kw_only>) {
    add(line, "*");
  } else if constexpr (std::is_same_v<T, py::pos_only>) {
    add(line, "/");
  }
}

template <class T>
void take_text(const char*& text, const T& extra) {
  if constexpr (is_text<T>) text = extra;
}

// The docstring itself stands in for the text among the extras.
template <class T>
decltype(auto) with_doc(const T& extra, const std::string& doc) {
  if constexpr (is_text<T>) {
    return doc.c_str();
  } else {
    return (extra);
  }
}

}  // namespace signature_detail

// "name(a, b=1)\n--\n\n" followed by the docstring text found among `extra`. The parameters are
// the py::arg entries in order, each default written as repr() shows it; `self` comes first
// for a py::is_method.
template <class... Extra>
std::string docstring(const char* name, const Extra&... extra) {
  namespace sd = signature_detail;
  static_assert((0 + ... + int(sd::is_text<Extra>)) == 1, "one docstring text among the extras");
  std::string line = std::string(name) + "(";
  if ((std::is_same_v<Extra, py::is_method> || ...)) line += "self";
  (sd::add_extra(line, extra), ...);
  const char* text = nullptr;
  (sd::take_text(text, extra), ...);
  return line + ")\n--\n\n" + text;
}

// m.def with the signature line in the docstring.
template <class F, class... Extra>
py::module_& def(py::module_& m, const char* name, F&& f, const Extra&... extra) {
  const std::string doc = docstring(name, extra...);
  return m.def(name, std::forward<F>(f), signature_detail::with_doc(extra, doc)...);
}

// cls.def with the signature line in the docstring, `self` first.
template <class C, class... Options, class F, class... Extra>
py::class_<C, Options...>& def(py::class_<C, Options...>& cls, const char* name, F&& f,
                               const Extra&... extra) {
  const std::string doc = docstring(name, py::is_method(cls), extra...);
  return cls.def(name, std::forward<F>(f), signature_detail::with_doc(extra, doc)...);
}

// A py::cpp_function named `name` with the signature line in the docstring, for the
// attributes of classes made by Python metaclasses.
template <class F, class... Extra>
py::cpp_function function(const char* name, F&& f, const Extra&... extra) {
  const std::string doc = docstring(name, extra...);
  return py::cpp_function(std::forward<F>(f), py::name(name),
                          signature_detail::with_doc(extra, doc)...);
}

// The __init__ method of `cls`, a class made by a Python metaclass. pybind11 would take a
// function of that name for one of its own constructors, so it is made under another name
// and renamed.
template <class F, class... Extra>
py::cpp_function init_method(const py::object& cls, F&& f, const Extra&... extra) {
  const std::string doc = docstring("__init__", py::is_method(cls), extra...);
  py::cpp_function init(std::forward<F>(f), py::name("_init"), py::is_method(cls),
                        signature_detail::with_doc(extra, doc)...);
  rename_method(init, "__init__");
  return init;
}

}  // namespace tarvel::bind

namespace pybind11::detail {
template <>
struct process_attribute<tarvel::bind::star_args>
    : process_attribute_default<tarvel::bind::star_args> {};
}  // namespace pybind11::detail
