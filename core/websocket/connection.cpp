// The one place where Boost.Beast's WebSocket is used: the dial and the frame I/O of a connection.
#include "core/websocket/connection.hpp"

#include <deque>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/utils/address.hpp"
#include "core/utils/net.hpp"
#include "core/utils/text.hpp"
#include "core/websocket/trust.hpp"

namespace pellorand::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

Error closedError() { return Error(Errc::use_of_closed_connection); }

// The system's errors are short lower-case texts; the libraries' messages start with a capital.
std::string codeText(const error_code& ec) { return LowerFirst(ec.message()); }

Result<Address> parseAddress(std::string_view url) {
  auto a = ParseAddress(url, "ws", "wss");
  if (!a) return Errorf("parse address {}: {}", url, a.error().Text());
  return a;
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes of a message masked and written at a time. Large enough for a long conversation's request
// in one write; allocated once per connection, and touched only as far as messages reach.
constexpr std::size_t kMaskBufferBytes = std::size_t{256} << 10;

// The layer under a gateway's WebSocket, which tells when Beast begins to tear the connection down.
// After the peer's close frame or a protocol error, the read that met it answers with a close frame
// and then waits for the peer to hang up: the connection is closing, and a peer that never hangs up
// would hold the read, and every request sent on the connection, for ever.
template <class Base>
struct Watched : Base {
  using Base::Base;
  std::function<void()> on_teardown;
};

// Found by Beast's read through the stream's type; Beast's own teardown then does the work.
template <class Base, class Handler>
void async_teardown(beast::role_type role, Watched<Base>& stream, Handler&& handler) {
  if (stream.on_teardown) stream.on_teardown();
  using bws::async_teardown;
  async_teardown(role, static_cast<Base&>(stream), std::forward<Handler>(handler));
}

struct Outgoing {
  bool ping = false;
  std::string payload;
};

template <bool kTls>
class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection<kTls>> {
  using Next = Watched<std::conditional_t<kTls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>>;
  using Stream = bws::stream<Next>;

 public:
  BeastConnection(asio::any_io_executor strand, std::string url, Address target, DialSettings settings,
                  std::shared_ptr<ssl::context> tls, std::shared_ptr<logging::Logger> logger)
      : strand_(strand),
        url_(std::move(url)),
        target_(std::move(target)),
        settings_(std::move(settings)),
        tls_(std::move(tls)),
        logger_(std::move(logger)),
        resolver_(strand),
        ws_(makeStream(strand, tls_.get())),
        deadline_(strand),
        ping_timer_(strand),
        closing_(strand) {}

  asio::awaitable<Error> Open() override {
    if (closed_) co_return Errorf("dial {}: canceled", url_);
    opening_ = true;
    std::weak_ptr<BeastConnection> weak = this->shared_from_this();
    deadline_.expires_after(settings_.dial_timeout);
    deadline_.async_wait([weak, limit = settings_.dial_timeout](const error_code& ec) {
      if (ec) return;
      if (auto c = weak.lock()) {
        c->abortDial(fmt::format("timed out after {:g}s", std::chrono::duration<double>(limit).count()));
      }
    });
    Error err = co_await handshake();
    deadline_.cancel();
    opening_ = false;
    if (abort_reason_) co_return Errorf("dial {}: {}", url_, *abort_reason_);
    if (err) co_return err;
    if (settings_.ping_interval.count() > 0) {
      asio::co_spawn(strand_, pingLoop(this->shared_from_this()), asio::detached);
    }
    co_return Error{};
  }

  asio::awaitable<Result<std::string>> Read() override {
    if (closed_) co_return closedError();
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    if (close_received_) {
      close_received_ = false;
      logger_->Info("connection closed", {{"side", "client"}, {"remote", remote_}, {"code", close_code_},
                                          {"reason", close_reason_}});
      co_return Error(Errc::connection_closed);
    }
    if (ec) co_return closed_ ? closedError() : Error(codeText(ec));
    const auto data = buffer_.cdata();
    co_return std::string(static_cast<const char*>(data.data()), data.size());
  }

  Error Send(std::string payload) override {
    if (closed_) return closedError();
    enqueue(Outgoing{false, std::move(payload)});
    return {};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (opening_) abortDial("canceled");
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    deadline_.cancel();
    ping_timer_.cancel();
    closing_.cancel();
    queue_.clear();
  }

  const std::string& RemoteAddr() const override { return remote_; }

 private:
  static Stream makeStream(const asio::any_io_executor& strand, ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(strand, *tls);
    } else {
      return Stream(strand);
    }
  }

  void abortDial(std::string reason) {
    if (!opening_ || abort_reason_) return;
    abort_reason_ = std::move(reason);
    resolver_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  asio::awaitable<Error> handshake() {
    const Address& t = target_;
    auto [rec, endpoints] = co_await resolver_.async_resolve(t.host, t.port, kTuple);
    if (rec) co_return Errorf("dial {}:{}: {}", t.host, t.port, codeText(rec));
    if (abort_reason_) co_return Error(*abort_reason_);
    auto& tcp_stream = beast::get_lowest_layer(ws_);
    auto [cec, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
    if (cec) co_return Errorf("dial {}:{}: {}", t.host, t.port, codeText(cec));
    // Trying the next address opens a new socket, which an abort in between would not have closed.
    if (abort_reason_) co_return Error(*abort_reason_);
    remote_ = HostPortText(endpoint.address().to_string(), endpoint.port());
    error_code ec;
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);

    if constexpr (kTls) {
      auto& tls_stream = ws_.next_layer();
      // SNI carries names only; an address literal is checked against the certificate's IP entries.
      if (!IsIPAddress(t.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str())) {
        co_return Errorf("tls handshake: cannot set server name {}", t.host);
      }
      tls_stream.set_verify_mode(ssl::verify_peer);
      tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
      auto [tec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
      if (tec) co_return Errorf("tls handshake: {}", codeText(tec));
    }

    ws_.set_option(bws::stream_base::decorator([header = settings_.header](bws::request_type& req) {
      for (const auto& [name, value] : header) req.insert(name, value);
    }));
    ws_.read_message_max(settings_.max_message_size);
    // A frame's mask only keeps a browser's script from steering what a proxy caches; a native
    // client needs no secure generator for it, and the secure one asks the kernel for every frame.
    ws_.secure_prng(false);
    ws_.auto_fragment(false);
    // A client masks what it sends, and Beast masks a message through this buffer, one write of
    // the socket per buffer's worth: at the 4 KiB default a large request took fifty of them.
    ws_.write_buffer_bytes(kMaskBufferBytes);
    ws_.binary(true);
    auto [hec] = co_await ws_.async_handshake(t.host_header, t.resource, kTuple);
    if (hec) co_return Errorf("websocket handshake: {}", codeText(hec));

    // From here on the only Beast time limit is on a closing handshake; reads wait as long as
    // the connection lives.
    bws::stream_base::timeout limits{};
    limits.handshake_timeout = settings_.close_timeout;
    limits.idle_timeout = bws::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind != bws::frame_type::close) return;
      close_received_ = true;
      close_code_ = ws_.reason().code == bws::close_code::none ? 1000 : static_cast<int>(ws_.reason().code);
      close_reason_ = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
    });
    ws_.next_layer().on_teardown = [this] { closingBegan(); };
    co_return Error{};
  }

  // Beast arms its closing-handshake timer only when an operation starts, not when a read that
  // waits without limit turns into a closing handshake: the peer gets close_timeout from here to
  // hang up, and then the socket is dropped, which ends the read.
  void closingBegan() {
    closing_.expires_after(settings_.close_timeout);
    std::weak_ptr<BeastConnection> weak = this->shared_from_this();
    closing_.async_wait([weak](const error_code& ec) {
      auto conn = weak.lock();
      if (!ec && conn) conn->Close();
    });
  }

  // Like a ticker: a late tick is not made up for with a burst.
  asio::awaitable<void> pingLoop(std::shared_ptr<BeastConnection> self) {
    for (std::uint64_t counter = 1; !closed_; ++counter) {
      ping_timer_.expires_after(settings_.ping_interval);
      auto [ec] = co_await ping_timer_.async_wait(kTuple);
      if (ec || closed_) co_return;
      enqueue(Outgoing{true, PingPayload(counter)});
    }
  }

  // One writer drains the queue, so frames never interleave.
  void enqueue(Outgoing item) {
    queue_.push_back(std::move(item));
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(strand_, writeLoop(this->shared_from_this()), asio::detached);
  }

  asio::awaitable<void> writeLoop(std::shared_ptr<BeastConnection> self) {
    while (!queue_.empty() && !closed_) {
      Outgoing item = std::move(queue_.front());
      queue_.pop_front();
      error_code ec;
      if (item.ping) {
        std::tie(ec) = co_await ws_.async_ping(bws::ping_data(item.payload.data(), item.payload.size()), kTuple);
      } else {
        std::tie(ec, std::ignore) = co_await ws_.async_write(asio::buffer(item.payload), kTuple);
      }
      if (ec && !closed_) {
        // A stream that failed a write is unusable; dropping it lets the owner redial.
        logger_->Error(item.ping ? "send ping failed" : "write message failed",
                       {{"side", "client"}, {"remote", remote_}, {"error", codeText(ec)}});
        Close();
      }
    }
    writing_ = false;
  }

  asio::any_io_executor strand_;
  const std::string url_;
  const Address target_;
  const DialSettings settings_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::shared_ptr<logging::Logger> logger_;
  tcp::resolver resolver_;
  Stream ws_;
  asio::steady_timer deadline_;
  asio::steady_timer ping_timer_;
  asio::steady_timer closing_;

  std::string remote_;
  beast::flat_buffer buffer_;
  bool opening_ = false;
  bool closed_ = false;
  std::optional<std::string> abort_reason_;
  bool close_received_ = false;
  int close_code_ = 1000;
  std::string close_reason_;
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

}  // namespace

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

Result<std::shared_ptr<Connection>> NewConnection(asio::any_io_executor strand, std::string_view url,
                                                  DialSettings settings, std::shared_ptr<logging::Logger> logger) {
  auto target = parseAddress(url);
  if (!target) return target.error();
  if (auto err = checkHeader(settings.header)) return err;
  if (target->secure) {
    auto tls = makeTlsContext(settings.tls);
    if (!tls) return tls.error();
    return std::shared_ptr<Connection>(std::make_shared<BeastConnection<true>>(
        strand, std::string(url), std::move(*target), std::move(settings), std::move(*tls), std::move(logger)));
  }
  return std::shared_ptr<Connection>(std::make_shared<BeastConnection<false>>(
      strand, std::string(url), std::move(*target), std::move(settings), nullptr, std::move(logger)));
}

}  // namespace pellorand::websocket
