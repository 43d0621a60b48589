#pragma once
// The replies of one request on their way from the gateway client's strand to the coroutine that
// reads them, on its own strand: each reply's one hand-off. The client pushes without waiting; only
// a reader far behind, who still reads, is waited for (`Room`), so that a caller who reads gets an
// answer whole however fast the gateway sends it, while one who stopped reading holds up the other
// requests of its gateway only briefly. The reader takes the replies in order, and its wait ends
// at the limits it sets.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/gateway/message.hpp"
#include "backend/user_agent/agent/errc.hpp"
#include "core/utils/error.hpp"

namespace pellorand::agent {

// One reply of the gateway to a completion: its answer, or an error record (the gateway's own, or
// one made here for a reply that cannot be read or a connection that was lost).
using GatewayReply = std::variant<gateway::LLMResponse, gateway::ErrorResponse>;

class ReplyQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // `reader` runs the coroutine that reads. Beyond `bytes_limit` bytes or `count_limit` replies
  // waiting behind an unread one, the request ends with Errc::caller_too_slow.
  static std::shared_ptr<ReplyQueue> Make(boost::asio::any_io_executor reader, std::size_t bytes_limit,
                                          std::size_t count_limit);
  virtual ~ReplyQueue() = default;

  // The client's side, on its strand.
  // False when the reader has fallen too far behind: the request has ended for it.
  virtual bool Push(GatewayReply r) = 0;
  // When the gateway's last reply arrived, read or not: silence is the gateway's, not a slow reader's.
  virtual Clock::time_point LastArrival() const = 0;
  // The reader has fallen behind by more than half the bytes it may, and is still waited for.
  virtual bool Behind() const = 0;
  // Returns once the reader is no longer behind, or has let go, or has taken nothing for
  // `patience`: then it is not waited for again.
  virtual boost::asio::awaitable<void> Room(Clock::duration patience) = 0;
  // The client has let go of the request (its last reply is pushed next, or it never went out):
  // its reader need not tell the client when it lets go in turn.
  void Finish() { finished_ = true; }
  bool Finished() const { return finished_; }

  // The reader's side, on its strand.
  // The next reply; otherwise why there is none: Errc::timeout (see below), Errc::caller_too_slow,
  // or Errc::canceled when the awaiting coroutine was cancelled.
  virtual boost::asio::awaitable<Result<GatewayReply>> Next() = 0;
  // The wait ends with Errc::timeout once d has passed from now.
  virtual void EndAfter(Clock::duration d) = 0;
  // The wait ends with Errc::timeout once d passes without a reply: a stream that keeps producing
  // goes on however long it lasts.
  virtual void EndAfterSilence(Clock::duration d) = 0;
  // The reader lets go: its limits end with it.
  virtual void Stop() = 0;

 private:
  std::atomic<bool> finished_{false};
};

}  // namespace pellorand::agent
