// One accepted connection: reads each request with Beast's parser, serves it through the route table
// on the connection's strand, and writes replies through one outbound queue.
#include <deque>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "core/server/wire.hpp"
#include "core/utils/net.hpp"
#include "core/utils/text.hpp"

namespace pellorand::server::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes taken from the socket per read while a route runs.
constexpr std::size_t kReadChunk = 16 * 1024;

// Values of Session::idle_since_ besides a time: a request is in flight; closed to make room.
constexpr std::int64_t kInFlight = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMadeRoom = std::numeric_limits<std::int64_t>::min();
// A connection that lingers after a refusal has nothing left to serve: the first to make room.
constexpr std::int64_t kLingering = kMadeRoom + 1;

std::string PlainReply(int status, std::string_view text) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     status, StatusText(status), text.size(), text);
}

std::int64_t Ticks(SessionHandle::TimePoint t) { return t.time_since_epoch().count(); }

// Runs a callback when destroyed: declared first in Session, so it runs after every other member is gone.
struct GoneGuard {
  std::function<void()> fn;
  ~GoneGuard() {
    if (fn) fn();
  }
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
        drained_(strand_, 0),
        deadline_(strand_),
        write_deadline_(strand_) {}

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
    if (broken_) return;
    pending_bytes_ += bytes.size();
    if (pending_bytes_ > cfg_.limits.max_pending_write_bytes) {
      host_.ErrorLog(fmt::format("http: cut the connection from {}: {} reply bytes wait for a caller that does not read",
                                 remote_, pending_bytes_));
      abort();
      return;
    }
    outq_.push_back(std::move(bytes));
    if (!writing_) startWrite();
  }
  bool Broken() const override { return broken_; }
  bool Closing() const override { return host_.ShuttingDown() || cancelled_ || gone_; }
  std::size_t Unsent() const override { return pending_bytes_; }

  asio::awaitable<bool> Drained(std::size_t kept) override {
    while (!broken_ && pending_bytes_ > kept) {
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
      drain_target_ = kept;
      auto [ec] = co_await drained_.async_receive(kTuple);
      // The route's waits were cancelled: its caller is gone or the server stops it.
      if (ec == asio::error::operation_aborted) co_return false;
    }
    co_return !broken_;
  }

  // SessionHandle, from any thread.
  void CloseIfNotServing() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->serving_) self->abort();
    });
  }
  void Cancel(std::string_view reason) override {
    asio::post(strand_, [self = shared_from_this(), reason] {
      self->cancelled_ = true;
      if (self->serving_) {
        self->cancelRequest(reason);
      } else {
        self->abort();
      }
    });
  }
  std::optional<TimePoint> IdleSince() const override {
    const std::int64_t t = idle_since_.load();
    if (t == kInFlight || t == kMadeRoom) return std::nullopt;
    return TimePoint(TimePoint::duration(t));
  }
  bool CloseIdleSince(TimePoint since) override {
    std::int64_t expected = Ticks(since);
    if (!idle_since_.compare_exchange_strong(expected, kMadeRoom)) return false;
    asio::post(strand_, [self = shared_from_this()] { self->abort(); });
    return true;
  }
  bool Serving() const override { return in_route_.load(); }

 private:
  asio::awaitable<void> serve() {
    error_code ec;
    // The watch for a caller who leaves reads whatever is there without waiting.
    socket_.non_blocking(true, ec);
    for (;;) {
      if (host_.ShuttingDown() || closed_ || cancelled_) co_return;
      if (buffer_.size() == 0) {
        // Waiting for the next request: the idle limit, or the read limit when there is none.
        arm(cfg_.idle_timeout.count() > 0 ? cfg_.idle_timeout : cfg_.read_timeout);
        auto [wec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
        if (wec || closed_) co_return;
      }
      arm(cfg_.read_timeout);

      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(cfg_.limits.max_header_bytes));
      parser.body_limit(cfg_.limits.max_body_bytes);
      auto [hec, hn] = co_await http::async_read_header(socket_, buffer_, parser, kTuple);
      if (hec) {
        co_await refuse(hec);
        co_return;
      }
      if (!beginRequest()) co_return;  // closed to make room just before its head was whole
      auto& msg = parser.get();

      Request req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      req.Version = msg.version() >= 11 ? 11 : 10;
      req.Header.Reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));

      std::size_t reserved = 0;
      if (!parser.is_done()) {
        const auto length = parser.content_length();
        const std::size_t announced = length ? static_cast<std::size_t>(*length) : cfg_.limits.max_body_bytes;
        if (announced > cfg_.limits.max_body_bytes) {
          co_await refuse(http::error::body_limit);
          co_return;
        }
        if (Error err = host_.Table().Admit(req.Method, req.Target, req.Header, announced)) {
          co_await refuseWith(400, err.Text(), err.Text());
          co_return;
        }
        if (!host_.ReserveBody(announced)) {
          co_await refuseWith(503, "the service is busy: try again", "request bodies in progress hold all of their memory");
          co_return;
        }
        reserved = announced;
        if (EqualFold(msg[http::field::expect], "100-continue") && buffer_.size() == 0) {
          Send("HTTP/1.1 100 Continue\r\n\r\n");
        }
        // A body that arrives slower than the floor (or not at all) ends its connection.
        std::chrono::steady_clock::duration limit =
            cfg_.limits.body_grace +
            std::chrono::milliseconds(announced * 1000 / std::max<std::size_t>(cfg_.limits.body_min_rate, 1));
        if (cfg_.read_timeout.count() > 0) limit = std::min(limit, cfg_.read_timeout);
        arm(limit, "its body did not arrive in time");
        auto [bec, bn] = co_await http::async_read(socket_, buffer_, parser, kTuple);
        if (bec) {
          host_.ReleaseBody(reserved);
          co_await refuse(bec);
          co_return;
        }
      }
      disarm(deadline_, read_gen_);
      req.Body = std::move(msg.body());
      req.RemoteEndpoint = remote_;
      std::string path, query;
      if (!ParseTarget(req.Target, path, query)) {
        host_.ReleaseBody(reserved);
        co_await refuse(http::error::bad_target);
        co_return;
      }
      const ReplyShape shape{req.Version, msg.keep_alive(), msg.method() == http::verb::head};
      const bool keep = co_await serveOne(std::move(req), shape);
      host_.ReleaseBody(reserved);
      if (!keep) {
        co_await closeGracefully(false);
        co_return;
      }
      idle_since_.store(Ticks(std::chrono::steady_clock::now()));
    }
  }

  // Runs the route for one request, watching for the caller leaving meanwhile; true when the
  // connection may serve another request.
  asio::awaitable<bool> serveOne(Request req, ReplyShape shape) {
    armWrite(cfg_.write_timeout);
    Reply reply(*this, shape);
    Context ctx(std::move(req), reply, strand_);
    ctx_ = &ctx;
    serving_ = true;
    in_route_ = true;
    watch();
    {
      // The context goes with this frame, however the route ends.
      struct Served {
        Session& s;
        ~Served() {
          s.serving_ = false;
          s.in_route_ = false;
          s.ctx_ = nullptr;
          s.stopWatch();
        }
      } served{*this};
      co_await asio::co_spawn(strand_, route(host_.Table(), ctx),
                              asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
    }
    const bool keep = reply.Finish();
    while (!broken_ && (writing_ || !outq_.empty())) {
      drain_target_ = 0;
      co_await drained_.async_receive(kTuple);
    }
    disarm(write_deadline_, write_gen_);
    co_return keep && !broken_ && !gone_ && !cancelled_;
  }

  // The route as a coroutine of its own, so that cancelling its waits touches nothing of the
  // connection's. Its waits then end with an error instead of an exception.
  static asio::awaitable<void> route(const Routes& table, Context& c) {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await table.Serve(c);
  }

  // While a route runs: reads ahead (up to a bound) to notice a caller who leaves. An end of input
  // counts as leaving, as it does for other servers: a caller cannot be told from one that has gone
  // until something is written back, and a request that outlived its caller must give its place back.
  void watch() {
    if (watching_ || closed_ || !serving_ || buffer_.size() >= cfg_.limits.read_ahead_bytes) return;
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(
                           watch_cancel_.slot(),
                           asio::bind_executor(strand_, [self = shared_from_this(), gen = watch_gen_](error_code ec) {
                             self->onReadable(ec, gen);
                           })));
  }

  void onReadable(error_code ec, std::uint64_t gen) {
    if (gen != watch_gen_) return;  // the watch was stopped; a reader of the next request owns the buffer
    watching_ = false;
    if (ec) {
      if (ec != asio::error::operation_aborted) callerGone();
      return;
    }
    error_code rec;
    const std::size_t n = socket_.read_some(buffer_.prepare(kReadChunk), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) {
      watch();
      return;
    }
    if (rec) {
      callerGone();
      return;
    }
    buffer_.commit(n);
    watch();
  }

  void stopWatch() {
    ++watch_gen_;
    if (watching_) {
      watching_ = false;
      watch_cancel_.emit(asio::cancellation_type::all);
    }
  }

  void callerGone() {
    gone_ = true;
    cancelRequest(kClientGone);
  }

  void cancelRequest(std::string_view reason) {
    if (!ctx_ || !ctx_->cancelled_.empty()) return;
    ctx_->cancelled_ = reason;
    cancel_.emit(asio::cancellation_type::terminal);
  }

  // The request is in flight from here on: no longer closed to make room. False when it just was.
  bool beginRequest() {
    std::int64_t idle = idle_since_.load();
    while (idle != kMadeRoom) {
      if (idle_since_.compare_exchange_weak(idle, kInFlight)) return true;
    }
    return false;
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
      co_await refuseWith(431, "431 Request Header Fields Too Large", ec.message());
    } else if (ec == http::error::body_limit) {
      co_await refuseWith(413, "request body too large", ec.message());
    } else {
      co_await refuseWith(400, "400 Bad Request", ec.message());
    }
  }

  // The reason names what was wrong, never the bytes: no body or key reaches the log.
  asio::awaitable<void> refuseWith(int status, std::string_view text, std::string_view reason) {
    host_.ErrorLog(fmt::format("http: {} {} from {}: {}", status, StatusText(status), remote_, reason));
    Send(PlainReply(status, text));
    while (!broken_ && (writing_ || !outq_.empty())) co_await drained_.async_receive(kTuple);
    co_await closeGracefully(true);
  }

  // Sends FIN; when the peer may still be sending (a refused request), reads and drops its input
  // for a while first, so that our reply is not destroyed by a reset.
  asio::awaitable<void> closeGracefully(bool linger) {
    if (closed_) co_return;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (linger && cfg_.limits.linger.count() > 0) {
      markLingering();
      arm(cfg_.limits.linger);
      char scratch[4096];
      for (;;) {
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
        if (rec) break;
      }
    }
    abort();
  }

  void markLingering() {
    std::int64_t state = idle_since_.load();
    while (state != kMadeRoom && !idle_since_.compare_exchange_weak(state, kLingering)) {
    }
  }

  void startWrite() {
    writing_ = true;
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(outq_.size());
    for (const auto& s : outq_) bufs.emplace_back(asio::buffer(s));
    asio::async_write(socket_, bufs,
                      asio::bind_executor(strand_, [self = shared_from_this(), count = outq_.size()](
                                                       error_code ec, std::size_t) { self->onWritten(ec, count); }));
  }

  void onWritten(error_code ec, std::size_t count) {
    writing_ = false;
    if (ec || closed_) {
      outq_.clear();
      pending_bytes_ = 0;
      if (serving_) callerGone();
      abort();
      (void)drained_.try_send(error_code{});
      return;
    }
    for (std::size_t i = 0; i < count; ++i) pending_bytes_ -= outq_[i].size();
    outq_.erase(outq_.begin(), outq_.begin() + static_cast<std::ptrdiff_t>(count));
    if (!outq_.empty()) startWrite();
    if (pending_bytes_ <= drain_target_) (void)drained_.try_send(error_code{});
  }

  // A limit that cuts the connection when it passes (saying why, when `why` is given); a zero
  // duration means none.
  void arm(std::chrono::steady_clock::duration d, std::string_view why = {}) {
    armTimer(deadline_, read_gen_, d, why);
  }
  void armWrite(std::chrono::steady_clock::duration d) { armTimer(write_deadline_, write_gen_, d, {}); }

  void armTimer(asio::steady_timer& t, std::uint64_t& gen, std::chrono::steady_clock::duration d,
                std::string_view why) {
    const std::uint64_t mine = ++gen;
    t.cancel();
    if (d.count() <= 0) return;
    t.expires_after(d);
    t.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), &gen, mine, why](error_code ec) {
      if (ec || gen != mine) return;
      if (!why.empty()) self->host_.ErrorLog(fmt::format("http: cut the connection from {}: {}", self->remote_, why));
      self->abort();
    }));
  }

  void disarm(asio::steady_timer& t, std::uint64_t& gen) {
    ++gen;
    t.cancel();
  }

  // Cuts the connection: pending operations end, a route in flight sees its caller gone.
  void abort() {
    if (closed_) return;
    closed_ = true;
    broken_ = true;
    // A write under way still reads its buffers: they go once it has ended.
    if (!writing_) {
      outq_.clear();
      pending_bytes_ = 0;
    }
    error_code ec;
    socket_.close(ec);
    deadline_.cancel();
    write_deadline_.cancel();
    (void)drained_.try_send(error_code{});
    if (serving_) callerGone();
  }

  GoneGuard gone_guard_;
  SessionHost& host_;
  const ServeConfig& cfg_;
  Strand strand_;
  tcp::socket socket_;
  const std::string remote_;
  // Steady-clock ticks since the connection waits for a request (from its acceptance on), or
  // kInFlight, kLingering, kMadeRoom; read by the listener, which closes the longest idle for room.
  std::atomic<std::int64_t> idle_since_{Ticks(std::chrono::steady_clock::now())};

  beast::flat_buffer buffer_;
  Context* ctx_ = nullptr;
  bool serving_ = false;
  std::atomic<bool> in_route_{false};  // serving_, for other threads
  bool closed_ = false;
  bool gone_ = false;       // the caller left while its request was served
  bool cancelled_ = false;  // the server ends this connection after its request
  asio::cancellation_signal cancel_;        // the route's waits
  asio::cancellation_signal watch_cancel_;  // the watch for a caller who leaves
  bool watching_ = false;
  std::uint64_t watch_gen_ = 0;

  std::deque<std::string> outq_;
  std::size_t pending_bytes_ = 0;
  bool writing_ = false;
  bool broken_ = false;
  std::size_t drain_target_ = 0;
  // Wakes a writer waiting for its bytes to go out (Drained) and the end of each request.
  asio::experimental::channel<void(error_code)> drained_;

  asio::steady_timer deadline_;
  asio::steady_timer write_deadline_;
  std::uint64_t read_gen_ = 0;
  std::uint64_t write_gen_ = 0;
};

std::shared_ptr<SessionHandle> StartSession(SessionHost& host, tcp::socket socket, Strand strand,
                                            std::function<void()> gone) {
  auto session = std::make_shared<Session>(host, std::move(socket), strand, std::move(gone));
  asio::co_spawn(strand, Session::Run(session), asio::detached);
  return session;
}

}  // namespace pellorand::server::detail
