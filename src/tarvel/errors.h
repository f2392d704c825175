#pragma once
// Exceptions the core throws with the system's own messages. The Python bindings translate
// each to the Python exception of the same name; errors of ATen propagate unchanged.
#include <stdexcept>
#include <string>

namespace tarvel {

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct RuntimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct StopIteration : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Raised without a message where the system asserts (an empty what() means no message).
struct AssertionError : std::runtime_error {
  AssertionError() : std::runtime_error("") {}
  using std::runtime_error::runtime_error;
};

}  // namespace tarvel
