// tarvel.initialization.normal: random operator sets, one normal distribution per operator.
#include <torch/csrc/Device.h>

#include "bind/common.h"
#include "tarvel/initialization/normal.h"

namespace py = pybind11;
using tarvel::bind::call_core;
using tarvel::bind::int_arg;
using tarvel::bind::optional_tensor_arg;
using tarvel::bind::tensor_arg;
using tarvel::bind::truthy;

namespace {

// Anything the tensor library takes as a device; None leaves the device to each operation.
c10::optional<at::Device> as_device(const py::object& device) {
  if (device.is_none()) return c10::nullopt;
  py::object d = THPDevice_Check(device.ptr())
                     ? device
                     : py::module_::import("torch").attr("device")(device);
  // The cast needs `d` to be a torch device object, which holds on both branches: either the check
  // passed, or torch.device built it. The device is read out of that object.
  return reinterpret_cast<THPDevice*>(d.ptr())->device;
}

// Keeps the order of the vector from the core, so Python unpacks the parts positionally. For
// example, the input/output initializer yields (input_diags, input_triu, output_diags,
// output_triu).
py::tuple as_tuple(const std::vector<at::Tensor>& tensors) {
  py::tuple out(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) out[i] = py::cast(tensors[i]);
  return out;
}

// The arguments every per-operator-set initializer shares, converted in their order (so a bad
// one is reported as before): the optional mean and std vectors, the device and `complex`.
// `fn` names the function in argument errors.
struct SetOptions {
  // These stay empty when the caller passed None. The empty optionals go on to the core function
  // unchanged, and the core then chooses the per-operator values.
  std::optional<at::Tensor> means, stds;
  c10::optional<at::Device> device;
  // Set by truth-testing rather than by a bool conversion, so 1, "yes" or a non-empty list all
  // select complex and 0 or None select real.
  bool is_complex;
};

// Each field is filled only if every earlier one converted. A bad `device` is therefore reported
// only after both vectors were accepted.
SetOptions set_options(const char* fn, const py::object& initialization_mean_per_operator,
                       const py::object& initialization_std_per_operator,
                       const py::object& device, const py::object& complex) {
  SetOptions o;
  o.means =
      optional_tensor_arg(initialization_mean_per_operator, fn, "initialization_mean_per_operator");
  o.stds =
      optional_tensor_arg(initialization_std_per_operator, fn, "initialization_std_per_operator");
  o.device = as_device(device);
  o.is_complex = truthy(complex);
  return o;
}

// The two input/output initializers take the same arguments and differ only in the core
// function they call; `fn` names it in argument errors.
using InputOutputInitializer = std::vector<at::Tensor> (*)(
    int64_t, int64_t, int64_t, const std::optional<at::Tensor>&,
    const std::optional<at::Tensor>&, c10::optional<at::Device>, bool);

// The core function is a template argument, so each instantiation makes its own lambda that calls
// one fixed function. The lambda captures only `fn` and keeps no other state between calls.
template <InputOutputInitializer initializer>
auto input_output_initializer(const char* fn) {
  return [fn](const py::object& input_operator_count, const py::object& output_operator_count,
              const py::object& hilbert_space_dims,
              const py::object& initialization_mean_per_operator,
              const py::object& initialization_std_per_operator, const py::object& device,
              const py::object& complex) {
    // The counts are converted first, in the order of the Python signature, and the shared options
    // after them. The first argument that fails to convert is the one named in the error.
    const int64_t inputs = int_arg(input_operator_count, fn, "input_operator_count");
    const int64_t outputs = int_arg(output_operator_count, fn, "output_operator_count");
    const int64_t dims = int_arg(hilbert_space_dims, fn, "hilbert_space_dims");
    const SetOptions o = set_options(fn, initialization_mean_per_operator,
                                     initialization_std_per_operator, device, complex);
    // The core call runs inside call_core, and only its returned vector is turned into a tuple.
    // The Python caller receives one tuple element per returned tensor.
    return as_tuple(call_core([&] {
      return initializer(inputs, outputs, dims, o.means, o.stds, o.device, o.is_complex);
    }));
  };
}

}  // namespace

