#include "core/utils/async.hpp"

#include <memory>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellorand {

namespace asio = boost::asio;

boost::asio::awaitable<int> WaitFirst(std::vector<Signal*> signals, std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
  // Removed however the coroutine ends: a frame destroyed without resuming (its executor shut
  // down) must not leave callbacks behind on signals that outlive it.
  struct Registrations {
    std::vector<std::pair<Signal*, std::uint64_t>> regs;
    ~Registrations() {
      for (auto& [s, id] : regs) s->Remove(id);
    }
  } registrations;
  for (Signal* s : signals) {
    if (!s) continue;
    // The raising thread may be any thread: the timer is touched only on its own executor.
    std::weak_ptr<asio::steady_timer> weak = timer;
    registrations.regs.emplace_back(s, s->OnRaise([weak, ex] {
      asio::post(ex, [weak] {
        // Moving the expiry (rather than cancelling) also ends a wait that has not started yet.
        if (auto t = weak.lock()) t->expires_at(asio::steady_timer::time_point::min());
      });
    }));
  }
  auto which = [&]() -> int {
    int i = 0;
    for (Signal* s : signals) {
      if (s && s->Raised()) return i;
      ++i;
    }
    return -1;
  };
  if (which() < 0) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return which();
}

boost::asio::awaitable<void> SleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace pellorand
