/*
 * Keeps one websocket connection up and lets callers send through it. connect dials and publishes
 * connection, session id and state together under state_mu_. reconnectLoop runs it, stays in
 * handleConnection until that connection ends and dials again, pausing after a failed dial for the
 * time calculateBackoffInterval gives. Both run on loop_strand_, while send and Close copy the
 * connection pointer under the mutex and use it unlocked. Two signals end the loop:
 * stop_reconnect_ without an error, the optional ctx_ with one.
 */
#include "core/websocket/client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utils/async.hpp"
#include "core/utils/id.hpp"

namespace pellorand::websocket {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinCount = std::numeric_limits<std::int64_t>::min();

// A double as a count of nanoseconds, truncated toward zero; beyond the range it sticks to the end.
std::int64_t saturate(double v) {
  // The range test has to precede the cast, which is undefined for NaN and for values that do not
  // fit.
  if (std::isnan(v) || v >= 9223372036854775808.0) return kMaxCount;
  if (v <= -9223372036854775808.0) return kMinCount;
  return static_cast<std::int64_t>(v);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxCount : kMinCount;
  return r;
}

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Operands of different sign have a negative product, so its overflow sticks to the lower end.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMinCount : kMaxCount;
  return r;
}

std::function<double()> seededUniform() {
  // Held by shared_ptr so that copies of the returned function draw from one generator instead of
  // each repeating the same sequence.
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

}  // namespace

nanoseconds calculateBackoffInterval(const ReconnectConfig& cfg, int reconnect_count,
                                     const std::function<double()>& uniform) {
  const std::int64_t unit = cfg.InitialInterval.count();
  std::int64_t wait;
  switch (cfg.BackoffStrategy) {
    case BackoffExponential:
      // The exponent is the attempt less one, so the first retry waits exactly InitialInterval;
      // with 1 s, the fifth waits 16 s.
      wait = saturate(std::ldexp(static_cast<double>(unit), reconnect_count - 1));
      break;
    case BackoffLinear:
      wait = saturatingMul(unit, reconnect_count);
      break;
    default:
      wait = unit;
      break;
  }
  if (cfg.Jitter) {
    const double quarter = static_cast<double>(wait) / 4;
    const double r = uniform();
    // The offset lies between minus and plus a quarter of the wait: 4 s becomes something from 3 s
    // to 5 s. The next line then lifts results under one second.
    wait = saturatingAdd(wait, saturate(2 * r * quarter - quarter));
    wait = std::max<std::int64_t>(wait, nanoseconds(std::chrono::seconds(1)).count());
  }
  return std::min(nanoseconds(wait), cfg.MaxInterval);
}

// Members are initialised in the order of their declaration, and handler_ and random_ read
// config_, logger_ and ctx_, so these must be declared before them.
Client::Client(asio::any_io_executor ex, std::string addr, SignalPtr ctx, std::shared_ptr<logging::Logger> logger,
               ClientConfig config)
    : ex_(ex),
      loop_strand_(asio::make_strand(ex)),
      addr_(std::move(addr)),
      ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      config_(std::move(config)),
      handler_(config_.handler ? config_.handler : std::make_shared<Handler>(logger_, ctx_)),
      random_(config_.random ? config_.random : seededUniform()) {}

Client::~Client() = default;

ConnectionState Client::GetState() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

std::string Client::SessionId() const {
  std::lock_guard lock(state_mu_);
  return session_id_;
}

void Client::setState(ConnectionState s) {
  std::lock_guard lock(state_mu_);
  state_ = s;
}

Error Client::contextError() const { return Error(std::string(kContextCanceled)); }

asio::awaitable<Error> Client::Connect() {
  // Keeps the client alive while the coroutine on the strand uses its members; the client must
  // therefore be owned by a shared_ptr.
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(loop_strand_, connect(), asio::use_awaitable);
}

asio::awaitable<Error> Client::connect() {
  setState(StateConnecting);
  logger_->Info("connecting", {{"addr", addr_}});
  DialSettings settings;
  settings.header = config_.header;
  settings.tls = config_.tls;
  settings.dial_timeout = config_.dial_timeout;
  settings.max_message_size = config_.max_message_size;
  settings.close_timeout = config_.close_timeout;
  // Either signal cuts the dial short, so that Close need not wait for the dial timeout.
  std::vector<SignalPtr> abort{stop_reconnect_};
  if (ctx_) abort.push_back(ctx_);
  auto conn = co_await Dial(ex_, addr_, std::move(settings), logger_, std::move(abort));
  if (!conn.ok()) {
    setState(StateDisconnected);
    co_return conn.error();
  }
  bool stopped = false;
  {
    // Connection, session id and state change together, so that a sender never pairs the new
    // connection with the old session id. A Close that came during the dial sees no connection
    // to drop, so the new one is dropped here.
    std::lock_guard lock(state_mu_);
    // Close raises the signal before it reads connection_ under this same mutex. So either this
    // check sees the signal, or Close finds the new connection and closes it.
    stopped = stop_reconnect_->Raised();
    if (stopped) {
      state_ = StateDisconnected;
    } else {
      connection_ = *conn;
      session_id_ = NewId();
      state_ = StateConnected;
    }
  }
  if (stopped) {
    (void)(*conn)->Close();
    co_return Error("client closed");
  }
  // Called with state_mu_ released, since GetState, SessionId and send lock it and a callback may
  // use them.
  if (on_open_) on_open_();
  logger_->Info("connected", {{"addr", addr_}});
  co_return Error{};
}

