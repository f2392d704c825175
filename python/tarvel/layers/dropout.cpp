// tarvel.layers.dropout: DropoutLayer, a torch.nn.Module that blanks random input features to
// NaN before its underlying layer. The class is made here by nn.Module's metaclass; its
// methods are C++ functions.

#include <tuple>

#include "bind/common.h"
#include "tarvel/layers/dropout.h"

namespace py = pybind11;

TARVEL_MODULE(dropout, m) {
  const tarvel::bind::ModuleInit init;
  py::module_ torch = init.torch;

  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("torch") = torch;

  py::object module_base = torch.attr("nn").attr("Module");
  py::object dropout_class = torch.attr("nn").attr("Dropout");
  py::object metaclass = py::type::of(module_base);

  py::dict namespace_;
  namespace_["__module__"] = m.attr("__name__");
  namespace_["__qualname__"] = "DropoutLayer";
  // The class's call signature (the first line of its docstring, which inspect reads) is
  // __init__'s, made from the same parameters.
  const auto init_parameters = std::make_tuple(
      py::arg("underlying_layer"), py::arg("dropout_rate") = 0.0, py::arg("device") = "cpu");
  namespace_["__doc__"] = std::apply(
      [](const auto&... parameters) {
        return tarvel::bind::docstring(
            "DropoutLayer", parameters...,
            "A module in front of `underlying_layer`: in training mode with a positive rate, "
            "each call blanks random entries of a copy of its input batch (T, F) to NaN, never "
            "every present entry of a row, and returns underlying_layer(copy). The rate is read "
            "from dropout_layer.p at every call.");
      },
      init_parameters);
  py::object cls = metaclass("DropoutLayer", py::make_tuple(module_base), namespace_);

  auto init_body = [module_base, dropout_class](
                       const py::object& self, const py::object& underlying_layer,
                       const py::object& dropout_rate, const py::object& device) {
    module_base.attr("__init__")(self);
    // Set through nn.Module.__setattr__, which registers modules as children.
    self.attr("underlying_layer") = underlying_layer;
    self.attr("dropout_layer") = dropout_class(py::arg("p") = dropout_rate);
    self.attr("device") = device;
  };
  cls.attr("__init__") = std::apply(
      [&](const auto&... parameters) {
        return tarvel::bind::init_method(
            cls, init_body, parameters...,
            "Stores the underlying layer, a torch.nn.Dropout(p=dropout_rate) as "
            "`dropout_layer`, and the device name.");
      },
      init_parameters);

  py::cpp_function forward = tarvel::bind::function(
      "forward",
      [](const py::object& self, const py::object& x_object) {
        const at::Tensor x = tarvel::bind::tensor_arg(x_object, "forward", "x");
        py::object dropout_layer = self.attr("dropout_layer");
        const double p = py::float_(dropout_layer.attr("p"));
        // The child itself draws the mask, so its mode, its rate and any hooks on it apply.
        // With the GIL held: the mask is drawn by a Python module.
        at::Tensor x_clone = tarvel::bind::call_with_warnings([&] {
          return tarvel::drop_input_features(x, p, [&dropout_layer](const at::Tensor& ones) {
            return dropout_layer(ones).cast<at::Tensor>();
          });
        });
        return self.attr("underlying_layer")(x_clone);
      },
      py::is_method(cls), py::arg("x"),
      "underlying_layer applied to a copy of `x` with randomly drawn entries set to NaN "
      "(training mode and dropout_layer.p > 0 only).");
  cls.attr("forward") = forward;

  m.attr("DropoutLayer") = cls;
}
