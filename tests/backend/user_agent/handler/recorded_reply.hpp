#pragma once
// The two ends of a relay without a network: the gateway's replies as a list, and what the caller's
// reply would put on the wire.
#include <deque>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/user_agent/handler/relay.hpp"
#include "core/server/context.hpp"
#include "tests/support/recorded_reply.hpp"

namespace pellorand::handler {

using testing::RecordedReply;

// The gateway's side of a relay, as a list: each entry a reply or the reason the wait ended.
class ListedReplies final : public ReplySource {
 public:
  explicit ListedReplies(std::deque<Result<agent::GatewayReply>> replies) : replies_(std::move(replies)) {}
  boost::asio::awaitable<Result<agent::GatewayReply>> Next() override {
    if (replies_.empty()) co_return Error(agent::Errc::timeout);
    auto r = std::move(replies_.front());
    replies_.pop_front();
    co_return r;
  }

 private:
  std::deque<Result<agent::GatewayReply>> replies_;
};

// Relays `replies` through `dialect` to `out`, as the program would; how it ended.
inline Outcome RelayListed(std::deque<Result<agent::GatewayReply>> replies, RecordedReply& out, Dialect& dialect, bool stream,
                           Tally& tally) {
  boost::asio::io_context io;
  ListedReplies source(std::move(replies));
  logging::CaptureLogger log;
  auto done = boost::asio::co_spawn(io, RelayToCaller(source, out, dialect, stream, tally, log), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace pellorand::handler
