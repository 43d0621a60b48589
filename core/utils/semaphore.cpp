#include "core/utils/semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pellorand {

namespace asio = boost::asio;

// The units taken are the channel's buffered items: a send waits, in arrival order, while every
// unit is taken, and a receive gives one back, which lets the oldest waiting send in.
struct Semaphore::Units {
  Units(asio::any_io_executor ex, std::size_t capacity) : channel(std::move(ex), capacity) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Semaphore::Semaphore(asio::any_io_executor ex, std::size_t capacity)
    : units_(std::make_unique<Units>(std::move(ex), capacity)) {}

Semaphore::~Semaphore() = default;

asio::awaitable<Semaphore::Permit> Semaphore::Acquire() {
  // A waiter cancelled before it began waiting takes no place either.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return Permit();
  auto [ec] = co_await units_->channel.async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Permit();
  co_return Permit(this);
}

void Semaphore::Release() { (void)units_->channel.try_receive([](boost::system::error_code) {}); }

}  // namespace pellorand
