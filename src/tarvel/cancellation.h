#pragma once
// Cancellation of the core's long loops. Each iteration of such a loop (solve_ortho, the
// LOBPCG driver) polls; a caller that wants to be able to stop them installs a hook on its own
// thread for the duration of a call with a CancellationScope. The hook cancels by throwing, and
// its exception leaves the core unchanged. Without a hook a poll does nothing.
namespace tarvel {

using CancellationHook = void (*)();

// Calls the hook installed on this thread, if any.
void poll_cancellation();

// Installs `hook` on this thread until the scope ends, then restores the previous one.
class CancellationScope {
 public:
  explicit CancellationScope(CancellationHook hook);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  CancellationHook previous_;
};

}  // namespace tarvel
