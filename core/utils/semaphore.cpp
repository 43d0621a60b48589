#include "core/utils/semaphore.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellorand {

namespace asio = boost::asio;

struct Semaphore::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;  // guarded by the semaphore's mutex
};

asio::awaitable<Semaphore::Permit> Semaphore::Acquire() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(this);
    }
    w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    waiters_.push_back(w);
  }
  for (;;) {
    boost::system::error_code ec;
    co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mu_);
    if (w->granted) co_return Permit(this);
  }
}

bool Semaphore::TryAcquire(Permit& out) {
  std::lock_guard lock(mu_);
  if (available_ == 0 || !waiters_.empty()) return false;
  --available_;
  out = Permit(this);
  return true;
}

void Semaphore::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    // The unit passes straight to the oldest waiter, so a newcomer cannot overtake it.
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  asio::post(next->timer.get_executor(), [next] { next->timer.expires_at(asio::steady_timer::time_point::min()); });
}

std::size_t Semaphore::Available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t Semaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace pellorand
