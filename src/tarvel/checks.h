#pragma once
// Argument checks shared by the core's public functions. Each failed check throws before the
// function writes anything, with a message that names the function, the argument, what it
// must be and what it is, in the manner of PyTorch's own checks:
//   "build_hamiltonian: input must have 3 columns, one per operator of A, but got shape [5, 2]"
// Shapes, dtypes and devices that do not fit throw RuntimeError (as PyTorch does); numbers out
// of range and tensor contents that admit no sound result throw ValueError.
#include <ATen/ATen.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>

#include "tarvel/errors.h"

namespace tarvel::checks {

// "[3, 4]", as PyTorch prints a shape in its messages.
inline std::string shape_of(const at::Tensor& t) {
  std::ostringstream out;
  out << t.sizes();
  return out.str();
}

// The Python name of a dtype: "torch.float32", "torch.complex64", ...
inline std::string dtype_name(at::ScalarType type) {
  switch (type) {
    case at::kFloat: return "torch.float32";
    case at::kDouble: return "torch.float64";
    case at::kHalf: return "torch.float16";
    case at::kBFloat16: return "torch.bfloat16";
    case at::kComplexHalf: return "torch.complex32";
    case at::kComplexFloat: return "torch.complex64";
    case at::kComplexDouble: return "torch.complex128";
    case at::kByte: return "torch.uint8";
    case at::kChar: return "torch.int8";
    case at::kShort: return "torch.int16";
    case at::kInt: return "torch.int32";
    case at::kLong: return "torch.int64";
    case at::kBool: return "torch.bool";
    default: return std::string("torch.") + c10::toString(type);
  }
}

inline std::string dtype_of(const at::Tensor& t) { return dtype_name(t.scalar_type()); }

// A double as Python's repr prints it: the shortest text that reads back the same value, with
// ".0" on integral values ("2.0", "0.1", "1e-05", "nan", "inf").
inline std::string number(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

[[noreturn]] inline void fail(const std::string& fn, const std::string& message) {
  throw RuntimeError(fn + ": " + message);
}

[[noreturn]] inline void fail_value(const std::string& fn, const std::string& message) {
  throw ValueError(fn + ": " + message);
}

// `name` has exactly `ndim` dimensions; `layout` names them, e.g. "(K, N, N)".
inline void dims(const char* fn, const char* name, const at::Tensor& t, int64_t ndim,
                 const char* layout) {
  if (t.dim() != ndim) {
    fail(fn, std::string(name) + " must be a " + std::to_string(ndim) + "-D tensor " + layout +
                 ", but got shape " + shape_of(t));
  }
}

// `name` is a 3-D stack of square matrices, (count, N, N).
inline void square_stack(const char* fn, const char* name, const at::Tensor& t,
                         const char* layout = "(K, N, N)") {
  dims(fn, name, t, 3, layout);
  if (t.size(1) != t.size(2)) {
    fail(fn, std::string(name) + " must be a stack of square matrices " + layout +
                 ", but they are " + std::to_string(t.size(1)) + " by " +
                 std::to_string(t.size(2)) + " matrices");
  }
}

// Size `d` of `name` equals `expected`; `what` says what that size counts ("3 columns, one per
// operator of A").
inline void size_is(const char* fn, const char* name, const at::Tensor& t, int64_t d,
                    int64_t expected, const std::string& what) {
  if (t.size(d) != expected) {
    fail(fn, std::string(name) + " must have " + what + ", but got shape " + shape_of(t));
  }
}

// `name` is in a dtype that the core's kernels compute in: float32, float64, complex64 or
// complex128. Half precision has no kernels here (nor in the LAPACK routines they call).
inline void supported_dtype(const char* fn, const char* name, const at::Tensor& t) {
  switch (t.scalar_type()) {
    case at::kFloat:
    case at::kDouble:
    case at::kComplexFloat:
    case at::kComplexDouble:
      return;
    default:
      fail(fn, std::string(name) +
                   " must be float32, float64, complex64 or complex128, but got " + dtype_of(t));
  }
}

inline void real_valued(const char* fn, const char* name, const at::Tensor& t) {
  if (t.is_complex()) {
    fail(fn, std::string(name) + " must be real, but got " + dtype_of(t));
  }
}

inline void integer_valued(const char* fn, const char* name, const at::Tensor& t) {
  if (!at::isIntegralType(t.scalar_type(), /*includeBool=*/false)) {
    fail(fn, std::string(name) + " must be an integer tensor, but got " + dtype_of(t));
  }
}

// `name` is converted to the dtype of `target`: a complex tensor cannot become a real one
// without losing its imaginary part.
inline void fits_dtype_of(const char* fn, const char* name, const at::Tensor& t,
                          const char* target_name, const at::Tensor& target) {
  if (t.is_complex() && !target.is_complex()) {
    fail(fn, std::string(name) + " is complex (" + dtype_of(t) + ") but " + target_name +
                 " is real (" + dtype_of(target) + "); its imaginary part would be lost");
  }
}

inline void same_device(const char* fn, const char* name, const at::Tensor& t,
                        const char* ref_name, const at::Tensor& ref) {
  if (t.device() != ref.device()) {
    fail(fn, std::string(name) + " must be on the device of " + ref_name + " (" +
                 ref.device().str() + "), but is on " + t.device().str());
  }
}

inline void nonnegative(const char* fn, const char* name, int64_t value) {
  if (value < 0) {
    fail_value(fn, std::string(name) + " must be non-negative, but got " + std::to_string(value));
  }
}

inline void finite(const char* fn, const char* name, double value) {
  if (!std::isfinite(value)) {
    fail_value(fn, std::string(name) + " must be a finite number, but got " + number(value));
  }
}

}  // namespace tarvel::checks
