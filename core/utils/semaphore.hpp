#pragma once
// A counting semaphore for coroutines: waiters are served strictly in arrival order, and a waiting
// coroutine holds no thread.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace pellorand {

class Semaphore {
 public:
  explicit Semaphore(std::size_t capacity) : available_(capacity) {}

  // Gives the unit back when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        Reset();
        s_ = o.s_;
        o.s_ = nullptr;
      }
      return *this;
    }
    ~Permit() { Reset(); }
    void Reset() {
      if (s_) s_->Release();
      s_ = nullptr;
    }

   private:
    Semaphore* s_ = nullptr;
  };

  // Waits (first come, first served) until a unit is free. Must run on a strand.
  boost::asio::awaitable<Permit> Acquire();
  // A unit at once, or an empty permit when none is free or others are waiting.
  bool TryAcquire(Permit& out);

  std::size_t Available() const;
  std::size_t Waiting() const;

 private:
  struct Waiter;
  void Release();

  mutable std::mutex mu_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace pellorand
