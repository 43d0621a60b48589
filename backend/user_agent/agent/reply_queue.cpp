#include "backend/user_agent/agent/reply_queue.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellorand::agent {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::size_t SizeOf(const GatewayReply& r) {
  if (const auto* resp = std::get_if<gateway::LLMResponse>(&r)) return resp->Content.size() + resp->Chunk.size();
  return std::get<gateway::ErrorResponse>(r).Message.size();
}

class Queue final : public ReplyQueue, public std::enable_shared_from_this<Queue> {
 public:
  Queue(asio::any_io_executor reader, std::size_t bytes_limit, std::size_t count_limit)
      : channel_(reader, count_limit), bytes_limit_(bytes_limit), taken_(reader, 1), timer_(reader) {}

  bool Push(GatewayReply r) override {
    const auto size = SizeOf(r);
    arrived_ = Clock::now().time_since_epoch().count();
    // The bound is on what waits behind unread replies: a reply alone in the queue is taken at any
    // size (the connection's message limit bounds it), or a large answer would fail a reader who
    // was waiting for it.
    const auto behind = bytes_.fetch_add(size);
    if ((behind > 0 && behind + size > bytes_limit_) || !channel_.try_send(error_code{}, std::move(r))) {
      overflowed_ = true;
      channel_.cancel();
      return false;
    }
    ++queued_;
    return true;
  }

  Clock::time_point LastArrival() const override { return Clock::time_point(Clock::duration(arrived_.load())); }

  bool Behind() const override {
    return !overflowed_ && !stopped_ && !gave_up_ && bytes_.load() > bytes_limit_ / 2;
  }

  asio::awaitable<void> Room(Clock::duration patience) override {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    room_wanted_ = true;
    while (Behind()) {
      const auto before = taken_count_.load();
      timer.expires_after(patience);
      const auto woke = co_await (taken_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      // A whole stretch without a reply taken: the caller stopped reading and is not waited for,
      // now or later; its queue fills up and ends its request.
      if (woke.index() == 1 && taken_count_.load() == before) {
        gave_up_ = true;
        break;
      }
    }
    room_wanted_ = false;
  }

  asio::awaitable<Result<GatewayReply>> Next() override {
    arm();
    if (overflowed_) co_return Error(Errc::caller_too_slow);
    if (ended_) co_return Error(*ended_);
    // A cancellation that came while the reader awaited something else must not be slept through.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Error(Errc::canceled);
    }
    auto [ec, r] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      bytes_ -= SizeOf(r);
      --queued_;
      ++taken_count_;
      if (room_wanted_) taken_.try_send(error_code{});
      co_return std::move(r);
    }
    if (overflowed_) co_return Error(Errc::caller_too_slow);
    if (ended_) co_return Error(*ended_);
    co_return Error(Errc::canceled);
  }

  void EndAfter(Clock::duration d) override { deadline_ = std::min(deadline_, Clock::now() + d); }
  void EndAfterSilence(Clock::duration d) override { silence_ = std::min(silence_, d); }
  void Stop() override {
    timer_.cancel();
    stopped_ = true;
    taken_.try_send(error_code{});
  }

 private:
  void arm() {
    if (armed_ || ended_) return;
    auto at = deadline_;
    if (silence_ != Clock::duration::max()) {
      auto check = LastArrival() + silence_;
      // While replies wait for their reader, the gateway cannot be called silent before another whole
      // stretch has passed.
      if (queued_ > 0) check = std::max(check, Clock::now() + silence_);
      at = std::min(at, check);
    }
    if (at == Clock::time_point::max()) return;
    armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this()](const error_code& ec) {
      if (auto q = weak.lock()) q->fired(ec);
    });
  }

  void fired(const error_code& ec) {
    armed_ = false;
    if (ec || overflowed_) return;
    const auto now = Clock::now();
    // Replies waiting for a slow reader are no silence of the gateway's.
    const bool silent = silence_ != Clock::duration::max() && queued_ == 0 && now - LastArrival() >= silence_;
    if (now >= deadline_ || silent) {
      ended_ = Errc::timeout;
      channel_.cancel();
      return;
    }
    arm();
  }

  // Shared by both sides: the channel and the atomics are safe from any thread.
  asio::experimental::concurrent_channel<void(error_code, GatewayReply)> channel_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<Clock::rep> arrived_{Clock::now().time_since_epoch().count()};
  const std::size_t bytes_limit_;
  std::atomic<bool> overflowed_{false};
  // The client waiting for room is told of each reply taken; one signal pending is enough.
  asio::experimental::concurrent_channel<void(error_code)> taken_;
  std::atomic<std::size_t> taken_count_{0};
  std::atomic<bool> room_wanted_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> gave_up_{false};

  // The reader's own. One timer for the deadline and the silence limit, armed once; it looks again
  // when it fires early, so that each reply costs only a time stamp.
  asio::steady_timer timer_;
  bool armed_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration silence_ = Clock::duration::max();
  std::optional<Errc> ended_;
};

}  // namespace

std::shared_ptr<ReplyQueue> ReplyQueue::Make(asio::any_io_executor reader, std::size_t bytes_limit,
                                             std::size_t count_limit) {
  return std::make_shared<Queue>(std::move(reader), bytes_limit, count_limit);
}

}  // namespace pellorand::agent
