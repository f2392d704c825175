#pragma once
// How a binding runs a core call: with the GIL released, so that other Python threads run
// meanwhile; with ATen's warnings routed to Python's `warnings` module (filterable, catchable,
// or turned into errors) instead of stderr; and with Ctrl-C able to stop the core's long loops.
#include <pybind11/pybind11.h>
#include <torch/csrc/Exceptions.h>

#include <chrono>
#include <utility>

#include "tarvel/cancellation.h"

namespace tarvel::bind {

namespace py = pybind11;

// The interpreter's main thread, the only one that runs signal handlers; set at module init.
inline unsigned long main_thread_ident = 0;

// The cancellation hook of every binding. On the main thread it runs Python's signal handlers
// (SIGINT raises KeyboardInterrupt there) and throws the exception they raise, which leaves
// the core and reaches the caller. It takes the GIL at most every 20 ms, so a polling loop
// does not wait on other threads' Python code at every iteration; other threads, which never
// receive signals, return at once.
inline void check_python_signals() {
  if (PyThread_get_thread_ident() != main_thread_ident) return;
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point next_check{};
  const Clock::time_point now = Clock::now();
  if (now < next_check) return;
  next_check = now + std::chrono::milliseconds(20);
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Runs `f` (which must not touch Python objects) with the GIL released, ATen's warnings sent
// to Python when it returns or throws, and Ctrl-C polled by the core's long loops.
template <class F>
auto call_core(F&& f) -> decltype(f()) {
  torch::PyWarningHandler warnings;
  try {
    tarvel::CancellationScope cancellable(&check_python_signals);
    py::gil_scoped_release released;
    return std::forward<F>(f)();
  } catch (...) {
    warnings.set_in_exception();
    throw;
  }
}

// Runs `f` with the GIL held (it may call back into Python) and ATen's warnings sent to
// Python.
template <class F>
auto call_with_warnings(F&& f) -> decltype(f()) {
  torch::PyWarningHandler warnings;
  try {
    return std::forward<F>(f)();
  } catch (...) {
    warnings.set_in_exception();
    throw;
  }
}

}  // namespace tarvel::bind
