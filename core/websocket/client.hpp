#pragma once
// Keeps one WebSocket connection to one address alive: dials, serves each connection through its
// Handler, and dials again at once when a connection ends and with back-off after a failed dial.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"
#include "core/utils/signal.hpp"
#include "core/websocket/connection.hpp"
#include "core/websocket/handler.hpp"

namespace pellorand::websocket {

enum ConnectionState : int {
  StateDisconnected = 0,  // no connection; the initial state
  StateConnecting = 1,    // a dial is under way
  StateConnected = 2,     // a connection is established and being served
  StateReconnecting = 3,  // a dial failed and the client waits before the next one
};

// Growth of the wait before retry number n; any other value waits InitialInterval.
enum BackoffStrategy : int {
  BackoffFixed = 0,        // InitialInterval
  BackoffExponential = 1,  // InitialInterval * 2^(n-1)
  BackoffLinear = 2,       // InitialInterval * n
};

struct ReconnectConfig {
  // Whether a failed dial is retried.
  bool Enable = true;
  // The back-off unit.
  std::chrono::nanoseconds InitialInterval = std::chrono::seconds(1);
  // Upper bound of any wait, however many dials have failed.
  std::chrono::nanoseconds MaxInterval = std::chrono::seconds(60);
  // Consecutive failed dials that are retried; the next failure ends the loop. 0 or less: no limit.
  int MaxRetries = 0;
  // The growth rule of the waits.
  websocket::BackoffStrategy BackoffStrategy = BackoffExponential;
  // Shifts each wait at random by up to a quarter either way, so that clients do not redial in step.
  bool Jitter = true;
};

// The wait before the next dial after `reconnect_count` (>= 1) consecutive failures; `uniform`
// gives numbers in [0, 1). Saturates instead of overflowing.
std::chrono::nanoseconds calculateBackoffInterval(const ReconnectConfig& cfg, int reconnect_count,
                                                  const std::function<double()>& uniform);

// The error of WaitConnected when the time-out passes first.
inline constexpr std::string_view kTimeoutWaitingForConnection = "timeout waiting for agent connection";
// The error of SendText and SendBinary without an open connection.
inline constexpr std::string_view kConnectionNotAvailable = "connection not available";

struct ClientConfig {
  // Extra lines of every opening handshake (the agent sends "X-Client-Id").
  Header header;
  // Trust for wss addresses.
  TLSConfig tls;
  ReconnectConfig reconnect;
  // Serves every connection; null means a handler over the client's context and logger with
  // the default timings.
  std::shared_ptr<Handler> handler;
  // Bounds one dial (TCP, TLS and opening handshake); an overrun counts as a failed dial.
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  // A longer message from the peer is a protocol error that ends the connection.
  std::size_t max_message_size = std::size_t{32} << 20;
  // How long the peer may take to finish a closing handshake before the socket is dropped.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(5);
  // How often WaitConnected looks at the state: short enough that a sender barely waits past
  // the moment the connection comes up.
  std::chrono::nanoseconds wait_poll_interval = std::chrono::milliseconds(10);
  // Uniform numbers in [0, 1) for the back-off jitter; null means a seeded generator. Injectable so
  // that the waits can be checked exactly.
  std::function<double()> random;
};

// Owned through a std::shared_ptr: its coroutines keep it alive while they run.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // `ex` is the program's executor (possibly run by several threads); the reconnect loop and each
  // connection get strands of their own on it. `ctx` (may be null) is the owner's cancellation.
  Client(boost::asio::any_io_executor ex, std::string addr, SignalPtr ctx, std::shared_ptr<logging::Logger> logger,
         ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before the loop starts.
  void SetReconnectConfig(ReconnectConfig cfg) { config_.reconnect = std::move(cfg); }
  // After each successful dial.
  void OnOpen(std::function<void()> cb) { on_open_ = std::move(cb); }
  // After each successful dial, with 0.
  void OnReconnect(std::function<void(int)> cb) { on_reconnect_ = std::move(cb); }
  // After each failed dial that will be retried, with the failure count and the dial's error.
  void OnReconnectFail(std::function<void(int, const Error&)> cb) { on_reconnect_fail_ = std::move(cb); }
  // When a served connection ended with an error, with its text.
  void OnDisconnect(std::function<void(const std::string&)> cb) { on_disconnect_ = std::move(cb); }
  // After every served connection ends, with or without error, with that connection's session id.
  void OnConnectionEnd(std::function<void(const std::string& session_id)> cb) { on_connection_end_ = std::move(cb); }
  // The handler's callbacks.
  void OnText(Handler::MessageCallback cb) { handler_->OnText(std::move(cb)); }
  void OnBinary(Handler::MessageCallback cb) { handler_->OnBinary(std::move(cb)); }
  void OnPing(Handler::ControlCallback cb) { handler_->OnPing(std::move(cb)); }
  void OnPong(Handler::ControlCallback cb) { handler_->OnPong(std::move(cb)); }
  void OnClose(Handler::ControlCallback cb) { handler_->OnClose(std::move(cb)); }
  Handler& GetHandler() { return *handler_; }

  // One dial, without serving and without retry; the new connection becomes the current one.
  boost::asio::awaitable<Error> Connect();
  // The reconnect loop: returns when the client is closed (no error), the context is cancelled
  // ("context canceled"), a dial fails with Enable off (its error) or MaxRetries is exceeded.
  // Only one loop runs at a time; a second call fails at once.
  boost::asio::awaitable<Error> ConnectWithReconnect();
  // Waits until connected; kTimeoutWaitingForConnection when the time-out passes first, no error
  // when the context is cancelled.
  boost::asio::awaitable<Error> WaitConnected(std::chrono::milliseconds timeout);

  // From any thread: queue one text or binary message on the current connection; fail at once
  // with kConnectionNotAvailable when there is none.
  Error SendText(std::string payload) { return send(Opcode::Text, std::move(payload)); }
  Error SendBinary(std::string payload) { return send(Opcode::Binary, std::move(payload)); }

  bool IsConnected() const { return GetState() == StateConnected; }
  ConnectionState GetState() const;
  // The session id of the current or last connection; empty before the first.
  std::string SessionId() const;

  // Stops the client for good: ends the loop (waiting or serving) and drops the connection.
  // Idempotent.
  Error Close();

 private:
  boost::asio::awaitable<Error> connect();
  boost::asio::awaitable<Error> reconnectLoop();
  boost::asio::awaitable<void> handleConnection(std::shared_ptr<WSConnection> conn, std::string session_id);
  void setState(ConnectionState s);
  Error send(Opcode opcode, std::string payload);
  Error contextError() const;

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor loop_strand_;
  std::string addr_;
  SignalPtr ctx_;
  std::shared_ptr<logging::Logger> logger_;
  ClientConfig config_;
  std::shared_ptr<Handler> handler_;
  std::function<double()> random_;

  mutable std::mutex state_mu_;  // state_, session_id_, connection_
  ConnectionState state_ = StateDisconnected;
  std::string session_id_;
  std::shared_ptr<WSConnection> connection_;

  int reconnect_count_ = 0;  // the loop's own
  std::atomic<bool> loop_running_{false};
  SignalPtr stop_reconnect_ = std::make_shared<Signal>();

  std::function<void()> on_open_;
  std::function<void(int)> on_reconnect_;
  std::function<void(int, const Error&)> on_reconnect_fail_;
  std::function<void(const std::string&)> on_disconnect_;
  std::function<void(const std::string&)> on_connection_end_;
};

}  // namespace pellorand::websocket
