/*
 * Serves one WebSocket connection until it ends: messages are read in a loop and handed to the
 * registered callbacks, while pings and pongs are observed from inside the read. The work runs on
 * the connection's own executor, where the message loop and, on the client side, a ping loop share
 * one Serving record. A stop or a cancelled context closes the connection to end the read, and the
 * end of the message loop ends the pings. The handler must outlive the calls it serves, since
 * their coroutines use its members.
 */
#include "core/websocket/handler.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utils/async.hpp"

namespace pellorand::websocket {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Seven bits go into each byte, lowest first, with the top bit set while more follow: 300 gives
// 0xAC, 0x02 and six zero bytes.
std::string PingPayload(std::uint64_t counter) {
  std::string payload(8, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    auto byte = static_cast<unsigned char>(counter & 0x7f);
    counter >>= 7;
    if (counter != 0) byte |= 0x80;
    payload[i] = static_cast<char>(byte);
    if (counter == 0) break;
  }
  return payload;
}

// What one HandleConnection call shares between its message loop, its ping loop and the
// control-frame observer; all of it lives on the connection's strand.
struct Handler::Serving {
  std::shared_ptr<WSConnection> conn;
  std::string side;
  std::string remote;
  // Ends the ping loop once the message loop is over.
  SignalPtr ended = std::make_shared<Signal>();
  Error result;
  // What a callback threw; the connection then ends without error.
  std::optional<std::string> panic;
};

Handler::Handler(std::shared_ptr<logging::Logger> logger, SignalPtr ctx, HandlerSettings settings)
    : logger_(std::move(logger)), ctx_(std::move(ctx)), settings_(settings) {}

// The pong time-out follows as twice the interval, so 30 s gives 60 s. A ping loop reads the
// interval once at its start, so a running one keeps its old pace.
void Handler::SetPingInterval(std::chrono::nanoseconds interval) {
  settings_.ping_interval = interval;
  settings_.pong_timeout = 2 * interval;
}

// An empty optional means carry on; an Error inside it, even a blank one, means end with that
// result. A stop outranks a cancellation when both are raised.
std::optional<Error> Handler::stopResult() const {
  if (stop_->Raised()) return Error{};
  if (ctx_ && ctx_->Raised()) return Error(std::string(kContextCanceled));
  return std::nullopt;
}

asio::awaitable<Error> Handler::HandleConnection(std::shared_ptr<WSConnection> conn) {
  // Fetched in a statement of its own: within the call below, the move of conn could be evaluated
  // before the executor is read.
  auto strand = conn->Executor();
  co_return co_await asio::co_spawn(strand, serve(std::move(conn)), asio::use_awaitable);
}

asio::awaitable<Error> Handler::serve(std::shared_ptr<WSConnection> conn) {
  auto s = std::make_shared<Serving>();
  s->conn = conn;
  s->side = SideName(conn->GetSide());
  s->remote = conn->RemoteAddr();
  logger_->Trace("start handling connection", {{"side", s->side}, {"remote", s->remote}});

  // The observer holds a plain pointer because a shared one would form a cycle through Serving's
  // conn. It stays valid as s lives in this coroutine until the observer is removed.
  conn->SetControlObserver([this, raw = s.get()](Opcode opcode, std::string_view payload) {
    handleControl(*raw, opcode, payload);
  });
  // A stop or a cancellation ends a pending read at once. Only closing does that reliably: the
  // protocol library may be between two socket operations, where a cancel finds nothing to end.
  std::weak_ptr<WSConnection> weak = conn;
  auto interrupt = [weak] {
    if (auto c = weak.lock()) (void)c->Close();
  };
  const auto stop_id = stop_->OnRaise(interrupt);
  const auto ctx_id = ctx_ ? ctx_->OnRaise(interrupt) : 0;

  if (conn->GetSide() == Side::Client) {
    // Waits for both loops. The ping loop may finish early without ending the message loop.
    co_await (runMessageLoop(s) && pingLoop(s));
  } else {
    co_await runMessageLoop(s);
  }

  // Both signals can outlast this connection, so its callbacks are taken off them.
  stop_->Remove(stop_id);
  if (ctx_) ctx_->Remove(ctx_id);
  conn->SetControlObserver(nullptr);
  logger_->Trace("stop handling connection", {{"side", s->side}, {"remote", s->remote}});
  if (s->panic) {
    logger_->Error("panic recovered in HandleConnection",
                   {{"side", s->side}, {"remote", s->remote}, {"error", *s->panic}});
    co_return Error{};
  }
  co_return s->result;
}

asio::awaitable<void> Handler::runMessageLoop(std::shared_ptr<Serving> s) {
  try {
    s->result = co_await messageLoop(s);
  } catch (const std::exception& e) {
    s->panic = e.what();
  } catch (...) {
    s->panic = "unknown failure";
  }
  // Reached after a normal end and after an exception alike; the ping loop may be waiting on this
  // signal.
  s->ended->Raise();
}

asio::awaitable<Error> Handler::messageLoop(std::shared_ptr<Serving> s) {
  for (;;) {
    if (auto r = stopResult()) co_return *r;
    auto msg = co_await s->conn->ReadMessage();
    // A control callback threw inside the read and interrupted it.
    if (s->panic) co_return Error{};
    if (!msg.ok()) {
      // A stop or cancellation closes the connection and so fails the read; its own result is
      // returned then, and no read error is logged.
      if (auto r = stopResult()) co_return *r;
      logger_->Error("read message failed", {{"side", s->side}, {"remote", s->remote}, {"error", msg.error()}});
      co_return msg.error();
    }
    // The callback is awaited before the next read, so messages are handled one at a time in
    // order.
    if (auto err = co_await handleMessage(*s, std::move(msg).value())) co_return err;
  }
}

asio::awaitable<Error> Handler::handleMessage(Serving& s, Message msg) {
  if (logger_->IsTrace()) {
    logger_->Trace("received message", {{"side", s.side},
                                        {"remote", s.remote},
                                        {"opCode", static_cast<int>(msg.opcode)},
                                        {"length", msg.payload.size()}});
  }
  switch (msg.opcode) {
    case Opcode::Text:
      if (logger_->IsTrace()) {
        logger_->Trace("received text message", {{"side", s.side}, {"remote", s.remote}, {"text", msg.payload}});
      }
      if (on_text_) co_await on_text_(std::move(msg.payload));
      co_return Error{};
    case Opcode::Binary:
      if (logger_->IsTrace()) {
        logger_->Trace("received binary message", {{"side", s.side}, {"remote", s.remote}, {"text", msg.payload}});
      }
      if (on_binary_) co_await on_binary_(std::move(msg.payload));
      co_return Error{};
    case Opcode::Close: {
      int code = 1000;
      std::string reason;
      if (msg.payload.size() >= 2) {
        // The code is big-endian: bytes 0x03 0xE9 give 768 + 233 = 1001. The casts keep a byte
        // above 0x7F from turning negative. A payload under two bytes leaves 1000.
        code = (static_cast<unsigned char>(msg.payload[0]) << 8) | static_cast<unsigned char>(msg.payload[1]);
        reason = msg.payload.substr(2);
      }
      logger_->Info("connection closed", {{"side", s.side}, {"remote", s.remote}, {"code", code}, {"reason", reason}});
      if (on_close_) on_close_(msg.payload);
      // Even a normal close is returned as an error, which is what ends the message loop.
      co_return Error(std::string(kConnectionClosed));
    }
    default:
      co_return Error{};
  }
}

void Handler::handleControl(Serving& s, Opcode opcode, std::string_view payload) {
  // After one failure later control frames are ignored, so the first text is kept.
  if (s.panic) return;
  // This runs inside the connection's read: a failure must not escape into the I/O machinery.
  try {
    if (logger_->IsTrace()) {
      logger_->Trace("received message", {{"side", s.side},
                                          {"remote", s.remote},
                                          {"opCode", static_cast<int>(opcode)},
                                          {"length", payload.size()}});
    }
    if (opcode == Opcode::Ping) {
      logger_->Trace("received ping", {{"side", s.side}, {"remote", s.remote}});
      if (on_ping_) on_ping_(payload);
    } else if (opcode == Opcode::Pong) {
      logger_->Trace("received pong", {{"side", s.side}, {"remote", s.remote}});
      if (on_pong_) on_pong_(payload);
    }
  } catch (const std::exception& e) {
    // Recorded before the close, so that the interrupted read finds it and ends without logging a
    // read error.
    s.panic = e.what();
    (void)s.conn->Close();
  } catch (...) {
    s.panic = "unknown failure";
    (void)s.conn->Close();
  }
}

asio::awaitable<void> Handler::pingLoop(std::shared_ptr<Serving> s) {
  const auto interval = settings_.ping_interval;
  if (interval <= std::chrono::nanoseconds::zero()) co_return;
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + interval;
  for (std::uint64_t counter = 1;; ++counter) {
    // A tick already overdue waits zero. With a 30 s interval, a write that ends 0.2 s after its
    // tick leaves a wait of 29.8 s.
    const auto wait = std::max<clock::duration>(next - clock::now(), clock::duration::zero());
    // These plain pointers stay valid during the wait: the handler owns the first two, and s keeps
    // the others alive.
    std::vector<Signal*> ends{stop_.get(), ctx_.get(), &s->conn->Closed(), s->ended.get()};
    if (co_await WaitFirst(std::move(ends), wait) >= 0) co_return;
    std::string payload = PingPayload(counter);
    if (auto err = co_await s->conn->WriteMessage(Opcode::Ping, std::move(payload))) {
      logger_->Error("send ping failed", {{"error", err}});
      // Ends the pings alone; the connection is not closed here and the message loop runs on until
      // its read ends.
      co_return;
    }
    // Like a ticker: a late tick is not made up for with a burst.
    next = std::max(next + interval, clock::now());
  }
}

}  // namespace pellorand::websocket
