// tarvel.initialization.opguard: checks of operator sets supplied by users.
#include "bind/common.h"
#include "tarvel/initialization/opguard.h"

namespace py = pybind11;
using tarvel::bind::truthy;

namespace {

bool is_tensor(const py::handle& value) {
  return py::isinstance(value, py::module_::import("torch").attr("Tensor"));
}

// Python's `a != b`, truth-tested.
bool differs(const py::handle& a, const py::handle& b) {
  const int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

void validate_operator(const py::object& operators, const py::object& name,
                       const py::object& complex, const py::object& expected_dim,
                       const py::object& hermitian) {
  // The prefix is name.capitalize(), built only when a check fails.
  tarvel::NamePrefix prefix = [&name] {
    return py::str(name.attr("capitalize")()).cast<std::string>();
  };
  if (!is_tensor(operators)) tarvel::throw_not_a_tensor(prefix);
  const at::Tensor set = operators.cast<at::Tensor>();
  // Rank, squareness and complexity.
  tarvel::validate_operator(set, prefix, truthy(complex), c10::nullopt, /*hermitian=*/false);
  // The dimension is compared and printed as the caller gave it, never cast: 4.0 matches a
  // side of 4, and 4.5 fails with this check's message ("... dim 4.5.").
  if (!expected_dim.is_none() &&
      (differs(py::int_(set.size(1)), expected_dim) ||
       differs(py::int_(set.size(2)), expected_dim))) {
    throw tarvel::ValueError(prefix() + " operators must have hilbert space dim " +
                             py::str(expected_dim).cast<std::string>() + ".");
  }
  if (truthy(hermitian)) tarvel::validate_hermitian(set, prefix);
}

}  // namespace

TARVEL_MODULE(opguard, m) {
  const tarvel::bind::ModuleInit init;
  m.attr("torch") = init.torch;

  tarvel::bind::def(m, "validate_operator", &validate_operator, py::arg("operators"), py::arg("name"),
        py::arg("complex") = true, py::arg("expected_dim") = py::none(),
        py::arg("hermitian") = true,
        "Checks one operator set (K, dim, dim): a tensor, 3 dimensions, square, complex (or "
        "real when `complex` is false), of dimension `expected_dim` when given, and Hermitian "
        "within allclose's default tolerances when `hermitian`. The first failed check raises "
        "ValueError with a message that starts with name.capitalize().");

  tarvel::bind::def(
      m, "validate_input_output_operators",
      [](const py::object& input_operators, const py::object& output_operators,
         const py::object& complex) {
        if (input_operators.is_none() || output_operators.is_none()) {
          tarvel::throw_missing_operators();
        }
        if (is_tensor(input_operators) && is_tensor(output_operators)) {
          tarvel::validate_input_output_operators(input_operators.cast<at::Tensor>(),
                                                  output_operators.cast<at::Tensor>(),
                                                  truthy(complex));
          return;
        }
        // Anything else is compared through its `shape` as it comes (an object without one
        // fails here), and then fails the type check.
        auto size = [](const py::object& operators, int d) -> py::object {
          py::object shape = operators.attr("shape");
          return shape[py::int_(d)];
        };
        if (size(input_operators, 1).not_equal(size(output_operators, 1)) ||
            size(input_operators, 2).not_equal(size(output_operators, 2))) {
          tarvel::throw_different_dimensions();
        }
        py::object yes = py::bool_(true), none = py::none();
        validate_operator(input_operators, py::str("input"), complex, none, yes);
        validate_operator(output_operators, py::str("output"), complex, none, yes);
      },
      py::arg("input_operators"), py::arg("output_operators"), py::arg("complex") = true,
      "Checks a pair of operator sets: both given, of the same hilbert space dimension, then "
      "each with validate_operator as \"input\" and \"output\" (Hermitian, complex as "
      "`complex` says).");
}
