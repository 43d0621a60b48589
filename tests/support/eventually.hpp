#pragma once
// Test support: wait for a state another thread or process reaches instead of sleeping a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace pellorand::testing {

// Polls `ready` until it holds (true) or `limit` passes (false). The limit only guards against a
// hang, so it is generous: a sanitized build on a busy machine is slow.
inline bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pellorand::testing
