/*
 * Checks operator tensors supplied by users and raises ValueError with a message that starts with
 * the set's name. validate_operator runs the shape, type and dimension checks in a fixed order and
 * ends with validate_hermitian, the only check that reads values. The overload taking a name
 * builds its prefix lazily through capitalize, so the name is formatted only when a check fails.
 * validate_input_output_operators first requires both sets, then compares their sizes, then
 * validates each set.
 */
#include "tarvel/initialization/opguard.h"

#include <c10/util/Exception.h>

#include <cctype>

#include "tarvel/errors.h"

namespace tarvel {

namespace {

[[noreturn]] void reject(const NamePrefix& prefix, const std::string& text) {
  // prefix() is evaluated only here, at the moment of failure.
  throw ValueError(prefix() + text);
}

// shape[d] as a sequence index reads it: a size the tensor lacks is an index error.
int64_t shape_at(const at::Tensor& t, int64_t d) {
  // Example: a 1-D tensor asked for size 1 raises IndexError here instead of a ValueError.
  TORCH_CHECK_INDEX(d < t.dim(), "tuple index out of range");
  return t.size(d);
}

}  // namespace

std::string capitalize(const std::string& name) {
  std::string out = name;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    // The char is cast to unsigned before toupper and tolower, which are undefined for negative
    // values other than EOF. Example: "iNPUT" becomes "Input".
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

void validate_operator(const at::Tensor& operators, const NamePrefix& prefix, bool complex,
                       c10::optional<int64_t> expected_dim, bool hermitian) {
  // The rank is checked first, so the size reads below always have three dimensions to read.
  if (operators.dim() != 3) {
    reject(prefix, " operators must have 3 dimensions (operator_count, dim, dim).");
  }
  if (operators.size(1) != operators.size(2)) {
    reject(prefix, " operators must be square matrices.");
  }
  if (complex) {
    if (!operators.is_complex()) reject(prefix, " operators must be complex.");
  } else if (operators.is_complex()) {
    reject(prefix, " operators must not be complex.");
  }
  if (expected_dim &&
      (operators.size(1) != *expected_dim || operators.size(2) != *expected_dim)) {
    reject(prefix,
           " operators must have hilbert space dim " + std::to_string(*expected_dim) + ".");
  }
  if (hermitian) validate_hermitian(operators, prefix);
}

void validate_hermitian(const at::Tensor& operators, const NamePrefix& prefix) {
  // The only check that reads values: one comparison over the whole set, NaN never close.
  if (!at::allclose(operators, operators.mH())) {
    reject(prefix, " operators must be Hermitian.");
  }
}

void validate_operator(const at::Tensor& operators, const std::string& name, bool complex,
                       c10::optional<int64_t> expected_dim, bool hermitian) {
  validate_operator(
      operators, [&name] { return capitalize(name); }, complex, expected_dim, hermitian);
}

void throw_not_a_tensor(const NamePrefix& prefix) {
  reject(prefix, " operators must be a torch.Tensor.");
}

void throw_missing_operators() {
  throw ValueError("If provided by the user, both input and output operators must not be None.");
}

void throw_different_dimensions() {
  throw ValueError("Input and Output operators must have the same hilbert space dimension.");
}

void validate_input_output_operators(const c10::optional<at::Tensor>& input_operators,
                                     const c10::optional<at::Tensor>& output_operators,
                                     bool complex) {
  if (!input_operators || !output_operators) throw_missing_operators();
  const at::Tensor& in = *input_operators;
  const at::Tensor& out = *output_operators;
  // Compared before any type or rank check.
  if (shape_at(in, 1) != shape_at(out, 1) || shape_at(in, 2) != shape_at(out, 2)) {
    throw_different_dimensions();
  }
  validate_operator(in, std::string("input"), complex);
  validate_operator(out, std::string("output"), complex);
}

}  // namespace tarvel
