#pragma once
// A clock the test moves by hand; the rotation task's waits end when the test moves it far enough.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/logging/clock.hpp"

namespace pellorand::logging::testing {

// The instant at which the local clock of a zone `offset` east of UTC shows the given time.
inline TimePoint Local(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms, std::chrono::seconds offset) {
  using namespace std::chrono;
  return sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi) + seconds(s) +
         milliseconds(ms) - offset;
}

class FakeClock final : public Clock {
 public:
  FakeClock(TimePoint now, std::chrono::seconds offset) : now_(now), offset_(offset) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::seconds Offset(TimePoint) const override { return offset_; }

  bool Sleep(std::chrono::milliseconds d, Signal& stop) const override {
    const auto id = stop.OnRaise([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const auto deadline = now_ + d;
    ++sleeps_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stop.Raised() || now_ >= deadline; });
    lock.unlock();
    stop.Remove(id);
    return stop.Raised();
  }

  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits until the n-th wait has begun: the task has finished everything it did before it.
  bool AwaitSleeps(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sleeps_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  const std::chrono::seconds offset_;
  mutable int sleeps_ = 0;
};

}  // namespace pellorand::logging::testing