TARVEL_MODULE(normal, m) {
  const tarvel::bind::ModuleInit init;

  // Both are set as attributes of the built module, so `normal.Any` and `normal.torch` resolve
  // like names imported by a Python module.
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("torch") = init.torch;

  // Unlike the operator-set functions, this returns the single tensor from the core directly
  // rather than a tuple.
  tarvel::bind::def(
      m, "normal_initialization",
      [](const py::object& dim_object, const py::object& means_object,
         const py::object& stds_object, const py::object& device, const py::object& dtype) {
        const char* fn = "normal_initialization";
        const int64_t dim = int_arg(dim_object, fn, "dim");
        at::Tensor means = tensor_arg(means_object, fn, "means");
        at::Tensor stds = tensor_arg(stds_object, fn, "stds");
        // Stays empty unless the dtype test below succeeds, and the empty value reaches the core
        // as "no dtype".
        c10::optional<at::ScalarType> type;
        // A falsy dtype (None, False, …) means the default floating type.
        if (truthy(dtype)) type = tarvel::bind::dtype_arg(dtype, fn, "dtype");
        // Converted after dtype, so when both are bad the dtype error is raised.
        c10::optional<at::Device> dev = as_device(device);
        return call_core(
            [&] { return tarvel::normal_initialization(dim, means, stds, dev, type); });
      },
      py::arg("dim"), py::arg("means"), py::arg("stds"), py::arg("device"),
      py::arg("dtype") = py::none(),
      "A (K, dim) block on `device` whose row i is drawn from the normal distribution with mean "
      "means[i] and standard deviation stds[i], in one draw, cast to `dtype` (the default "
      "floating type when `dtype` is falsy).");

  // A single set returned as the core gives it. For N = 4 each operator has 4 diagonal entries and
  // 4·3/2 = 6 upper-triangle entries.
  tarvel::bind::def(
      m, "initialize_operator_set",
      [](const py::object& dims_object, const py::object& means_object,
         const py::object& stds_object, const py::object& device, const py::object& complex) {
        const char* fn = "initialize_operator_set";
        const int64_t hilbert_space_dims = int_arg(dims_object, fn, "hilbert_space_dims");
        at::Tensor means = tensor_arg(means_object, fn, "means");
        at::Tensor stds = tensor_arg(stds_object, fn, "stds");
        // The Python default "cpu" is a string, so it goes through torch.device here rather than
        // being passed through as None.
        c10::optional<at::Device> dev = as_device(device);
        const bool is_complex = truthy(complex);
        return call_core([&] {
          return tarvel::initialize_operator_set(hilbert_space_dims, means, stds, dev,
                                                 is_complex);
        });
      },
      py::arg("hilbert_space_dims"), py::arg("means"), py::arg("stds"), py::arg("device") = "cpu",
      py::arg("complex") = true,
      "One Hermitian operator set in compact form: (diags (K, N) real, triu (K, N(N-1)/2), "
      "complex when `complex`), operator i drawn with mean means[i] and std stds[i]. Draws the "
      "diagonals, then the triangles' real parts, then their imaginary parts.");

  // The same name is passed as `fn`, so argument errors carry the name that Python callers use.
  // The Python defaults for the optional arguments are set here, not in the template.
  tarvel::bind::def(
      m, "initialize_input_output_operators_normal",
      input_output_initializer<&tarvel::initialize_input_output_operators_normal>("initialize_input_output_operators_normal"),
      py::arg("input_operator_count"), py::arg("output_operator_count"),
      py::arg("hilbert_space_dims"), py::arg("initialization_mean_per_operator") = py::none(),
      py::arg("initialization_std_per_operator") = py::none(), py::arg("device") = "cpu",
      py::arg("complex") = true,
      "Hermitian input and output sets in compact form: (input_diags, input_triu, "
      "output_diags, output_triu). The per-operator vectors are laid out [inputs | outputs]; "
      "left out, they give mean 0 and standard deviation 1/sqrt(2N).");

  // Shares the template and argument defaults with the function above. Only the core function
  // differs, which returns three tensors instead of four.
  tarvel::bind::def(
      m, "initialize_input_output_operators_normal_povm",
      input_output_initializer<&tarvel::initialize_input_output_operators_normal_povm>("initialize_input_output_operators_normal_povm"),
      py::arg("input_operator_count"), py::arg("output_operator_count"),
      py::arg("hilbert_space_dims"), py::arg("initialization_mean_per_operator") = py::none(),
      py::arg("initialization_std_per_operator") = py::none(), py::arg("device") = "cpu",
      py::arg("complex") = true,
      "A Hermitian input set in compact form and a general output set (O, N, N): "
      "(input_diags, input_triu, output_operators).");

  // Written out in full rather than through input_output_initializer, because it takes a third
  // count and its core function has eight parameters. That does not match the
  // InputOutputInitializer pointer type.
  tarvel::bind::def(
      m, "initialize_input_polynomial_parameter_operators_normal_povm",
      [](const py::object& input_operator_count, const py::object& polynomial_operator_count,
         const py::object& parameter_operator_count, const py::object& hilbert_space_dims,
         const py::object& initialization_mean_per_operator,
         const py::object& initialization_std_per_operator, const py::object& device,
         const py::object& complex) {
        const char* fn = "initialize_input_polynomial_parameter_operators_normal_povm";
        const int64_t inputs = int_arg(input_operator_count, fn, "input_operator_count");
        // The three counts are converted in their declared order before dims and the shared
        // options.
        const int64_t polynomial =
            int_arg(polynomial_operator_count, fn, "polynomial_operator_count");
        const int64_t parameters = int_arg(parameter_operator_count, fn, "parameter_operator_count");
        const int64_t dims = int_arg(hilbert_space_dims, fn, "hilbert_space_dims");
        const SetOptions o = set_options(fn, initialization_mean_per_operator,
                                         initialization_std_per_operator, device, complex);
        // The five returned tensors become a 5-tuple in the core's order. That is input diagonals
        // and triangle, the polynomial set, then parameter diagonals and triangle.
        return as_tuple(call_core([&] {
          return tarvel::initialize_input_polynomial_parameter_operators_normal_povm(
              inputs, polynomial, parameters, dims, o.means, o.stds, o.device, o.is_complex);
        }));
      },
      py::arg("input_operator_count"), py::arg("polynomial_operator_count"),
      py::arg("parameter_operator_count"), py::arg("hilbert_space_dims"),
      py::arg("initialization_mean_per_operator") = py::none(),
      py::arg("initialization_std_per_operator") = py::none(), py::arg("device") = "cpu",
      py::arg("complex") = true,
      "A Hermitian input set, a general polynomial set (P, N, N) and a Hermitian parameter "
      "set: (input_diags, input_triu, polynomial_operators, parameter_diags, parameter_triu). "
      "The per-operator vectors are laid out [inputs | polynomial | parameter].");
}
