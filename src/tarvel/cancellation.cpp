/*
 * Each thread's hook lives in one thread-local slot; scopes save its old value and restore it on
 * exit, so they nest.
 */
#include "tarvel/cancellation.h"

namespace tarvel {

namespace {
thread_local CancellationHook current_hook = nullptr;
}  // namespace

void poll_cancellation() {
  if (current_hook != nullptr) current_hook();
}

CancellationScope::CancellationScope(CancellationHook hook) : previous_(current_hook) {
  current_hook = hook;
}

CancellationScope::~CancellationScope() { current_hook = previous_; }

}  // namespace tarvel
