#include "tarvel/dtypes.h"

#include "tarvel/checks.h"
#include "tarvel/errors.h"

namespace tarvel {

at::ScalarType default_complex_dtype() {
  const at::ScalarType real = c10::get_default_dtype_as_scalartype();
  for (const auto& [from, to] : kComplexCounterparts) {
    if (from == real) return to;
  }
  // The key that the lookup in CTYPE_MAP would name.
  throw KeyError(checks::dtype_name(real));
}

}  // namespace tarvel
