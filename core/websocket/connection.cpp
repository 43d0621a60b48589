// The one place where Boost.Beast is used: the dial and the frame I/O of a connection.
#include "core/websocket/connection.hpp"

#include <cctype>
#include <deque>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "core/websocket/trust.hpp"
#include "core/utils/text.hpp"

namespace pellorand::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

std::string_view SideName(Side side) { return side == Side::Server ? "server" : "client"; }

Error WSConnection::Close() {
  if (closed_.exchange(true)) return {};
  closed_signal_.Raise();
  asio::post(strand_, [self = shared_from_this()] { self->closeNetwork(); });
  return {};
}

namespace {

Error closedError() { return Error(std::string(kUseOfClosedConnection)); }

// The system's errors are short lower-case texts; the libraries' messages start with a capital.
std::string codeText(const error_code& ec) { return LowerFirst(ec.message()); }

struct Target {
  bool tls = false;
  std::string host;         // for resolving, SNI and certificate checks (no brackets)
  std::string port;
  std::string host_header;  // as written in the address, with the port when one is given
  std::string resource;     // path and query
};

Result<Target> parseAddress(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf("parse address {}: {}", url, codeText(u.error()));
  Target t;
  if (u->scheme_id() == boost::urls::scheme::wss) {
    t.tls = true;
  } else if (u->scheme_id() != boost::urls::scheme::ws) {
    return Errorf("parse address {}: scheme must be ws or wss", url);
  }
  t.host = u->host_address();
  if (t.host.empty()) return Errorf("parse address {}: no host", url);
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.host_header = u->encoded_host_and_port();
  t.resource = u->encoded_path();
  if (t.resource.empty()) t.resource = "/";
  if (u->has_query()) {
    t.resource += '?';
    t.resource += u->encoded_query();
  }
  return t;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header line must not smuggle further lines into the handshake request.
Error checkHeader(const Header& header) {
  for (const auto& [name, value] : header) {
    if (!isToken(name)) return Errorf("invalid handshake header name {}", name);
    for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') return Errorf("invalid value of handshake header {}", name);
    }
  }
  return {};
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string endpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                      : fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Tells a WriteMessage caller that its frame went out (or failed): the caller sleeps on a timer
// that never expires, and the writer wakes it by cancelling the timer.
struct WriteDone {
  explicit WriteDone(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool finished = false;
  Error err;
};

struct Outgoing {
  Opcode opcode;
  std::string payload;
  std::shared_ptr<WriteDone> done;  // null for fire-and-forget sends
};

Error checkOutgoing(Opcode opcode, const std::string& payload) {
  switch (opcode) {
    case Opcode::Text:
    case Opcode::Binary:
      return {};
    case Opcode::Ping:
    case Opcode::Pong:
      if (payload.size() > 125) return Error("control frame payload longer than 125 bytes");
      return {};
    default:
      return Errorf("cannot send a frame of opcode {}", static_cast<int>(opcode));
  }
}

template <bool kTls>
class BeastConnection final : public WSConnection {
  using Next = std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;
  using Stream = bws::stream<Next>;

 public:
  BeastConnection(asio::any_io_executor strand, std::shared_ptr<ssl::context> tls,
                  std::shared_ptr<logging::Logger> logger)
      : WSConnection(strand, Side::Client),
        tls_(std::move(tls)),
        logger_(std::move(logger)),
        resolver_(strand),
        ws_(makeStream(strand, tls_.get())) {}

  // On the strand.
  asio::awaitable<Error> dial(const std::string& url, const Target& t, const DialSettings& settings) {
    Error err = co_await handshake(t, settings);
    dialing_ = false;
    if (abort_reason_) co_return Errorf("dial {}: {}", url, *abort_reason_);
    co_return err;
  }

  // On the strand: ends a dial in progress.
  void abortDial(std::string reason) {
    if (!dialing_ || abort_reason_) return;
    abort_reason_ = std::move(reason);
    resolver_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  asio::awaitable<Result<Message>> ReadMessage() override {
    if (IsClosed()) co_return closedError();
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (close_received_) {
      close_received_ = false;
      co_return Message{Opcode::Close, std::move(close_payload_)};
    }
    if (ec) co_return IsClosed() ? closedError() : Error(codeText(ec));
    co_return Message{ws_.got_text() ? Opcode::Text : Opcode::Binary, beast::buffers_to_string(buffer.data())};
  }

  void SetControlObserver(ControlObserver observer) override { observer_ = std::move(observer); }

  Error Send(Opcode opcode, std::string payload) override {
    if (auto err = checkOutgoing(opcode, payload)) return err;
    if (IsClosed()) return closedError();
    asio::post(Executor(), [self = self(), opcode, payload = std::move(payload)]() mutable {
      self->enqueue(Outgoing{opcode, std::move(payload), nullptr});
    });
    return {};
  }

  asio::awaitable<Error> WriteMessage(Opcode opcode, std::string payload) override {
    if (auto err = checkOutgoing(opcode, payload)) co_return err;
    auto keep = self();
    co_return co_await asio::co_spawn(Executor(), writeAndWait(std::move(keep), opcode, std::move(payload)),
                                      asio::use_awaitable);
  }

 protected:
  void closeNetwork() override { beast::get_lowest_layer(ws_).close(); }

 private:
  static Stream makeStream(const asio::any_io_executor& strand, ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(strand, *tls);
    } else {
      return Stream(strand);
    }
  }

  std::shared_ptr<BeastConnection> self() {
    return std::static_pointer_cast<BeastConnection>(shared_from_this());
  }

  asio::awaitable<Error> handshake(const Target& t, const DialSettings& settings) {
    error_code ec;
    auto endpoints = co_await resolver_.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Errorf("dial {}:{}: {}", t.host, t.port, codeText(ec));
    auto& tcp_stream = beast::get_lowest_layer(ws_);
    auto endpoint = co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Errorf("dial {}:{}: {}", t.host, t.port, codeText(ec));
    // Trying the next address opens a new socket, which an abort in between would not have closed.
    if (abort_reason_) co_return Error(*abort_reason_);
    setRemoteAddr(endpointText(endpoint));
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);

    if constexpr (kTls) {
      auto& tls_stream = ws_.next_layer();
      // SNI carries names only; an address literal is checked against the certificate's IP entries.
      if (!isIpAddress(t.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str())) {
        co_return Errorf("tls handshake: cannot set server name {}", t.host);
      }
      tls_stream.set_verify_mode(ssl::verify_peer);
      tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
      co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Errorf("tls handshake: {}", codeText(ec));
    }

    ws_.set_option(bws::stream_base::decorator([header = settings.header](bws::request_type& req) {
      for (const auto& [name, value] : header) req.insert(name, value);
    }));
    ws_.read_message_max(settings.max_message_size);
    // A frame's mask only keeps a browser's script from steering what a proxy caches; a native
    // client needs no secure generator for it, and the secure one asks the kernel for every frame.
    ws_.secure_prng(false);
    ws_.auto_fragment(false);
    co_await ws_.async_handshake(t.host_header, t.resource, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Errorf("websocket handshake: {}", codeText(ec));

    // From here on the only Beast time limit is on a closing handshake; reads wait as long as
    // the connection lives.
    bws::stream_base::timeout limits{};
    limits.handshake_timeout = settings.close_timeout;
    limits.idle_timeout = bws::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) { onControl(kind, payload); });
    close_timeout_ = settings.close_timeout;
    watchClosing();
    co_return Error{};
  }

  // Beast arms its closing-handshake timer only when an operation starts, not when a read that
  // waits without limit turns into a closing handshake (after a protocol error or the peer's close
  // frame). A peer that then neither answers nor hangs up would hold the connection, and every
  // request sent on it, for ever: this watch drops the socket once the closing has taken
  // close_timeout.
  void watchClosing() {
    closing_watch_.expires_after(close_timeout_ / kClosingChecks);
    std::weak_ptr<BeastConnection> weak = self();
    closing_watch_.async_wait([weak](const error_code& ec) {
      auto conn = weak.lock();
      if (ec || !conn || conn->IsClosed()) return;
      if (conn->ws_.is_open()) {
        conn->closing_since_.reset();
      } else if (!conn->closing_since_) {
        conn->closing_since_ = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - *conn->closing_since_ >= conn->close_timeout_) {
        conn->closeNetwork();
        return;
      }
      conn->watchClosing();
    });
  }

  // Inside a read, on the strand, in the order the frames arrive.
  void onControl(bws::frame_type kind, beast::string_view payload) {
    switch (kind) {
      case bws::frame_type::ping:
        if (observer_) observer_(Opcode::Ping, std::string_view(payload.data(), payload.size()));
        break;
      case bws::frame_type::pong:
        if (observer_) observer_(Opcode::Pong, std::string_view(payload.data(), payload.size()));
        break;
      case bws::frame_type::close: {
        close_received_ = true;
        close_payload_.clear();
        const auto& reason = ws_.reason();
        if (reason.code != bws::close_code::none) {
          close_payload_.push_back(static_cast<char>((reason.code >> 8) & 0xff));
          close_payload_.push_back(static_cast<char>(reason.code & 0xff));
          close_payload_.append(reason.reason.data(), reason.reason.size());
        }
        break;
      }
    }
  }

  asio::awaitable<Error> writeAndWait(std::shared_ptr<BeastConnection> keep, Opcode opcode, std::string payload) {
    if (IsClosed()) co_return closedError();
    auto done = std::make_shared<WriteDone>(Executor());
    enqueue(Outgoing{opcode, std::move(payload), done});
    if (!done->finished) {
      error_code ec;
      co_await done->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return done->err;
  }

  // On the strand: one writer drains the queue, so frames never interleave.
  void enqueue(Outgoing item) {
    queue_.push_back(std::move(item));
    if (writing_) return;
    writing_ = true;
    auto keep = self();
    asio::co_spawn(Executor(), writeLoop(std::move(keep)), asio::detached);
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<BeastConnection> keep) {
    while (!queue_.empty()) {
      Outgoing item = std::move(queue_.front());
      queue_.pop_front();
      Error err = closedError();
      if (!IsClosed()) err = co_await writeFrame(item.opcode, item.payload);
      if (err && !IsClosed()) {
        // A stream that failed a write is unusable; dropping it lets the owner redial.
        logger_->Error("write message failed",
                       {{"side", SideName(GetSide())}, {"remote", RemoteAddr()}, {"error", err}});
        (void)Close();
      }
      if (item.done) {
        item.done->finished = true;
        item.done->err = err;
        item.done->timer.cancel();
      }
    }
    writing_ = false;
  }

  asio::awaitable<Error> writeFrame(Opcode opcode, const std::string& payload) {
    error_code ec;
    switch (opcode) {
      case Opcode::Text:
      case Opcode::Binary:
        ws_.text(opcode == Opcode::Text);
        co_await ws_.async_write(asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
        break;
      case Opcode::Ping:
        co_await ws_.async_ping(bws::ping_data(payload.data(), payload.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
      case Opcode::Pong:
        co_await ws_.async_pong(bws::ping_data(payload.data(), payload.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
        break;
      default:
        co_return Errorf("cannot send a frame of opcode {}", static_cast<int>(opcode));
    }
    if (ec) co_return Error(codeText(ec));
    co_return Error{};
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::shared_ptr<logging::Logger> logger_;
  tcp::resolver resolver_;
  Stream ws_;

  // Everything below belongs to the strand.
  // How finely the closing watch measures close_timeout.
  static constexpr int kClosingChecks = 5;
  asio::steady_timer closing_watch_{ws_.get_executor()};
  std::chrono::nanoseconds close_timeout_{};
  std::optional<std::chrono::steady_clock::time_point> closing_since_;
  bool dialing_ = true;
  std::optional<std::string> abort_reason_;
  ControlObserver observer_;
  bool close_received_ = false;
  std::string close_payload_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
};

Result<std::shared_ptr<ssl::context>> makeTlsContext(const TLSConfig& cfg) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  if (cfg.CAFile.empty()) {
    if (auto err = UseSystemTrust(ctx->native_handle())) return err;
  } else {
    ctx->load_verify_file(cfg.CAFile, ec);
  }
  if (ec) return Errorf("tls config: {}", codeText(ec));
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// A dial's outcome in a form that can cross co_spawn (which needs a default-constructible result).
struct DialOutcome {
  std::shared_ptr<WSConnection> conn;
  Error err;
};

template <bool kTls>
asio::awaitable<DialOutcome> dialOn(asio::any_io_executor strand,
                                                              std::shared_ptr<BeastConnection<kTls>> conn,
                                                              std::string url, Target target, DialSettings settings,
                                                              std::vector<SignalPtr> abort) {
  std::weak_ptr<BeastConnection<kTls>> weak = conn;
  asio::steady_timer deadline(strand, settings.dial_timeout);
  deadline.async_wait([weak, limit = settings.dial_timeout](const error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->abortDial(fmt::format("timed out after {:g}s", std::chrono::duration<double>(limit).count()));
  });
  std::vector<std::pair<SignalPtr, std::uint64_t>> registrations;
  for (auto& signal : abort) {
    if (!signal) continue;
    // The raising thread may be any thread: the abort itself runs on the connection's strand.
    registrations.emplace_back(signal, signal->OnRaise([weak, strand] {
      asio::post(strand, [weak] {
        if (auto c = weak.lock()) c->abortDial("canceled");
      });
    }));
  }
  Error err = co_await conn->dial(url, target, settings);
  deadline.cancel();
  for (auto& [signal, id] : registrations) signal->Remove(id);
  if (err) co_return DialOutcome{nullptr, std::move(err)};
  co_return DialOutcome{std::move(conn), Error{}};
}

Result<std::shared_ptr<WSConnection>> toResult(DialOutcome outcome) {
  if (outcome.err) return outcome.err;
  return std::move(outcome.conn);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WSConnection>>> Dial(asio::any_io_executor ex, std::string url,
                                                            DialSettings settings,
                                                            std::shared_ptr<logging::Logger> logger,
                                                            std::vector<SignalPtr> abort) {
  auto target = parseAddress(url);
  if (!target) co_return target.error();
  if (auto err = checkHeader(settings.header)) co_return err;
  asio::any_io_executor strand = asio::make_strand(ex);
  DialOutcome outcome;
  if (target->tls) {
    auto tls = makeTlsContext(settings.tls);
    if (!tls) co_return tls.error();
    auto conn = std::make_shared<BeastConnection<true>>(strand, std::move(*tls), std::move(logger));
    outcome = co_await asio::co_spawn(strand,
                                      dialOn<true>(strand, std::move(conn), std::move(url), std::move(*target),
                                                   std::move(settings), std::move(abort)),
                                      asio::use_awaitable);
  } else {
    auto conn = std::make_shared<BeastConnection<false>>(strand, nullptr, std::move(logger));
    outcome = co_await asio::co_spawn(strand,
                                      dialOn<false>(strand, std::move(conn), std::move(url), std::move(*target),
                                                    std::move(settings), std::move(abort)),
                                      asio::use_awaitable);
  }
  co_return toResult(std::move(outcome));
}

}  // namespace pellorand::websocket
