/*
 * Implements the builders' argument checks on top of the shared checks, each throwing before
 * anything is written. Shape and dtype checks of A come first, then the shapes of the input and
 * wavelet tensors measured against A, and the device and dtype checks of those companions last, so
 * a call with several faults reports the earliest in that order. The anonymous helpers bundle the
 * checks that each operator stack and each companion tensor of A goes through.
 */
#include "tarvel/functions/builder_checks.h"

#include <string>

#include "tarvel/checks.h"

namespace tarvel::builder_checks {

namespace ck = tarvel::checks;

void check_input_batch(const char* fn, const at::Tensor& input) {
  ck::dims(fn, "input", input, 2, "(T, features)");
}

namespace {

void check_operators(const char* fn, const at::Tensor& A, const char* A_name = "A") {
  ck::square_stack(fn, A_name, A, "(K, N, N)");
  ck::supported_dtype(fn, A_name, A);
}

// A companion tensor of A: on A's device and convertible to A's dtype without loss.
void check_companion(const char* fn, const char* name, const at::Tensor& t, const at::Tensor& A,
                     const char* A_name = "A") {
  ck::same_device(fn, name, t, A_name, A);
  ck::fits_dtype_of(fn, name, t, A_name, A);
}

}  // namespace

void check_operators_and_input(const char* fn, const at::Tensor& A, const at::Tensor& input,
                               const char* A_name, const char* input_name) {
  check_operators(fn, A, A_name);
  ck::dims(fn, input_name, input, 2, "(T, K)");
  // A.size(0) is K, read only after check_operators has made A 3-D; e.g. A of shape (3, 4, 4) with
  // input (5, 2) fails here.
  ck::size_is(fn, input_name, input, 1, A.size(0),
              std::to_string(A.size(0)) + " columns, one per operator of " + A_name);
  check_companion(fn, input_name, input, A, A_name);
}

void check_wavelet(const char* fn, const at::Tensor& A, const at::Tensor& input,
                   const at::Tensor& wavelet_basis,
                   const std::optional<at::Tensor>& wavelet_kernel) {
  check_operators(fn, A);
  check_input_batch(fn, input);
  const int64_t I = A.size(0), P = input.size(1);
  ck::dims(fn, "wavelet_basis", wavelet_basis, 2, "(I, P)");
  ck::size_is(fn, "wavelet_basis", wavelet_basis, 0, I,
              std::to_string(I) + " rows, one per operator of A");
  ck::size_is(fn, "wavelet_basis", wavelet_basis, 1, P,
              std::to_string(P) + " columns, one per feature of input");
  if (wavelet_kernel) {
    const at::Tensor& K = *wavelet_kernel;
    // The || short-circuits, so the sizes are read only once K is known to be 2-D, and one message
    // covers every wrong shape.
    if (K.dim() != 2 || K.size(0) != I || K.size(1) != I) {
      ck::fail(fn, "wavelet_kernel must be (I, I) = (" + std::to_string(I) + ", " +
                       std::to_string(I) + "), one row and column per operator of A, but got "
                       "shape " + ck::shape_of(K));
    }
  }
  check_companion(fn, "input", input, A);
  check_companion(fn, "wavelet_basis", wavelet_basis, A);
  if (wavelet_kernel) check_companion(fn, "wavelet_kernel", *wavelet_kernel, A);
}

}  // namespace tarvel::builder_checks
