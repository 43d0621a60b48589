/*
 * Raising sets the flag under the mutex, then wakes the blocked waiters and runs the callbacks
 * with the mutex released, so that a callback may use the signal itself.
 */
#include "core/utils/signal.hpp"

#include <vector>

namespace pellorand {

void Signal::Raise() {
  std::map<std::uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : run) fn();
}

bool Signal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

std::uint64_t Signal::OnRaise(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (raised_) {
    lock.unlock();
    fn();
    // Ids count up from 1, so 0 names no stored callback and removing it does nothing.
    return 0;
  }
  const auto id = next_id_++;
  callbacks_.emplace(id, std::move(fn));
  return id;
}

void Signal::Remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

void Signal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return raised_; });
}

bool Signal::WaitFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return raised_; });
}

}  // namespace pellorand
