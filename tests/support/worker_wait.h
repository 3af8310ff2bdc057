// Waits for detached update workers to finish with a shared state.
#pragma once

#include <chrono>
#include <thread>

#include "model/launcher_state.h"

namespace vantir::test {

// True once only the caller still holds `state`: every worker started on it has returned.
// A test that starts a worker must wait for it, or the process may exit (and the libraries
// tear themselves down at exit) while the worker is still inside them.
inline bool wait_for_workers(const SharedStatePtr& state,
                             std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vantir::test
