#include "tarvel/initialization/normal.h"

#include <limits>

#include "tarvel/errors.h"

namespace tarvel {

namespace {

at::TensorOptions on(c10::optional<at::Device> device) {
  return at::TensorOptions().device(device);
}

// (K) → (K, dim): every row repeats its entry, in the type that the entry and the default
// floating type promote to (the outer product with a vector of ones made on the device).
at::Tensor per_entry(const at::Tensor& values, int64_t dim, c10::optional<at::Device> device) {
  at::Tensor moved = device ? values.to(on(device)) : values;
  return at::einsum("i,j->ij", {moved, at::ones({dim}, on(device))});
}

// Python-style slices of a 1-D vector: v[:end] and v[start:].
at::Tensor head(const at::Tensor& v, int64_t end) { return v.slice(0, 0, end); }
at::Tensor tail(const at::Tensor& v, int64_t start) {
  return v.slice(0, start, std::numeric_limits<int64_t>::max());
}

// Fills in the vectors the caller left out: mean 0 and standard deviation 1/√(2N) for each of
// the `total` operators, in the default floating type on the device.
std::pair<at::Tensor, at::Tensor> vectors_or_defaults(const c10::optional<at::Tensor>& means,
                                                      const c10::optional<at::Tensor>& stds,
                                                      int64_t total, int64_t hilbert_space_dims,
                                                      c10::optional<at::Device> device) {
  at::Tensor m = means ? *means : at::zeros({total}, on(device));
  at::Tensor s;
  if (stds) {
    s = *stds;
  } else {
    // sqrt of an integer tensor computes in the default floating type.
    at::Tensor two_n = at::scalar_tensor(2 * hilbert_space_dims, on(device).dtype(at::kLong));
    s = at::ones({total}, on(device)).div_(at::sqrt(two_n));
  }
  return {m, s};
}

// Real part drawn first, imaginary part second.
at::Tensor draw_block(int64_t dim, const at::Tensor& means, const at::Tensor& stds,
                      c10::optional<at::Device> device, bool complex) {
  at::Tensor real = normal_initialization(dim, means, stds, device);
  if (!complex) return real;
  at::Tensor imag = normal_initialization(dim, means, stds, device);
  return at::complex(real, imag);
}

}  // namespace

at::Tensor normal_initialization(int64_t dim, const at::Tensor& means, const at::Tensor& stds,
                                 c10::optional<at::Device> device,
                                 c10::optional<at::ScalarType> dtype) {
  const at::ScalarType type = dtype.value_or(c10::get_default_dtype_as_scalartype());
  at::Tensor means_tensor = per_entry(means, dim, device);
  at::Tensor stds_tensor = per_entry(stds, dim, device);
  at::Tensor draw = at::normal(means_tensor, stds_tensor);
  return draw.to(on(device).dtype(type));
}

std::tuple<at::Tensor, at::Tensor> initialize_operator_set(int64_t hilbert_space_dims,
                                                           const at::Tensor& means,
                                                           const at::Tensor& stds,
                                                           c10::optional<at::Device> device,
                                                           bool complex) {
  if (means.size(0) != stds.size(0)) {
    throw ValueError("Length of means and stds must match.");
  }
  const int64_t off_diag_size = hilbert_space_dims * (hilbert_space_dims - 1) / 2;
  at::Tensor diags = normal_initialization(hilbert_space_dims, means, stds, device);
  at::Tensor triu = draw_block(off_diag_size, means, stds, device, complex);
  return {diags, triu};
}

std::vector<at::Tensor> initialize_input_output_operators_normal(
    int64_t input_operator_count, int64_t output_operator_count, int64_t hilbert_space_dims,
    const c10::optional<at::Tensor>& initialization_mean_per_operator,
    const c10::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex) {
  auto [mean, std] = vectors_or_defaults(initialization_mean_per_operator,
                                         initialization_std_per_operator,
                                         input_operator_count + output_operator_count,
                                         hilbert_space_dims, device);
  const int64_t I = input_operator_count;
  auto [input_diags, input_triu] =
      initialize_operator_set(hilbert_space_dims, head(mean, I), head(std, I), device, complex);
  auto [output_diags, output_triu] =
      initialize_operator_set(hilbert_space_dims, tail(mean, I), tail(std, I), device, complex);
  return {input_diags, input_triu, output_diags, output_triu};
}

std::vector<at::Tensor> initialize_input_output_operators_normal_povm(
    int64_t input_operator_count, int64_t output_operator_count, int64_t hilbert_space_dims,
    const c10::optional<at::Tensor>& initialization_mean_per_operator,
    const c10::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex) {
  auto [mean, std] = vectors_or_defaults(initialization_mean_per_operator,
                                         initialization_std_per_operator,
                                         input_operator_count + output_operator_count,
                                         hilbert_space_dims, device);
  const int64_t I = input_operator_count, N = hilbert_space_dims;
  auto [input_diags, input_triu] =
      initialize_operator_set(N, head(mean, I), head(std, I), device, complex);
  // No length check here: slices of different lengths reach the normal draw as they are.
  at::Tensor output_elements = draw_block(N * N, tail(mean, I), tail(std, I), device, complex);
  at::Tensor output_operators = output_elements.reshape({output_operator_count, N, N});
  return {input_diags, input_triu, output_operators};
}

std::vector<at::Tensor> initialize_input_polynomial_parameter_operators_normal_povm(
    int64_t input_operator_count, int64_t polynomial_operator_count,
    int64_t parameter_operator_count, int64_t hilbert_space_dims,
    const c10::optional<at::Tensor>& initialization_mean_per_operator,
    const c10::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex) {
  const int64_t I = input_operator_count, P = polynomial_operator_count;
  auto [mean, std] = vectors_or_defaults(initialization_mean_per_operator,
                                         initialization_std_per_operator,
                                         (I + P) + parameter_operator_count,
                                         hilbert_space_dims, device);
  std::vector<at::Tensor> out = initialize_input_output_operators_normal_povm(
      I, P, hilbert_space_dims, head(mean, I + P), head(std, I + P), device, complex);
  auto [parameter_diags, parameter_triu] = initialize_operator_set(
      hilbert_space_dims, tail(mean, I + P), tail(std, I + P), device, complex);
  out.push_back(parameter_diags);
  out.push_back(parameter_triu);
  return out;
}

}  // namespace tarvel
