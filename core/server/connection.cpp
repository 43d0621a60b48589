// One accepted connection: reads requests with Beast's parser, runs each through the router on the
// connection's strand, and sends replies through one outbound queue.
#include <atomic>
#include <deque>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/server/wire.hpp"
#include "core/utils/text.hpp"

namespace pellorand::server::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Bytes taken from the socket per read.
constexpr std::size_t kReadChunk = 16 * 1024;

// Values of Connection::idle_since_ besides a time: a request is in flight; closed to make room.
constexpr std::int64_t kInFlight = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMadeRoom = std::numeric_limits<std::int64_t>::min();
// A connection that lingers after a refusal has nothing left to serve: the first to make room.
constexpr std::int64_t kLingering = kMadeRoom + 1;

std::string PlainReply(int status, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
}

std::int64_t Ticks(ConnectionHandle::TimePoint t) { return t.time_since_epoch().count(); }

// Runs a callback when destroyed: declared first in Connection, so it runs after every other member is gone.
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
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

class Connection final : public Outbound, public ConnectionHandle, public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionHost& host, tcp::socket socket, Strand strand, std::function<void()> gone)
      : gone_{std::move(gone)},
        host_(host),
        cfg_(host.Config()),
        strand_(std::move(strand)),
        socket_(std::move(socket)),
        remote_(RemoteText(socket_)),
        data_event_(strand_),
        drained_event_(strand_),
        read_deadline_(strand_),
        write_deadline_(strand_) {}

  static asio::awaitable<void> Run(std::shared_ptr<Connection> self) {
    // A route's exceptions end in the recovery step; one that reaches here comes from the serving
    // machinery itself. The connection's state is then unknown, so it is cut; the server serves on.
    try {
      co_await self->serveRequests();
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
  bool Closing() const override { return host_.ShuttingDown(); }

  // ConnectionHandle, from any thread.
  void CloseIfIdle() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->phase_ == Phase::Idle) self->abort();
    });
  }
  void Abort() override {
    asio::post(strand_, [self = shared_from_this()] { self->abort(); });
  }
  std::optional<TimePoint> IdleSince() const override {
    const std::int64_t t = idle_since_.load();
    if (t == kInFlight || t == kMadeRoom) return std::nullopt;
    return TimePoint(TimePoint::duration(t));
  }
  bool CloseIdleSince(TimePoint since) override {
    std::int64_t expected = Ticks(since);
    if (!idle_since_.compare_exchange_strong(expected, kMadeRoom)) return false;
    Abort();
    return true;
  }

 private:
  enum class Phase { Idle, Reading, Serving, Closing };

  asio::awaitable<void> serveRequests() {
    for (;;) {
      phase_ = Phase::Idle;
      if (host_.ShuttingDown() || closed_) co_return;
      if (available() == 0) {
        // Waiting for the next request: the idle limit, or the read limit when there is none.
        armRead(cfg_.idle_timeout.count() > 0 ? cfg_.idle_timeout : cfg_.read_timeout);
        if (!co_await waitMore()) co_return;
      }
      phase_ = Phase::Reading;
      armRead(cfg_.read_timeout);

      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(cfg_.limits.max_header_bytes));
      parser.body_limit(cfg_.limits.max_body_bytes);
      parser.eager(false);
      error_code ec = co_await feed(parser, [&] { return parser.is_header_done(); });
      if (ec) {
        co_await refuse(ec);
        co_return;
      }
      if (!beginRequest()) co_return;  // closed to make room just before its head was whole
      armWrite(cfg_.write_timeout);
      auto& msg = parser.get();
      if (EqualFold(msg[http::field::expect], "100-continue") && !parser.is_done() && available() == 0) {
        Send("HTTP/1.1 100 Continue\r\n\r\n");
      }
      parser.eager(true);
      ec = co_await feed(parser, [&] { return parser.is_done(); });
      if (ec) {
        co_await refuse(ec);
        co_return;
      }
      disarm(read_deadline_, read_gen_);

      Request req;
      req.Method = std::string(msg.method_string());
      req.Target = std::string(msg.target());
      req.Version = msg.version() >= 11 ? 11 : 10;
      for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
      req.Body = std::move(msg.body());
      req.RemoteEndpoint = remote_;
      std::string path, query;
      if (!ParseTarget(req.Target, path, query)) {
        co_await refuse(http::error::bad_target);
        co_return;
      }
      ReplyShape shape{req.Version, msg.keep_alive(), msg.method() == http::verb::head};

      phase_ = Phase::Serving;
      pump();  // reads ahead, so that a caller who leaves is noticed while the route runs
      auto reply = NewReplyState(strand_, weak_from_this(), shape, disconnected_);
      {
        Context ctx(std::move(req), AsWriter(reply), strand_, disconnected_);
        co_await host_.Serve(ctx);
      }
      // Writes queued from other threads before the route returned go out before the end.
      co_await asio::post(strand_, asio::use_awaitable);
      const bool keep = FinishReply(*reply);
      co_await waitDrained();
      disarm(write_deadline_, write_gen_);
      if (!keep || broken_) {
        co_await closeGracefully(false);
        co_return;
      }
      idle_since_.store(Ticks(std::chrono::steady_clock::now()));
    }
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

  // Feeds buffered bytes to the parser until `done()` or a failure, reading more as needed.
  template <typename Parser, typename Done>
  asio::awaitable<error_code> feed(Parser& parser, Done done) {
    while (!done()) {
      error_code ec;
      if (available() > 0) {
        const std::size_t used = parser.put(asio::buffer(inbuf_.data() + in_pos_, available()), ec);
        consume(used);
        if (ec && ec != http::error::need_more) co_return ec;
        if (done()) break;
        if (!ec && used > 0) continue;
      }
      if (!co_await waitMore()) {
        if (read_failed_ && read_ec_ == asio::error::eof) {
          parser.put_eof(ec);
          if (ec) co_return ec;
          if (done()) break;
        }
        co_return read_ec_ ? read_ec_ : error_code(asio::error::operation_aborted);
      }
    }
    co_return error_code{};
  }

  // Answers a request that cannot be served, then closes.
  asio::awaitable<void> refuse(error_code ec) {
    if (closed_ || ec == asio::error::eof || ec == http::error::partial_message || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || read_failed_) {
      co_return;
    }
    int status = 400;
    std::string_view text = "400 Bad Request";
    if (ec == http::error::header_limit) {
      status = 431;
      text = "431 Request Header Fields Too Large";
    } else if (ec == http::error::body_limit) {
      status = 413;
      text = "request body too large";
    }
    // The parser's reason names what was wrong, never the bytes: no body or key reaches the log.
    host_.ErrorLog(fmt::format("http: {} {} from {}: {}", status, StatusText(status), remote_, ec.message()));
    Send(PlainReply(status, text));
    co_await waitDrained();
    co_await closeGracefully(true);
  }

  // Sends FIN; when the peer may still be sending (a refused request), reads and drops its input
  // for a while first, so that our reply is not destroyed by a reset.
  asio::awaitable<void> closeGracefully(bool linger) {
    if (closed_) co_return;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (linger && cfg_.limits.linger.count() > 0) {
      phase_ = Phase::Closing;
      markLingering();
      armRead(cfg_.limits.linger);
      while (!read_failed_ && !closed_) {
        consume(available());
        if (!co_await waitMore()) break;
      }
    }
    abort();
  }

  void markLingering() {
    std::int64_t state = idle_since_.load();
    while (state != kMadeRoom && !idle_since_.compare_exchange_weak(state, kLingering)) {
    }
  }

  std::size_t available() const { return inbuf_.size() - in_pos_; }

  void consume(std::size_t n) {
    in_pos_ += n;
    if (in_pos_ == inbuf_.size()) {
      inbuf_.clear();
      in_pos_ = 0;
    } else if (in_pos_ > kReadChunk) {
      inbuf_.erase(0, in_pos_);
      in_pos_ = 0;
    }
  }

  // Waits until more bytes arrive; false when the connection can deliver no more.
  asio::awaitable<bool> waitMore() {
    const std::uint64_t seen = received_;
    need_more_ = true;
    pump();
    while (received_ == seen && !read_failed_ && !closed_) co_await waitEvent(data_event_);
    need_more_ = false;
    co_return received_ != seen;
  }

  // Keeps one read pending while someone needs bytes, while a route runs (up to the read-ahead
  // limit), and while a closing connection drains.
  void pump() {
    if (reading_ || read_failed_ || closed_) return;
    const bool want = need_more_ || phase_ == Phase::Closing ||
                      (phase_ == Phase::Serving && available() < cfg_.limits.read_ahead_bytes);
    if (!want) return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(scratch_),
                            asio::bind_executor(strand_, [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->onRead(ec, n);
                            }));
  }

  void onRead(error_code ec, std::size_t n) {
    reading_ = false;
    if (ec) {
      read_failed_ = true;
      read_ec_ = ec;
      // A caller who leaves while its request is served is what the disconnect signal reports. An
      // end of input is not leaving: a caller may half-close its side once the request is sent and
      // still read the answer; if it has really gone, writing the answer fails.
      if (phase_ == Phase::Serving && ec != asio::error::eof) disconnected_->Raise();
      data_event_.cancel();
      return;
    }
    if (phase_ == Phase::Idle) phase_ = Phase::Reading;  // the next request has begun
    inbuf_.append(scratch_.data(), n);
    received_ += n;
    data_event_.cancel();
    pump();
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
    if (ec) {
      broken_ = true;
      outq_.clear();
      abort();
      return;
    }
    for (std::size_t i = 0; i < count; ++i) pending_bytes_ -= outq_[i].size();
    outq_.erase(outq_.begin(), outq_.begin() + static_cast<std::ptrdiff_t>(count));
    if (!outq_.empty()) {
      startWrite();
    } else {
      drained_event_.cancel();
    }
  }

  asio::awaitable<void> waitDrained() {
    while ((writing_ || !outq_.empty()) && !broken_ && !closed_) co_await waitEvent(drained_event_);
  }

  // A timer used as an event: waits until cancelled by the notifier (on the same strand).
  static asio::awaitable<void> waitEvent(asio::steady_timer& t) {
    t.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void armRead(std::chrono::steady_clock::duration d) { arm(read_deadline_, read_gen_, d); }
  void armWrite(std::chrono::steady_clock::duration d) { arm(write_deadline_, write_gen_, d); }

  // A limit that cuts the connection when it passes; a zero duration means none.
  void arm(asio::steady_timer& t, std::uint64_t& gen, std::chrono::steady_clock::duration d) {
    const std::uint64_t mine = ++gen;
    t.cancel();
    if (d.count() <= 0) return;
    t.expires_after(d);
    t.async_wait(asio::bind_executor(strand_, [self = shared_from_this(), &gen, mine](error_code ec) {
      if (!ec && gen == mine) self->abort();
    }));
  }

  void disarm(asio::steady_timer& t, std::uint64_t& gen) {
    ++gen;
    t.cancel();
  }

  // Cuts the connection: pending operations end, the route (if any) sees the disconnect signal.
  void abort() {
    if (closed_) return;
    closed_ = true;
    broken_ = true;
    error_code ec;
    socket_.close(ec);
    read_deadline_.cancel();
    write_deadline_.cancel();
    data_event_.cancel();
    drained_event_.cancel();
    disconnected_->Raise();
  }

  GoneGuard gone_;
  ConnectionHost& host_;
  const ServeConfig& cfg_;
  Strand strand_;
  tcp::socket socket_;
  const std::string remote_;
  SignalPtr disconnected_ = std::make_shared<Signal>();
  Phase phase_ = Phase::Idle;
  bool closed_ = false;
  // Steady-clock ticks since the connection waits for a request (from its acceptance on), or
  // kInFlight, kLingering, kMadeRoom; read by the server, which closes the longest idle for room.
  std::atomic<std::int64_t> idle_since_{Ticks(std::chrono::steady_clock::now())};

  std::array<char, kReadChunk> scratch_{};
  std::string inbuf_;
  std::size_t in_pos_ = 0;
  std::uint64_t received_ = 0;
  bool reading_ = false;
  bool need_more_ = false;
  bool read_failed_ = false;
  error_code read_ec_;
  asio::steady_timer data_event_;

  std::deque<std::string> outq_;
  std::size_t pending_bytes_ = 0;
  bool writing_ = false;
  bool broken_ = false;
  asio::steady_timer drained_event_;

  asio::steady_timer read_deadline_;
  asio::steady_timer write_deadline_;
  std::uint64_t read_gen_ = 0;
  std::uint64_t write_gen_ = 0;
};

std::shared_ptr<ConnectionHandle> StartConnection(ConnectionHost& host, tcp::socket socket, Strand strand,
                                                  std::function<void()> gone) {
  auto conn = std::make_shared<Connection>(host, std::move(socket), strand, std::move(gone));
  asio::co_spawn(strand, Connection::Run(conn), asio::detached);
  return conn;
}

}  // namespace pellorand::server::detail
