// One accepted connection, read top to bottom: wait for a request, read its head, admit it, read its
// body, serve it while watching for the caller leaving, write the reply through one outbound queue.
// One timer owns every deadline of the connection (idle, head, body, write, a reader that stopped,
// the linger after a refusal); whatever waits is ended by closing the socket.
#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "core/server/internal.hpp"
#include "core/utils/net.hpp"
#include "core/utils/text.hpp"

namespace pellorand::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes taken from the socket per read while a route runs.
constexpr std::size_t kReadChunk = 16 * 1024;

constexpr TimePoint kNever = TimePoint::max();

// A limit of zero is none.
TimePoint After(Clock::duration d) { return d.count() > 0 ? Clock::now() + d : kNever; }

std::string PlainReply(int status, std::string_view text) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     status, StatusText(status), text.size(), text);
}

std::string RefusalReply(const Refusal& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.Status, StatusText(r.Status));
  for (const auto& [name, value] : r.Headers) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection")) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  out += fmt::format("Connection: close\r\nContent-Length: {}\r\n\r\n", r.Body.size());
  out += r.Body;
  return out;
}

// Runs a callback when destroyed: declared first in Session, so it runs after every other member is gone.
struct GoneGuard {
  std::function<void()> fn;
  ~GoneGuard() {
    if (fn) fn();
  }
};

// Request memory held against the server-wide bound while it is held.
class Held {
 public:
  explicit Held(SessionHost& host) : host_(host) {}
  ~Held() { Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // False when the bytes do not fit beside what other connections hold.
  bool Reserve(std::size_t bytes) {
    Release();
    if (bytes == 0 || !host_.ReserveBody(bytes)) return bytes == 0;
    bytes_ = bytes;
    return true;
  }
  void Release() {
    if (bytes_ > 0) host_.ReleaseBody(bytes_);
    bytes_ = 0;
  }

 private:
  SessionHost& host_;
  std::size_t bytes_ = 0;
};

}  // namespace

std::string RemoteText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return HostPortText(addr.to_string(), ep.port());
}

class Session final : public Outbound, public SessionHandle, public std::enable_shared_from_this<Session> {
 public:
  Session(SessionHost& host, tcp::socket socket, Strand strand, std::function<void()> gone)
      : gone_guard_{std::move(gone)},
        host_(host),
        cfg_(host.Config()),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        remote_(RemoteText(socket_)),
        timer_(strand_) {}

