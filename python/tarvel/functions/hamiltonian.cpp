// tarvel.functions.hamiltonian: Hamiltonian batches straight from a model object, chosen by the
// model's declared __model_type__, and the ModelTypes protocol that describes such objects.
#include "bind/common.h"
#include "tarvel/functions/general.h"
#include "tarvel/functions/model.h"

namespace py = pybind11;
using tarvel::bind::call_core;
using tarvel::bind::has_attr;
using tarvel::bind::lookup_attr;
using tarvel::bind::tensor_arg;

namespace {

// This is the Python-visible name. It prefixes the TypeErrors of model_tensor and is passed to
// tensor_arg for its messages.
constexpr const char* kFn = "build_hamiltonian_from_model";

// What the model hands over where a tensor is needed: an attribute or a getter's result.
at::Tensor model_tensor(const py::handle& value, const char* what) {
  // THPVariable_Check accepts torch.Tensor and its subclasses. A NumPy array, for one, is refused
  // with "build_hamiltonian_from_model(): model.input_operators must be a Tensor, not
  // numpy.ndarray".
  if (!THPVariable_Check(value.ptr())) {
    throw py::type_error(std::string(kFn) + "(): " + what + " must be a Tensor, not " +
                         Py_TYPE(value.ptr())->tp_name);
  }
  return THPVariable_Unpack(value.ptr());
}

// This is a str.format template. Its placeholders must match the keyword names in
// raise_not_compliant, and the module exports it as NOT_COMPLIANT_MODEL_ERROR.
const char* const kNotCompliantModelError =
    "\nModel {model} is missing one or more of the following attributes: "
    "{required_attributes}\n"
    "that are required for the Hamiltonian to be built and expected to be present\n"
    "when the __model_type__ attribute is set to {model_type}.\n";

// The attribute is read anew on each call. Its callers first check that it exists, except where a
// read raising an error other than AttributeError is left to propagate.
py::object model_type(const py::handle& model) { return model.attr("__model_type__"); }

// `model.__model_type__ == kind`, the comparison turned into a truth value.
bool is_kind(const py::handle& model, const char* kind) {
  // The model's value is the left operand, so its own __eq__ decides. An == whose result has no
  // truth value raises through truthy, as an `if` would.
  py::object result = py::reinterpret_steal<py::object>(
      PyObject_RichCompare(model_type(model).ptr(), py::str(kind).ptr(), Py_EQ));
  if (!result) throw py::error_already_set();
  return tarvel::bind::truthy(result);
}

[[noreturn]] void raise_not_compliant(const py::handle& model, const py::object& kind,
                                      std::initializer_list<const char*> required) {
  py::list names;
  for (const char* name : required) names.append(py::str(name));
  // The message names the model's class, not the instance, and lists the names as a Python list.
  // For example, {"input_operators", "central_operator"} shows as ['input_operators',
  // 'central_operator'].
  py::object message = py::str(kNotCompliantModelError)
                           .attr("format")(py::arg("model") = py::type::of(model),
                                           py::arg("required_attributes") = names,
                                           py::arg("model_type") = kind);
  // The formatted str becomes the RuntimeError's single argument, and error_already_set carries it
  // to Python unchanged.
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw py::error_already_set();
}

// The checks of a getter method that a general kind needs: present, else RuntimeError with the
// template; not None, else a bare AssertionError.
void check_getter(const py::handle& model, const char* name, const char* required) {
  // has_attr only absorbs AttributeError, so a property that raises anything else propagates.
  // `required` is the text listed in the message, e.g. "get_input_operators method".
  if (!has_attr(model, name)) raise_not_compliant(model, model_type(model), {required});
  // This is a second read of the attribute. It is tested only for None, not for being callable;
  // the caller calls it later.
  if (model.attr(name).is_none()) {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
  }
}

at::Tensor build_hamiltonian_from_model(const py::object& model, const py::object& data,
                                        const py::object& targets) {
  if (!has_attr(model, "__model_type__")) {
    // Without __model_type__ there is no kind to report, so the message shows the string "None".
    raise_not_compliant(model, py::str("None"), {"__model_type__ attribute"});
  }
  // Kinds are tried in this order, and each test reads __model_type__ again.
  if (is_kind(model, "LinearHamiltonianModel")) {
    py::object input_operators = lookup_attr(model, "input_operators");
    py::object central_operator = lookup_attr(model, "central_operator");
    // A missing attribute (an empty object) and a None value give the same RuntimeError, which
    // lists both names.
    if (!input_operators || input_operators.is_none() || !central_operator ||
        central_operator.is_none()) {
      raise_not_compliant(model, model_type(model), {"input_operators", "central_operator"});
    }
    // Conversion order: the two operators, then data. A non-tensor operator is reported before bad
    // data.
    at::Tensor operators = model_tensor(input_operators, "model.input_operators");
    at::Tensor central = model_tensor(central_operator, "model.central_operator");
    at::Tensor x = tensor_arg(data, kFn, "data");
    return call_core([&] { return tarvel::build_linear_hamiltonian(operators, central, x); });
  }
  if (is_kind(model, "GeneralInputHamiltonianModel")) {
    check_getter(model, "get_input_operators", "get_input_operators method");
    at::Tensor operators =
        model_tensor(model.attr("get_input_operators")(), "get_input_operators()");
    at::Tensor x = tensor_arg(data, kFn, "data");
    return call_core([&] { return tarvel::build_masked_hamiltonian(operators, x); });
  }
  if (is_kind(model, "GeneralFullHamiltonianModel")) {
    check_getter(model, "get_input_operators", "get_input_operators method");
    // Without targets this kind is built exactly as GeneralInputHamiltonianModel is.
    if (targets.is_none()) {
      at::Tensor operators =
          model_tensor(model.attr("get_input_operators")(), "get_input_operators()");
      at::Tensor x = tensor_arg(data, kFn, "data");
      return call_core([&] { return tarvel::build_masked_hamiltonian(operators, x); });
    }
    // Once targets are given, a missing output getter is reported before either getter runs.
    check_getter(model, "get_output_operators", "get_output_operators method");
    // Both getters run only once every check has passed, the input operators' first.
    at::Tensor input_operators =
        model_tensor(model.attr("get_input_operators")(), "get_input_operators()");
    at::Tensor output_operators =
        model_tensor(model.attr("get_output_operators")(), "get_output_operators()");
    at::Tensor x = tensor_arg(data, kFn, "data");
    // targets is not None on this path. It is read with the same function name in its messages as
    // the other arguments.
    at::Tensor y = tarvel::bind::optional_tensor_arg(targets, kFn, "targets").value();
    return call_core(
        [&] { return tarvel::build_full_hamiltonian(input_operators, output_operators, x, y); });
  }
  // Any other value, e.g. "Foo", gives "Model Foo does not belong to any of the supported
  // Hamiltonian model types", using the value's str().
  throw py::value_error("Model " + py::str(model_type(model)).cast<std::string>() +
                        " does not belong to any of the supported Hamiltonian model types");
}

}  // namespace

