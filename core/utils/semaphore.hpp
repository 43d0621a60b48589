#pragma once
// Admission of at most a fixed number of holders at once: waiters are served strictly in arrival
// order, a waiting coroutine holds no thread, and its wait ends at once when the coroutine is
// cancelled (its caller left), so that nobody who gave up is ever admitted.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace pellorand {

class Semaphore {
 public:
  Semaphore(boost::asio::any_io_executor ex, std::size_t capacity);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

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
    explicit operator bool() const { return s_ != nullptr; }

   private:
    Semaphore* s_ = nullptr;
  };

  // A unit, once one is free and every earlier waiter has had one; an empty permit when the
  // awaiting coroutine was cancelled meanwhile.
  boost::asio::awaitable<Permit> Acquire();

 private:
  struct Units;
  void Release();
  std::unique_ptr<Units> units_;
};

}  // namespace pellorand
