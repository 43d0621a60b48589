#pragma once
// A once-only signal: raised once, stays raised. Used for stop requests, completion of a request and
// the end of a component's life, from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace pellorand {

class Signal {
 public:
  // Raises the signal and runs the registered callbacks on this thread; later calls do nothing.
  void Raise();
  bool Raised() const;

  // Runs fn once the signal is raised: at once (on this thread) when it already is, else on the
  // raising thread. The id removes a callback that has not run yet.
  std::uint64_t OnRaise(std::function<void()> fn);
  void Remove(std::uint64_t id);

  void Wait();
  // True when raised before the time ran out.
  bool WaitFor(std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

using SignalPtr = std::shared_ptr<Signal>;

}  // namespace pellorand