asio::awaitable<Error> Client::ConnectWithReconnect() {
  // The exchange claims the loop in one step, so of two simultaneous calls only one runs it.
  if (loop_running_.exchange(true)) co_return Error("reconnect loop already running");
  auto self = shared_from_this();
  // Frees the claim on every way out, also when an exception leaves the coroutine.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{loop_running_};
  co_return co_await asio::co_spawn(loop_strand_, reconnectLoop(), asio::use_awaitable);
}

asio::awaitable<Error> Client::reconnectLoop() {
  for (;;) {
    if (stop_reconnect_->Raised()) co_return Error{};
    if (ctx_ && ctx_->Raised()) co_return contextError();

    Error err = co_await connect();
    if (!err) {
      // A success starts the count afresh, so the next failure waits the shortest interval again.
      reconnect_count_ = 0;
      if (on_reconnect_) on_reconnect_(0);
      std::shared_ptr<WSConnection> conn;
      std::string session_id;
      {
        std::lock_guard lock(state_mu_);
        conn = connection_;
        session_id = session_id_;
      }
      // A connection that ends is dialled again at once.
      if (conn) co_await handleConnection(std::move(conn), std::move(session_id));
      continue;
    }

    // A dial cut short by Close or cancellation is no failure to retry.
    if (stop_reconnect_->Raised()) co_return Error{};
    if (ctx_ && ctx_->Raised()) co_return contextError();
    const ReconnectConfig cfg = config_.reconnect;
    // Enable governs only the retry after a failed dial; a connection that was up and ended has
    // already been redialled by the continue above.
    if (!cfg.Enable) co_return err;
    ++reconnect_count_;
    // With MaxRetries 3, failures 1 to 3 are each followed by a wait and another dial, and the
    // fourth returns the error. Zero or less sets no limit.
    if (cfg.MaxRetries > 0 && reconnect_count_ > cfg.MaxRetries) {
      co_return Errorf("max reconnect attempts reached: {}", reconnect_count_);
    }
    if (on_reconnect_fail_) on_reconnect_fail_(reconnect_count_, err);
    const auto wait = calculateBackoffInterval(cfg, reconnect_count_, random_);
    logger_->Warn("connection failed, retrying", {{"attempt", reconnect_count_}, {"interval", wait}, {"error", err}});
    setState(StateReconnecting);
    // The positions in this list are the case numbers below: 0 for the stop, 1 for the
    // cancellation. Any other result means the wait ran out and the loop dials again.
    std::vector<Signal*> ends{stop_reconnect_.get(), ctx_.get()};
    switch (co_await WaitFirst(std::move(ends), wait)) {
      case 0:
        co_return Error{};
      case 1:
        co_return contextError();
      default:
        break;
    }
  }
}

asio::awaitable<void> Client::handleConnection(std::shared_ptr<WSConnection> conn, std::string session_id) {
  Error err = co_await handler_->HandleConnection(conn);
  if (err) {
    logger_->Error("handle connection failed", {{"error", err}});
    // Reported only when the handler ended with an error, whereas on_connection_end_ below runs
    // for each connection.
    if (on_disconnect_) on_disconnect_(err.Text());
  }
  {
    std::lock_guard lock(state_mu_);
    state_ = StateDisconnected;
    // Compared first, so that a newer connection stored in the meantime is not dropped.
    if (connection_ == conn) connection_.reset();
  }
  (void)conn->Close();
  // Uses the id copied when this connection came up, as session_id_ may by now belong to a later
  // one.
  if (on_connection_end_) on_connection_end_(session_id);
}

asio::awaitable<Error> Client::WaitConnected(std::chrono::milliseconds timeout) {
  if (IsConnected()) co_return Error{};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (IsConnected()) co_return Error{};
    if (ctx_ && ctx_->Raised()) co_return Error{};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return Error(std::string(kTimeoutWaitingForConnection));
    // Sleeps no longer than the time left: with a 100 ms poll interval and 30 ms to go, it wakes
    // after 30 ms for one last check.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(config_.wait_poll_interval, deadline - now));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Error Client::send(Opcode opcode, std::string payload) {
  std::shared_ptr<WSConnection> conn;
  {
    std::lock_guard lock(state_mu_);
    // The copy keeps the connection alive through Send even if handleConnection resets connection_
    // meanwhile.
    conn = connection_;
  }
  if (!conn || conn->IsClosed()) return Error(std::string(kConnectionNotAvailable));
  return conn->Send(opcode, std::move(payload));
}

Error Client::Close() {
  // Raised before anything is closed, so that the loop, once its connection ends, finds the stop
  // and does not dial again.
  stop_reconnect_->Raise();
  handler_->Stop();
  std::shared_ptr<WSConnection> conn;
  {
    std::lock_guard lock(state_mu_);
    conn = connection_;
  }
  if (conn) return conn->Close();
  return Error{};
}

}  // namespace pellorand::websocket
