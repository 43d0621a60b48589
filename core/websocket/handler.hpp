#pragma once
// Serves one WebSocket connection at a time: reads until the connection ends, hands messages to
// callbacks in frame order, reports the peer's close, and on the client side keeps the connection
// alive with pings.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"
#include "core/utils/signal.hpp"
#include "core/websocket/connection.hpp"

namespace pellorand::websocket {

// The error a connection ends with after the peer's close frame.
inline constexpr std::string_view kConnectionClosed = "connection closed";
// The error a loop ends with when the owner's cancellation signal is raised.
inline constexpr std::string_view kContextCanceled = "context canceled";

struct HandlerSettings {
  // Keeps an idle gateway connection (and the middleboxes on its way) from being dropped.
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(30);
  // Recorded only: a missing pong never ends a connection, a dead peer shows up as a read error.
  std::chrono::nanoseconds pong_timeout = std::chrono::seconds(60);
};

// The 8-byte payload of the counter-th ping: the counter as unsigned LEB128, zero-padded.
std::string PingPayload(std::uint64_t counter);

class Handler {
 public:
  // Awaited by the reading coroutine: the next frame is read only once it has finished, which
  // lets the owner hold the peer back while it is busy.
  using MessageCallback = std::function<boost::asio::awaitable<void>(std::string payload)>;
  // Runs inside the read, on the connection's strand; must not block.
  using ControlCallback = std::function<void(std::string_view payload)>;

  // `ctx` (may be null) is the owner's cancellation: once raised every loop ends.
  Handler(std::shared_ptr<logging::Logger> logger, SignalPtr ctx = nullptr, HandlerSettings settings = {});

  // Set before serving; each replaces the callback of its name.
  void OnText(MessageCallback cb) { on_text_ = std::move(cb); }
  void OnBinary(MessageCallback cb) { on_binary_ = std::move(cb); }
  void OnPing(ControlCallback cb) { on_ping_ = std::move(cb); }
  void OnPong(ControlCallback cb) { on_pong_ = std::move(cb); }
  // Receives the close frame's payload (big-endian code, then the reason).
  void OnClose(ControlCallback cb) { on_close_ = std::move(cb); }
  // Also sets the pong timeout to twice the interval.
  void SetPingInterval(std::chrono::nanoseconds interval);
  const HandlerSettings& Settings() const { return settings_; }

  // Serves the connection until it ends: the peer's close ("connection closed"), a read error, the
  // stop signal (no error) or the owner's cancellation ("context canceled"; the connection is
  // closed). A failure thrown by a callback is logged and ends the connection without error. The
  // handler must outlive the call.
  boost::asio::awaitable<Error> HandleConnection(std::shared_ptr<WSConnection> conn);

  // Raises the stop signal: every served connection is closed and its loop ends at once without
  // error, and a connection served later ends before any of its frames is read. From any thread,
  // any number of times.
  void Stop() { stop_->Raise(); }

 private:
  struct Serving;

  boost::asio::awaitable<Error> serve(std::shared_ptr<WSConnection> conn);
  boost::asio::awaitable<void> runMessageLoop(std::shared_ptr<Serving> s);
  boost::asio::awaitable<Error> messageLoop(std::shared_ptr<Serving> s);
  boost::asio::awaitable<Error> handleMessage(Serving& s, Message msg);
  void handleControl(Serving& s, Opcode opcode, std::string_view payload);
  boost::asio::awaitable<void> pingLoop(std::shared_ptr<Serving> s);
  // No error after a stop, kContextCanceled after a cancellation, nothing while neither.
  std::optional<Error> stopResult() const;

  std::shared_ptr<logging::Logger> logger_;
  SignalPtr ctx_;
  SignalPtr stop_ = std::make_shared<Signal>();
  HandlerSettings settings_;
  MessageCallback on_text_;
  MessageCallback on_binary_;
  ControlCallback on_ping_;
  ControlCallback on_pong_;
  ControlCallback on_close_;
};

}  // namespace pellorand::websocket
