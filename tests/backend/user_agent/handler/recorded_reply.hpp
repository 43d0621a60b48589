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

namespace pellorand::handler {

// The gateway's side of a relay, as a list: each entry a reply or the reason the wait ended.
class ListedReplies final : public ReplySource {
 public:
  explicit ListedReplies(std::deque<Result<agent::Reply>> replies) : replies_(std::move(replies)) {}
  boost::asio::awaitable<Result<agent::Reply>> Next() override {
    if (replies_.empty()) co_return Error(std::string(agent::kTimeout));
    auto r = std::move(replies_.front());
    replies_.pop_front();
    co_return r;
  }

 private:
  std::deque<Result<agent::Reply>> replies_;
};

// The caller's side: what a reply would put on the wire, without one.
class RecordedReply final : public server::ReplyWriter {
 public:
  void SetStatus(int s) override {
    if (!written_) status_ = s;
  }
  void SetHeader(std::string_view n, std::string_view v) override {
    if (!written_) headers.Set(std::string(n), std::string(v));
  }
  void Write(std::string_view b) override {
    written_ = true;
    body += b;
  }
  void Flush() override {
    written_ = true;
    ++flushes;
  }
  int Status() const override { return status_; }
  bool Written() const override { return written_; }
  std::size_t Unsent() const override { return 0; }
  boost::asio::awaitable<bool> Drained(std::size_t) override { co_return true; }

  server::Headers headers;
  std::string body;
  int flushes = 0;

 private:
  int status_ = 200;
  bool written_ = false;
};

// Relays `replies` through `dialect` to `out`, as the program would; how it ended.
inline Outcome RelayListed(std::deque<Result<agent::Reply>> replies, RecordedReply& out, Dialect& dialect, bool stream,
                           Tally& tally) {
  boost::asio::io_context io;
  ListedReplies source(std::move(replies));
  logging::CaptureLogger log;
  auto done = boost::asio::co_spawn(io, RelayReplies(source, out, dialect, stream, tally, log), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace pellorand::handler
