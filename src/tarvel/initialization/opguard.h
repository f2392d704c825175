#pragma once
// Checks of operator sets supplied by users: type, rank, squareness, complexity, dimension and
// Hermitian symmetry, each failure a ValueError whose message starts with the set's name.
#include <ATen/ATen.h>
#include <c10/util/Optional.h>

#include <functional>
#include <string>

namespace tarvel {

// Builds the message prefix (the capitalized name of the set). Called only when a check
// fails, so a prefix that cannot be built only matters then.
using NamePrefix = std::function<std::string()>;

// The name with its first character in upper case and the rest in lower case (ASCII).
std::string capitalize(const std::string& name);

// operators: (K, dim, dim). Checks in order: rank 3, square, complex (or real when !complex),
// dim == expected_dim when given, and, when `hermitian`, allclose(operators, operators.mH)
// with the default tolerances. The first failure throws ValueError(prefix() + its text).
void validate_operator(const at::Tensor& operators, const NamePrefix& prefix, bool complex = true,
                       c10::optional<int64_t> expected_dim = c10::nullopt,
                       bool hermitian = true);
void validate_operator(const at::Tensor& operators, const std::string& name, bool complex = true,
                       c10::optional<int64_t> expected_dim = c10::nullopt,
                       bool hermitian = true);

// The symmetry check alone (the last check of validate_operator).
void validate_hermitian(const at::Tensor& operators, const NamePrefix& prefix);

// The failure of the type check, for callers that hold something other than a tensor.
[[noreturn]] void throw_not_a_tensor(const NamePrefix& prefix);

// Both sets present, then equal dimensions (sizes 1 and 2; a missing size throws IndexError
// "tuple index out of range"), then each set checked as "input" and "output" (Hermitian,
// complex as `complex` says, any operator counts).
void validate_input_output_operators(const c10::optional<at::Tensor>& input_operators,
                                     const c10::optional<at::Tensor>& output_operators,
                                     bool complex = true);

// Throws the ValueError of a missing set.
[[noreturn]] void throw_missing_operators();
// Throws the ValueError of sets of different dimensions.
[[noreturn]] void throw_different_dimensions();

}  // namespace tarvel
