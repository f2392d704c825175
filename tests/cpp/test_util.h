#pragma once
// What the C++ tests share, as tests/python/conftest.py does for the Python suites: Hermitian
// batches made the same way, tolerances by dtype, comparison across dtypes and the message a
// call throws. Test files pull the names in with `using namespace tarvel_test;` inside their
// own anonymous namespace.
#include <ATen/ATen.h>

#include <limits>
#include <string>

namespace tarvel_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline at::TensorOptions of(at::ScalarType dtype) { return at::TensorOptions().dtype(dtype); }

// Hermitian matrices of `shape` (..., n, n): (X + Xᴴ) / 2 for a standard normal X drawn from the
// default generator (seed it with at::manual_seed first).
inline at::Tensor hermitian(at::IntArrayRef shape, at::ScalarType dtype = at::kDouble) {
  const at::Tensor X = at::randn(shape, of(dtype));
  return 0.5 * (X + X.mH());
}

inline bool single_precision(at::ScalarType dtype) {
  return dtype == at::kFloat || dtype == at::kComplexFloat;
}

// rtol and atol (the same number) for comparing results computed in `dtype` with a reference.
inline double tolerance(at::ScalarType dtype) { return single_precision(dtype) ? 1e-4 : 1e-10; }

// Whether a and b agree within `tol`, compared in complex128 so that a result may be checked
// against a reference held in another dtype, real or complex.
inline bool close(const at::Tensor& a, const at::Tensor& b, double tol) {
  return at::allclose(a.to(at::kComplexDouble), b.to(at::kComplexDouble), tol, tol);
}

// The same within the tolerance of the coarser of the two dtypes.
inline bool close(const at::Tensor& a, const at::Tensor& b) {
  const bool single = single_precision(a.scalar_type()) || single_precision(b.scalar_type());
  return close(a, b, single ? tolerance(at::kFloat) : tolerance(at::kDouble));
}

// The message of the E that f() throws, "(nothing thrown)" when it returns; any other
// exception passes through to the test.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

}  // namespace tarvel_test
