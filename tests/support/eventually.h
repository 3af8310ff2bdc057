// Waiting in tests for what another process or thread does, without a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace vantir::test {

// Polls `condition` every 50 ms until it holds or `limit` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace vantir::test
