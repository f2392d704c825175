#pragma once
// The complex counterpart of each real floating type: the one table of it. The core's complex
// draws read it, and the Python module tarvel.constants builds CTYPE_MAP from it.
#include <ATen/ATen.h>

#include <array>
#include <utility>

namespace tarvel {

// (real, complex) pairs of the same precision, in the order CTYPE_MAP lists them.
inline constexpr std::array<std::pair<at::ScalarType, at::ScalarType>, 2> kComplexCounterparts{{
    {at::kDouble, at::kComplexDouble},
    {at::kFloat, at::kComplexFloat},
}};

// The complex counterpart of the default floating type (float → complex64, double →
// complex128). Throws KeyError, naming the default type, for any other default.
at::ScalarType default_complex_dtype();

}  // namespace tarvel