 private:
  // Drained's wait: completes when at most `kept` bytes wait, the connection is cut, or the waiting
  // coroutine is cancelled.
  template <typename Token>
  auto asyncDrained(std::size_t kept, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, std::size_t kept) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { wake(); });
          waiter_.emplace(Waiter{kept, std::move(slot), std::move(handler)});
        },
        token, kept);
  }

 public:
  static asio::awaitable<void> Run(std::shared_ptr<Session> self) {
    // A route's exceptions end in the recovery step; one that reaches here comes from the serving
    // machinery itself. The connection's state is then unknown, so it is cut; the server serves on.
    try {
      co_await self->serve();
    } catch (const std::exception& e) {
      self->fault(e.what());
    } catch (...) {
      self->fault("unknown exception");
    }
    self->abort();
  }

  // Outbound, on the strand.
  void Send(std::string bytes) override {
    if (broken_ || bytes.empty()) return;
    // One piece of any size goes out as the caller reads it; more while the bound waits is a
    // writer outrunning a caller that does not read.
    if (unsent_ > cfg_.limits.max_pending_write_bytes) {
      notReading(server::Cancel::client_gone);
      return;
    }
    unsent_ += bytes.size();
    outq_.push_back(std::move(bytes));
    if (writing_) return;
    // The caller must take something of it within the stall limit.
    if (stall_end_ == kNever) {
      stall_end_ = After(cfg_.limits.write_stall);
      arm();
    }
    startWrite();
  }
  bool Broken() const override { return broken_; }
  bool Closing() const override { return host_.ShuttingDown() || cancelled_ || gone_; }
  std::size_t Unsent() const override { return unsent_; }

  asio::awaitable<bool> Drained(std::size_t kept) override {
    // A route whose waits were cancelled waits for nothing more.
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (!cancelled && !broken_ && unsent_ > kept) co_await asyncDrained(kept, kTuple);
    co_return !broken_ && unsent_ <= kept;
  }

  // SessionHandle, from any thread.
  void CloseIfNotServing() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->State().phase != Phase::Serving) self->abort();
    });
  }
  void Cancel(server::Cancel reason) override {
    asio::post(strand_, [self = shared_from_this(), reason] {
      self->cancelled_ = true;
      if (self->ctx_) {
        self->cancelRequest(reason);
      } else {
        self->abort();
      }
    });
  }
  SessionState State() const override {
    std::lock_guard lock(state_mu_);
    return state_;
  }
  bool CloseIfStill(const SessionState& seen) override {
    {
      std::lock_guard lock(state_mu_);
      if (state_.phase != seen.phase || state_.since != seen.since || seen.phase == Phase::Serving ||
          seen.phase == Phase::Closed) {
        return false;
      }
      state_.phase = Phase::Closed;
    }
    asio::post(strand_, [self = shared_from_this()] { self->abort(); });
    return true;
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      if (host_.ShuttingDown() || closed_ || cancelled_) co_return;
      if (buffer_.size() == 0) {
        // Waiting for the next request: the idle limit, or the read limit when there is none.
        if (!enter(Phase::Waiting)) co_return;
        readDeadline(cfg_.idle_timeout.count() > 0 ? cfg_.idle_timeout : cfg_.read_timeout, {});
        auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
        if (wec || closed_) co_return;
      }

      if (!enter(Phase::Head)) co_return;
      Clock::duration head_limit = cfg_.limits.head_timeout;
      if (cfg_.read_timeout.count() > 0) head_limit = std::min(head_limit, cfg_.read_timeout);
      readDeadline(head_limit, "its request head did not arrive in time");
      Held head_memory(host_);
      if (!head_memory.Reserve(cfg_.limits.max_header_bytes)) {
        co_await refuseWith(503, PlainReply(503, "the service is busy: try again"),
                            "unfinished requests hold all of their memory");
        co_return;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(cfg_.limits.max_header_bytes));
      parser.body_limit(cfg_.limits.max_body_bytes);
      auto [hec, hn] = co_await http::async_read_header(socket_, buffer_, parser, kTuple);
      head_memory.Release();
      if (hec) {
        co_await refuse(hec);
        co_return;
      }
      auto& msg = parser.get();

      Request req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      req.Version = msg.version() >= 11 ? 11 : 10;
      req.Header.Reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));

      // What the body may take: what the head announces, or the limit when it comes in chunks.
      std::size_t announced = 0;
      if (!parser.is_done()) {
        const auto length = parser.content_length();
        announced = length ? static_cast<std::size_t>(*length) : cfg_.limits.max_body_bytes;
        if (announced > cfg_.limits.max_body_bytes) {
          co_await refuse(http::error::body_limit);
          co_return;
        }
      }
      // Before any byte of the body: a caller the route will not serve never makes us read it.
      if (auto refusal = host_.Table().Admit(req.Method, req.Target, req.Header, announced)) {
        co_await refuseWith(refusal->Status, RefusalReply(*refusal), refusal->Reason);
        co_return;
      }
      Held body_memory(host_);
      if (!parser.is_done()) {
        if (!enter(Phase::Body)) co_return;
        if (!body_memory.Reserve(announced)) {
          co_await refuseWith(503, PlainReply(503, "the service is busy: try again"),
                              "request bodies in progress hold all of their memory");
          co_return;
        }
        if (EqualFold(msg[http::field::expect], "100-continue") && buffer_.size() == 0) {
          Send("HTTP/1.1 100 Continue\r\n\r\n");
        }
        // A body that arrives slower than the floor (or not at all) ends its connection.
        Clock::duration limit =
            cfg_.limits.body_grace +
            std::chrono::milliseconds(announced * 1000 / std::max<std::size_t>(cfg_.limits.body_min_rate, 1));
        if (cfg_.read_timeout.count() > 0) limit = std::min(limit, cfg_.read_timeout);
        readDeadline(limit, "its body did not arrive in time");
        auto [bec, bn] = co_await http::async_read(socket_, buffer_, parser, kTuple);
        if (bec) {
          co_await refuse(bec);
          co_return;
        }
      }
      std::string path, query;
      if (!ParseTarget(req.Target, path, query)) {
        co_await refuse(http::error::bad_target);
        co_return;
      }
      // In flight from here on: never closed to make room.
      if (!enter(Phase::Serving)) co_return;
      readDeadline({}, {});
      req.Body = std::move(msg.body());
      req.RemoteEndpoint = remote_;
      const ReplyShape shape{req.Version, msg.keep_alive(), msg.method() == http::verb::head};
      const bool keep = co_await serveOne(std::move(req), shape);
      if (!keep) {
        co_await closeGracefully(false);
        co_return;
      }
    }
  }

  // Runs the route for one request while watching for the caller leaving, then sends what is left
  // of the reply; true when the connection may serve another request.
  asio::awaitable<bool> serveOne(Request req, ReplyShape shape) {
    using namespace asio::experimental::awaitable_operators;
    write_end_ = After(cfg_.write_timeout);
    arm();
    HttpReply reply(*this, shape);
    Context ctx(std::move(req), reply, strand_);
    ctx_ = &ctx;
    std::exception_ptr failure;
    co_await (route(ctx, failure) || watchCaller());
    ctx_ = nullptr;
    if (failure) std::rethrow_exception(failure);
    const bool keep = reply.Finish();
    const bool sent = co_await Drained(0);
    write_end_ = kNever;
    co_return keep && sent && !gone_ && !cancelled_;
  }

  // The route as a coroutine of its own, bound to the connection's cancellation signal, so that
  // only a caller who leaves or the server cancels its waits. Its waits then end with an error
  // instead of an exception. It always ends well, so that the watch beside it is ended too; what it
  // threw is in `failure`.
  asio::awaitable<void> route(Context& c, std::exception_ptr& failure) {
    co_await asio::this_coro::throw_if_cancelled(false);
    try {
      co_await asio::co_spawn(strand_, serveRoute(host_.Table(), c),
                              asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
    } catch (...) {
      failure = std::current_exception();
    }
  }

  static asio::awaitable<void> serveRoute(const Routes& table, Context& c) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await table.Serve(c);
  }

  // While a route runs: reads ahead (up to a bound) to notice a caller who leaves. An end of input
  // counts as leaving, as it does for other servers: a caller cannot be told from one that has gone
  // until something is written back, and a request that outlived its caller must give its place
  // back. Ends when the route does (its read cancelled) or when the caller has gone.
  asio::awaitable<void> watchCaller() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      // A route that ended before this began (or between reads) leaves nothing to watch for.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (buffer_.size() >= cfg_.limits.read_ahead_bytes) {
        // Pipelined input fills the read-ahead: it waits for the route to end.
        asio::steady_timer never(strand_, kNever);
        co_await never.async_wait(kTuple);
        co_return;
      }
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
      buffer_.commit(n);
      if (ec == asio::error::operation_aborted || closed_) co_return;
      if (ec) {
        callerGone();
        co_return;
      }
    }
  }

  void callerGone() {
    gone_ = true;
    cancelRequest(server::Cancel::client_gone);
  }

  void cancelRequest(server::Cancel reason) {
    if (!ctx_ || ctx_->cancelled_ != server::Cancel::none) return;
    ctx_->cancelled_ = reason;
    cancel_.emit(asio::cancellation_type::terminal);
  }

  // Moves to `phase`; false when the listener closed the connection meanwhile to make room. A
  // connection waits for its first request from its acceptance, not from when its thread first
  // runs it: which one waited longest must not depend on how the threads took turns.
  bool enter(Phase phase) {
    std::lock_guard lock(state_mu_);
    if (state_.phase == Phase::Closed) return false;
    if (state_.phase != phase) state_ = SessionState{phase, Clock::now()};
    return true;
  }

  void fault(std::string_view what) {
    host_.Log().Error("http connection fault", {{"remote", remote_}, {"err", what}});
  }

  // Answers a request that cannot be served, then closes.
  asio::awaitable<void> refuse(error_code ec) {
    if (closed_ || ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await refuseWith(431, PlainReply(431, "431 Request Header Fields Too Large"), ec.message());
    } else if (ec == http::error::body_limit) {
      co_await refuseWith(413, PlainReply(413, "request body too large"), ec.message());
    } else {
      co_await refuseWith(400, PlainReply(400, "400 Bad Request"), ec.message());
    }
  }

  // The reason names what was wrong, never the bytes: no body or key reaches the log.
  asio::awaitable<void> refuseWith(int status, std::string reply, std::string_view reason) {
    host_.ErrorLog(fmt::format("http: {} {} from {}: {}", status, StatusText(status), remote_, reason));
    // Nothing left to serve: the first to make room.
    if (!enter(Phase::Lingering)) co_return;
    readDeadline(cfg_.limits.linger, {});
    Send(std::move(reply));
    co_await Drained(0);
    co_await closeGracefully(true);
  }

  // Sends FIN; when the peer may still be sending (a refused request), reads and drops its input
  // for a while first, so that our reply is not destroyed by a reset.
  asio::awaitable<void> closeGracefully(bool linger) {
    if (closed_) co_return;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (linger && cfg_.limits.linger.count() > 0) {
      readDeadline(cfg_.limits.linger, {});
      char scratch[4096];
      for (;;) {
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
        if (rec) break;
      }
    }
    abort();
  }

  // Writing: one write at a time from the queue; each completion says what the caller took.
  void startWrite() {
    writing_ = true;
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(outq_.size());
    for (const auto& s : outq_) bufs.emplace_back(asio::buffer(s));
    bufs.front() += written_of_front_;
    socket_.async_write_some(bufs, asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                               self->onWritten(ec, n);
                             }));
  }

  void onWritten(error_code ec, std::size_t n) {
    writing_ = false;
    if (ec || closed_) {
      outq_.clear();
      unsent_ = 0;
      abort();
      wake();
      return;
    }
    unsent_ -= n;
    n += written_of_front_;
    while (!outq_.empty() && n >= outq_.front().size()) {
      n -= outq_.front().size();
      outq_.pop_front();
    }
    written_of_front_ = n;
    // The caller took something: it has the stall limit again for the rest.
    stall_end_ = unsent_ > 0 ? After(cfg_.limits.write_stall) : kNever;
    arm();
    if (!outq_.empty()) startWrite();
    if (waiter_ && unsent_ <= waiter_->kept) wake();
  }

  // The caller takes nothing of what waits for it: its request ends with `reason`.
  void notReading(server::Cancel reason) {
    host_.ErrorLog(fmt::format("http: cut the connection from {}: {} reply bytes wait for a caller that does not read",
                               remote_, unsent_));
    cancelRequest(reason);
    abort();
  }

  void wake() {
    if (!waiter_) return;
    if (waiter_->slot.is_connected()) waiter_->slot.clear();
    asio::post(strand_, [h = std::move(waiter_->handler)]() mutable { std::move(h)(error_code{}); });
    waiter_.reset();
  }

  // Deadlines. The timer waits for the earliest; moving one later leaves it be, and when it fires
  // early it waits again for what is due then.
  void readDeadline(Clock::duration d, std::string_view why) {
    read_end_ = After(d);
    read_why_ = why;
    arm();
  }

  TimePoint due() const { return std::min({read_end_, write_end_, stall_end_}); }

  void arm() {
    const TimePoint at = due();
    if (closed_ || at >= timer_at_) return;
    timer_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
      if (ec) return;  // waits again, for an earlier time
      self->timer_at_ = kNever;
      self->onTimer();
    }));
  }

  void onTimer() {
    const auto now = Clock::now();
    if (closed_) return;
    if (stall_end_ <= now) {
      notReading(server::Cancel::caller_too_slow);
    } else if (write_end_ <= now) {
      abort();
    } else if (read_end_ <= now) {
      if (!read_why_.empty()) host_.ErrorLog(fmt::format("http: cut the connection from {}: {}", remote_, read_why_));
      abort();
    } else {
      arm();
    }
  }

  // Cuts the connection: pending operations end, a route in flight sees its caller gone.
  void abort() {
    if (closed_) return;
    closed_ = true;
    broken_ = true;
    {
      std::lock_guard lock(state_mu_);
      state_.phase = Phase::Closed;
    }
    // A write under way still reads its buffers: they go once it has ended.
    if (!writing_) outq_.clear();
    unsent_ = 0;
    error_code ec;
    socket_.close(ec);
    timer_.cancel();
    wake();
    if (ctx_) callerGone();
  }

  GoneGuard gone_guard_;
  SessionHost& host_;
  const ServeConfig& cfg_;
  Strand strand_;
  tcp::socket socket_;
  const std::string remote_;

  // What the listener sees when it makes room; changed on the strand, read from any thread.
  mutable std::mutex state_mu_;
  SessionState state_{Phase::Waiting, Clock::now()};

  // On the strand: the request in flight, and how the connection is ending.
  beast::flat_buffer buffer_;
  Context* ctx_ = nullptr;
  asio::cancellation_signal cancel_;  // the route's waits
  bool closed_ = false;
  bool broken_ = false;     // sends are dropped
  bool gone_ = false;       // the caller left while its request was served
  bool cancelled_ = false;  // the server ends this connection after its request

  // The outbound queue: what waits for the caller, and who waits for it to drain.
  std::deque<std::string> outq_;
  std::size_t written_of_front_ = 0;
  std::size_t unsent_ = 0;
  bool writing_ = false;
  struct Waiter {
    std::size_t kept;
    asio::cancellation_slot slot;
    asio::any_completion_handler<void(error_code)> handler;
  };
  std::optional<Waiter> waiter_;

  // Every deadline, and the one timer that waits for the earliest.
  TimePoint read_end_ = kNever;  // the idle, head, body or linger limit of the current phase
  std::string_view read_why_;    // what the log says when it passes; nothing for the quiet ones
  TimePoint write_end_ = kNever;  // the write timeout of the request in flight
  TimePoint stall_end_ = kNever;  // the caller must take something of its waiting reply by then
  asio::steady_timer timer_;
  TimePoint timer_at_ = kNever;
};

std::shared_ptr<SessionHandle> StartSession(SessionHost& host, tcp::socket socket, Strand strand,
                                            std::function<void()> gone) {
  auto session = std::make_shared<Session>(host, std::move(socket), strand, std::move(gone));
  asio::co_spawn(strand, Session::Run(session), asio::detached);
  return session;
}

}  // namespace pellorand::server::detail
