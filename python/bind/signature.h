#pragma once
// Functions made with their Python signature as the first line of the docstring,
// "name(a, b=1)\n--\n\n", which is where inspect.signature reads a built-in function's
// parameters. Every module turns pybind11's own signature lines off (they name C++ types and
// would come before ours), so the line is written here from the very argument list that the
// function is made with: the signature Python shows and the parameters pybind11 parses cannot
// disagree. The same list checks every call of the function (bind/parameters.h), so that a
// call which does not fit it gets the interpreter's own TypeError. Each helper takes
// pybind11's extras in m.def's order, the docstring text among them.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "bind/parameters.h"
#include "bind/pycompat.h"

namespace tarvel::bind {

namespace py = pybind11;

// A `*name` parameter in the signature line, for a function that takes py::args; pybind11
// itself ignores it.
struct star_args {
  const char* name;
};

// For the __call__ of a class whose instances stand for a function (they carry its name and
// show its signature without `self`): a wrong call through an instance is answered as for a
// function of the class's name, `self` neither counted nor named. pybind11 ignores it.
struct instance_as_function {};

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

template <class T>
void add_parameter(ParameterList& list, bool& keyword_only, const T& extra) {
  auto add = [&](const char* name, bool has_default) {
    if (!keyword_only) ++list.positional;
    list.names.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name)));
    list.has_default.push_back(has_default);
  };
  if constexpr (std::is_same_v<T, py::arg_v>) {
    add(extra.name, true);
  } else if constexpr (std::is_same_v<T, py::arg>) {
    add(extra.name, false);
  } else if constexpr (std::is_same_v<T, star_args>) {
    list.star_args = true;
    keyword_only = true;
  } else if constexpr (std::is_same_v<T, py::kw_only>) {
    keyword_only = true;
  } else {
    static_assert(!std::is_same_v<T, py::pos_only>,
                  "the call check has no positional-only parameters");
  }
}

template <class T>
void take_method_class(py::handle& cls, const T& extra) {
  if constexpr (std::is_same_v<T, py::is_method>) cls = extra.class_;
}

// Whether pybind11 converts a method's first parameter, `self`, to a C++ object: a member
// function, or a callable whose first parameter is not a Python object.
template <class Signature>
struct first_parameter_is_object : std::false_type {};
template <class R, class First, class... Rest>
struct first_parameter_is_object<R(First, Rest...)>
    : std::is_base_of<py::handle, std::decay_t<First>> {};

template <class F>
constexpr bool converts_self() {
  using D = std::decay_t<F>;
  if constexpr (std::is_member_function_pointer_v<D>) {
    return true;
  } else {
    return !first_parameter_is_object<py::detail::function_signature_t<D>>::value;
  }
}

}  // namespace signature_detail

// The parameter list of a function made of `F` with `extra`, in the order of its signature
// line; `self` comes first for a py::is_method. Its messages name it `name`, or "Class.name"
// for a method of Class when `name` has no dot of its own.
template <class F, class... Extra>
ParameterList parameter_list(const char* name, const Extra&... extra) {
  namespace sd = signature_detail;
  ParameterList list;
  py::handle cls;
  (sd::take_method_class(cls, extra), ...);
  list.qualname = name;
  bool keyword_only = false;
  if (cls) {
    if (list.qualname.find('.') == std::string::npos) {
      list.qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    }
    sd::add_parameter(list, keyword_only, py::arg("self"));
    if (sd::converts_self<F>()) list.self_class = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if ((std::is_same_v<Extra, instance_as_function> || ...)) {
      list.instance_name = py::str(cls.attr("__qualname__")).cast<std::string>();
    }
  }
  (sd::add_parameter(list, keyword_only, extra), ...);
  return list;
}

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
  m.def(name, std::forward<F>(f), signature_detail::with_doc(extra, doc)...);
  check_calls(m.attr(name), parameter_list<F>(name, extra...));
  return m;
}

// cls.def with the signature line in the docstring, `self` first.
template <class C, class... Options, class F, class... Extra>
py::class_<C, Options...>& def(py::class_<C, Options...>& cls, const char* name, F&& f,
                               const Extra&... extra) {
  const std::string doc = docstring(name, py::is_method(cls), extra...);
  cls.def(name, std::forward<F>(f), signature_detail::with_doc(extra, doc)...);
  check_calls(cls.attr(name), parameter_list<F>(name, py::is_method(cls), extra...));
  return cls;
}

// A py::cpp_function with the signature line in the docstring, for the attributes of classes
// made by Python metaclasses. `name` may be qualified, "Class.name", for a function that is
// not made as a py::is_method of its class (a static or class method): the function is named
// by its last part, and messages name it in full.
template <class F, class... Extra>
py::cpp_function function(const char* name, F&& f, const Extra&... extra) {
  const char* dot = std::strrchr(name, '.');
  const char* short_name = dot != nullptr ? dot + 1 : name;
  const std::string doc = docstring(short_name, extra...);
  py::cpp_function made(std::forward<F>(f), py::name(short_name),
                        signature_detail::with_doc(extra, doc)...);
  check_calls(made, parameter_list<F>(name, extra...));
  return made;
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
  check_calls(init, parameter_list<F>("__init__", py::is_method(cls), extra...));
  return init;
}

}  // namespace tarvel::bind

namespace pybind11::detail {
template <>
struct process_attribute<tarvel::bind::star_args>
    : process_attribute_default<tarvel::bind::star_args> {};
template <>
struct process_attribute<tarvel::bind::instance_as_function>
    : process_attribute_default<tarvel::bind::instance_as_function> {};
}  // namespace pybind11::detail