TARVEL_MODULE(hamiltonian, m) {
  const tarvel::bind::ModuleInit init;
  py::module_ torch = init.torch;

  py::object Callable = py::module_::import("collections.abc").attr("Callable");
  py::module_ typing = py::module_::import("typing");
  py::object Protocol = typing.attr("Protocol");
  py::object runtime_checkable = typing.attr("runtime_checkable");
  m.attr("Callable") = Callable;
  m.attr("Protocol") = Protocol;
  m.attr("runtime_checkable") = runtime_checkable;
  m.attr("torch") = torch;
  m.attr("build_masked_hamiltonian") =
      py::module_::import("tarvel.functions.general").attr("build_masked_hamiltonian");

  // class ModelTypes(Protocol) with annotations only, made through Protocol's metaclass as a
  // class statement would, then marked runtime_checkable.
  py::object Tensor = torch.attr("Tensor");
  py::object none = py::none();
  // Callable[[], Tensor], the annotation of a getter that takes no arguments.
  py::object getter = Callable[py::make_tuple(py::list(), Tensor)];
  py::dict annotations;
  annotations["__model_type__"] = py::module_::import("builtins").attr("str");
  // Optional members are written as X | None through Python's | operator, as the annotation would
  // be in source.
  annotations["input_operators"] = Tensor | none;
  annotations["central_operator"] = Tensor | none;
  annotations["get_input_operators"] = getter | none;
  annotations["get_output_operators"] = getter | none;
  py::dict body;
  // __module__ and __qualname__ are set as a class statement sets them, so the class reports this
  // module and its own name.
  body["__module__"] = m.attr("__name__");
  body["__qualname__"] = "ModelTypes";
  body["__annotations__"] = annotations;
  // py::type::of(Protocol) is Protocol's metaclass. Calling it with a name, bases and a namespace
  // is what a class statement does.
  py::object ModelTypes =
      py::type::of(Protocol)("ModelTypes", py::make_tuple(Protocol), body);
  // runtime_checkable returns the class it marks, and that marked class is what the module
  // exports.
  m.attr("ModelTypes") = runtime_checkable(ModelTypes);

  m.attr("NOT_COMPLIANT_MODEL_ERROR") = kNotCompliantModelError;

  // The function is registered from its pointer. Its signature line reads
  // build_hamiltonian_from_model(model, data, targets=None).
  tarvel::bind::def(m, "build_hamiltonian_from_model", &build_hamiltonian_from_model, py::arg("model"),
        py::arg("data"), py::arg("targets") = py::none(),
        "The Hamiltonian batch (T, N, N) of `data` (T, P) for `model`, chosen by its "
        "__model_type__: C + Σ_k x_k·A_k for \"LinearHamiltonianModel\"; the masked "
        "Hamiltonian of the input operators for \"GeneralInputHamiltonianModel\", and of the "
        "input and output operators over data and `targets` for "
        "\"GeneralFullHamiltonianModel\".");
}
