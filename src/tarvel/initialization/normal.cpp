/*
 * Draws random operator tensors from per-operator normal distributions and assembles Hermitian and
 * general operator sets from them. normal_initialization turns a mean vector and a std vector into
 * one (K, dim) block. initialize_operator_set builds a compact Hermitian set from such blocks. The
 * two- and three-set initializers fill in default vectors, check counts and lengths, slice the
 * vectors with head and tail, and draw each set in turn. Every block advances the same generator,
 * so the order of the calls decides which numbers each set receives under a fixed seed.
 */
#include "tarvel/initialization/normal.h"

#include <limits>

#include "tarvel/checks.h"
#include "tarvel/errors.h"

namespace tarvel {

namespace {

namespace ck = tarvel::checks;

// Per-operator vectors: 1-D and real (a complex mean or deviation has no normal draw here).
void check_vector(const char* fn, const char* name, const at::Tensor& v) {
  ck::dims(fn, name, v, 1, "(operator_count)");
  ck::real_valued(fn, name, v);
}

void check_vectors(const char* fn, const char* means_name, const at::Tensor& means,
                   const char* stds_name, const at::Tensor& stds) {
  check_vector(fn, means_name, means);
  check_vector(fn, stds_name, stds);
}

void check_optional_vectors(const char* fn, const std::optional<at::Tensor>& means,
                            const std::optional<at::Tensor>& stds) {
  if (means) check_vector(fn, "initialization_mean_per_operator", *means);
  if (stds) check_vector(fn, "initialization_std_per_operator", *stds);
}

// Vectors of equal length shorter than the operator counts would silently make fewer
// operators than asked for. (Vectors of different lengths fail with the length message of
// initialize_operator_set, or of the general set's draw.)
void check_vector_length(const char* fn, const at::Tensor& mean, const at::Tensor& std,
                         int64_t total, const std::string& counts) {
  // Longer vectors of equal length pass this check. Example: total 5 with both vectors of length 3
  // fails here, while lengths 3 and 4 are left to the later length message.
  if (mean.size(0) == std.size(0) && mean.size(0) < total) {
    ck::fail_value(fn, "initialization_mean_per_operator and initialization_std_per_operator "
                       "must have an entry per operator, " + std::to_string(total) + " (" +
                       counts + "), but have " + std::to_string(mean.size(0)));
  }
}

at::TensorOptions on(c10::optional<at::Device> device) {
  // An unset device leaves the options without a device, so tensors made with them go to the
  // current default device.
  return at::TensorOptions().device(device);
}

// (K) → (K, dim): every row repeats its entry, in the type that the entry and the default
// floating type promote to (the outer product with a vector of ones made on the device).
at::Tensor per_entry(const at::Tensor& values, int64_t dim, c10::optional<at::Device> device) {
  // Values are moved only when a device is given; otherwise they stay where they are.
  at::Tensor moved = device ? values.to(on(device)) : values;
  // Example: values [0.5, 2] with dim 3 give [[0.5, 0.5, 0.5], [2, 2, 2]]. The ones are in the
  // default floating type, so float64 values keep float64, while integer values promote.
  return at::einsum("i,j->ij", {moved, at::ones({dim}, on(device))});
}

// Python-style slices of a 1-D vector: v[:end] and v[start:].
at::Tensor head(const at::Tensor& v, int64_t end) { return v.slice(0, 0, end); }
at::Tensor tail(const at::Tensor& v, int64_t start) {
  // The int64 maximum as the end slices to the end of the vector; a start at or past the length
  // gives an empty vector.
  return v.slice(0, start, std::numeric_limits<int64_t>::max());
}

// Fills in the vectors the caller left out: mean 0 and standard deviation 1/√(2N) for each of
// the `total` operators, in the default floating type on the device.
std::pair<at::Tensor, at::Tensor> vectors_or_defaults(const std::optional<at::Tensor>& means,
                                                      const std::optional<at::Tensor>& stds,
                                                      int64_t total, int64_t hilbert_space_dims,
                                                      c10::optional<at::Device> device) {
  // The mean is built only when the caller gave none.
  at::Tensor m = means ? *means : at::zeros({total}, on(device));
  at::Tensor s;
  if (stds) {
    s = *stds;
  } else {
    // sqrt of an integer tensor computes in the default floating type.
    at::Tensor two_n = at::scalar_tensor(2 * hilbert_space_dims, on(device).dtype(at::kLong));
    // Example: hilbert_space_dims 8 gives 2N = 16, so every std is 1/4.
    s = at::ones({total}, on(device)).div_(at::sqrt(two_n));
  }
  return {m, s};
}

// Real part drawn first, imaginary part second.
at::Tensor draw_block(int64_t dim, const at::Tensor& means, const at::Tensor& stds,
                      c10::optional<at::Device> device, bool complex) {
  // The real block is drawn before the imaginary one. Swapping these calls changes which numbers
  // each part gets under a fixed seed.
  at::Tensor real = normal_initialization(dim, means, stds, device);
  if (!complex) return real;
  at::Tensor imag = normal_initialization(dim, means, stds, device);
  // Both blocks have the same shape and dtype, so at::complex pairs them entry by entry into one
  // complex block.
  return at::complex(real, imag);
}

// The checks and per-operator vectors shared by the two-set initializers: counts, then the
// optional vectors (or their defaults) laid out [inputs | general], of length I + O.
std::tuple<at::Tensor, at::Tensor> two_set_vectors(
    const char* fn, const char* general_name, int64_t input_operator_count,
    int64_t output_operator_count, int64_t hilbert_space_dims,
    const std::optional<at::Tensor>& initialization_mean_per_operator,
    const std::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device) {
  // The counts are checked first, then the vector types, then the lengths, so the first of these
  // that fails decides the message.
  ck::nonnegative(fn, "input_operator_count", input_operator_count);
  ck::nonnegative(fn, (std::string(general_name) + "_operator_count").c_str(),
                  output_operator_count);
  ck::nonnegative(fn, "hilbert_space_dims", hilbert_space_dims);
  check_optional_vectors(fn, initialization_mean_per_operator, initialization_std_per_operator);
  auto [mean, std] = vectors_or_defaults(initialization_mean_per_operator,
                                         initialization_std_per_operator,
                                         input_operator_count + output_operator_count,
                                         hilbert_space_dims, device);
  // The check runs after the defaults are filled in. Defaults have exactly `total` entries and
  // always pass.
  check_vector_length(fn, mean, std, input_operator_count + output_operator_count,
                      "input " + std::to_string(input_operator_count) + " + " + general_name +
                          " " + std::to_string(output_operator_count));
  return {mean, std};
}

// A Hermitian input set and a general set (the outputs, or the polynomial operators) from the
// vectors laid out [inputs | general]; `general_name` names the general set in messages.
std::vector<at::Tensor> povm_sets(const char* fn, const char* general_name,
                                  int64_t input_operator_count, int64_t output_operator_count,
                                  int64_t hilbert_space_dims,
                                  const std::optional<at::Tensor>& initialization_mean_per_operator,
                                  const std::optional<at::Tensor>& initialization_std_per_operator,
                                  c10::optional<at::Device> device, bool complex) {
  auto [mean, std] = two_set_vectors(fn, general_name, input_operator_count,
                                     output_operator_count, hilbert_space_dims,
                                     initialization_mean_per_operator,
                                     initialization_std_per_operator, device);
  // Example: I = 2, O = 3 and N = 2 take entries 0–1 for the input set and 2–4 for the general
  // set.
  const int64_t I = input_operator_count, N = hilbert_space_dims;
  auto [input_diags, input_triu] =
      initialize_operator_set(N, head(mean, I), head(std, I), device, complex);
  // Python-level behaviour, kept on purpose: the general set's draw checks the slices'
  // lengths only after the input set is drawn, with initialize_operator_set's message.
  const at::Tensor output_means = tail(mean, I), output_stds = tail(std, I);
  // The slices are tested only after the input set has been drawn, so the generator has already
  // advanced when this throws.
  if (output_means.size(0) != output_stds.size(0)) {
    throw ValueError("Length of means and stds must match.");
  }
  // Each general operator takes N·N independent values in one row: N = 2 gives 4 per operator.
  at::Tensor output_elements = draw_block(N * N, output_means, output_stds, device, complex);
  // The block has one row per entry after the first I. Example: vectors of length 6 with I = 2
  // give 4 rows, so O = 3 fails here, but only after every draw has been made.
  if (output_elements.size(0) != output_operator_count) {
    ck::fail_value(fn, "the per-operator vectors must have " +
                           std::to_string(output_operator_count) + " entries for the " +
                           general_name + " operators after the " + std::to_string(I) +
                           " input operators, but have " +
                           std::to_string(output_elements.size(0)));
  }
  // Example: rows (3, 4) with N = 2 become three 2 × 2 matrices, each filled row by row from its
  // own row of draws.
  at::Tensor output_operators = output_elements.reshape({output_operator_count, N, N});
  return {input_diags, input_triu, output_operators};
}

}  // namespace

at::Tensor normal_initialization(int64_t dim, const at::Tensor& means, const at::Tensor& stds,
                                 c10::optional<at::Device> device,
                                 c10::optional<at::ScalarType> dtype) {
  const char* fn = "normal_initialization";
  ck::nonnegative(fn, "dim", dim);
  check_vectors(fn, "means", means, "stds", stds);
  // A vector of length 1 is let through beside a vector of any length; how the two are paired is
  // then left to at::normal.
  if (means.size(0) != stds.size(0) && means.size(0) != 1 && stds.size(0) != 1) {
    ck::fail(fn, "stds must have as many entries as means (" + std::to_string(means.size(0)) +
                     "), but got shape " + ck::shape_of(stds));
  }
  // The target type is fixed here but applied only after the draw, so the draw itself runs in the
  // promoted type of means, stds and the default.
  const at::ScalarType type = dtype.value_or(c10::get_default_dtype_as_scalartype());
  at::Tensor means_tensor = per_entry(means, dim, device);
  at::Tensor stds_tensor = per_entry(stds, dim, device);
  // One call draws the whole block, row i with mean means[i] and deviation stds[i].
  at::Tensor draw = at::normal(means_tensor, stds_tensor);
  return draw.to(on(device).dtype(type));
}

std::tuple<at::Tensor, at::Tensor> initialize_operator_set(int64_t hilbert_space_dims,
                                                           const at::Tensor& means,
                                                           const at::Tensor& stds,
                                                           c10::optional<at::Device> device,
                                                           bool complex) {
  const char* fn = "initialize_operator_set";
  ck::nonnegative(fn, "hilbert_space_dims", hilbert_space_dims);
  check_vectors(fn, "means", means, "stds", stds);
  if (means.size(0) != stds.size(0)) {
    throw ValueError("Length of means and stds must match.");
  }
  // Example: N = 3 gives 3 strictly upper entries per operator, while N = 0 and N = 1 give none.
  const int64_t off_diag_size = hilbert_space_dims * (hilbert_space_dims - 1) / 2;
  // Diagonals are drawn before the off-diagonal block. They are always real, because
  // normal_initialization is called directly rather than through draw_block.
  at::Tensor diags = normal_initialization(hilbert_space_dims, means, stds, device);
  at::Tensor triu = draw_block(off_diag_size, means, stds, device, complex);
  return {diags, triu};
}

std::vector<at::Tensor> initialize_input_output_operators_normal(
    int64_t input_operator_count, int64_t output_operator_count, int64_t hilbert_space_dims,
    const std::optional<at::Tensor>& initialization_mean_per_operator,
    const std::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex) {
  const char* fn = "initialize_input_output_operators_normal";
  auto [mean, std] = two_set_vectors(fn, "output", input_operator_count, output_operator_count,
                                     hilbert_space_dims, initialization_mean_per_operator,
                                     initialization_std_per_operator, device);
  const int64_t I = input_operator_count;
  // The input set is drawn completely before the output set, which fixes which numbers each set
  // gets.
  auto [input_diags, input_triu] =
      initialize_operator_set(hilbert_space_dims, head(mean, I), head(std, I), device, complex);
  // The output set takes every entry after the first I, so extra vector entries become extra
  // output operators.
  auto [output_diags, output_triu] =
      initialize_operator_set(hilbert_space_dims, tail(mean, I), tail(std, I), device, complex);
  return {input_diags, input_triu, output_diags, output_triu};
}

std::vector<at::Tensor> initialize_input_output_operators_normal_povm(
    int64_t input_operator_count, int64_t output_operator_count, int64_t hilbert_space_dims,
    const std::optional<at::Tensor>& initialization_mean_per_operator,
    const std::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex) {
  return povm_sets("initialize_input_output_operators_normal_povm", "output",
                   input_operator_count, output_operator_count, hilbert_space_dims,
                   initialization_mean_per_operator, initialization_std_per_operator, device,
                   complex);
}

std::vector<at::Tensor> initialize_input_polynomial_parameter_operators_normal_povm(
    int64_t input_operator_count, int64_t polynomial_operator_count,
    int64_t parameter_operator_count, int64_t hilbert_space_dims,
    const std::optional<at::Tensor>& initialization_mean_per_operator,
    const std::optional<at::Tensor>& initialization_std_per_operator,
    c10::optional<at::Device> device, bool complex) {
  const char* fn = "initialize_input_polynomial_parameter_operators_normal_povm";
  const int64_t I = input_operator_count, P = polynomial_operator_count;
  ck::nonnegative(fn, "input_operator_count", I);
  ck::nonnegative(fn, "polynomial_operator_count", P);
  ck::nonnegative(fn, "parameter_operator_count", parameter_operator_count);
  ck::nonnegative(fn, "hilbert_space_dims", hilbert_space_dims);
  check_optional_vectors(fn, initialization_mean_per_operator, initialization_std_per_operator);
  // The defaults are filled in for all three sets at once, so the std default uses the full count
  // I + P + Q.
  auto [mean, std] = vectors_or_defaults(initialization_mean_per_operator,
                                         initialization_std_per_operator,
                                         (I + P) + parameter_operator_count,
                                         hilbert_space_dims, device);
  // Here the length check uses the full count I + P + Q; povm_sets then checks its own I + P
  // prefix again.
  check_vector_length(fn, mean, std, (I + P) + parameter_operator_count,
                      "input " + std::to_string(I) + " + polynomial " + std::to_string(P) +
                          " + parameter " + std::to_string(parameter_operator_count));
  // Only the first I + P entries are passed on. These are explicit vectors, so povm_sets never
  // builds defaults of its own.
  std::vector<at::Tensor> out =
      povm_sets(fn, "polynomial", I, P, hilbert_space_dims, head(mean, I + P), head(std, I + P),
                device, complex);
  // The parameter set is drawn last, after the input and polynomial sets, and takes every entry
  // after the first I + P.
  auto [parameter_diags, parameter_triu] = initialize_operator_set(
      hilbert_space_dims, tail(mean, I + P), tail(std, I + P), device, complex);
  out.push_back(parameter_diags);
  out.push_back(parameter_triu);
  return out;
}

}  // namespace tarvel
