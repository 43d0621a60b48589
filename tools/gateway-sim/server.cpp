/*
 * Delivers BuildAnswer's replies through two loopback listeners, one for WebSocket envelopes and
 * one for HTTP chat completions. Serve loads TLS, binds both ports and runs one io_context on
 * several threads; each accepted socket has its own strand, so the work of one connection never
 * runs in parallel with itself. On WebSocket, the read loop starts a delivery task per answered
 * request, the tasks queue frames at their own pace, and a single writer sends them. On HTTP, one
 * coroutine per connection reads a request, answers it and only then reads the next. Connections
 * refer to the Shared object in Serve's frame, so it has to outlive them all.
 */
#include "tools/gateway-sim/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "backend/gateway/message.hpp"
#include "core/utils/json.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::gatewaysim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using gateway::GenericMessage;

namespace {

// A client that never finishes its TLS or WebSocket handshake would otherwise hold a socket forever.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Requests carry a caller's whole chat body, which may hold a long conversation.
constexpr std::size_t kMaxRequestBytes = 64u << 20;
// An idle keep-alive HTTP client is let go after this long.
constexpr auto kHttpIdleTimeout = std::chrono::seconds(60);
// A failed accept (out of descriptors) is retried after a pause instead of in a busy loop.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Makes an operation return its error code as the first tuple element instead of throwing, so each
// call site has to look at it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class Log {
 public:
  explicit Log(bool quiet) : quiet_(quiet) {}

  template <typename... Args>
  void Line(fmt::format_string<Args...> f, Args&&... args) {
    // Checked before formatting, so a quiet server does not pay for building the line.
    if (quiet_) return;
    auto line = fmt::format(f, std::forward<Args>(args)...);
    line += '\n';
    // One write per line, so lines from several threads never interleave.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }

 private:
  bool quiet_;
  std::mutex mu_;
};

// What all connections have in common. The options are held by reference and must outlive it; tls
// stays empty unless a certificate is loaded; the counter is atomic because connections on
// different strands raise it at the same time.
struct Shared {
  explicit Shared(const ServerOptions& o) : opts(o), log(o.quiet) {}
  const ServerOptions& opts;
  Log log;
  std::optional<ssl::context> tls;
  std::atomic<std::uint64_t> http_requests{0};
};

// Makes the completion handler for a spawned coroutine: a standard exception is logged here
// instead of escaping from io_context::run and ending the program. The handler keeps a reference
// to log and a view of what, so both must last as long as the coroutine.
auto Report(Log& log, std::string_view what) {
  return [&log, what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log.Line("gateway-sim: {} failed: {}", what, x.what());
    }
  };
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  // A zero pause returns at once, without a timer.
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

void LogRequest(Log& log, std::string_view transport, const GenericMessage& req, const Answer& a) {
  log.Line("gateway-sim: {} {} session_id={} request_id={} replies={} fault={}", transport, req.Command,
           req.SessionId, req.RequestId, a.replies.size(), FaultName(a.fault));
}

// A plain connection has nothing to negotiate. Reporting success lets Handshake use the same code
// for both stream types.
asio::awaitable<error_code> TlsHandshake(beast::tcp_stream&) { co_return error_code{}; }

asio::awaitable<error_code> TlsHandshake(ssl::stream<beast::tcp_stream>& stream) {
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  co_return ec;
}

// Goes by the shape of the answer. A dropped whole answer has no replies either, but its
// close_after sets it apart.
bool Stalls(const Answer& a) { return a.replies.empty() && !a.not_json && !a.close_after; }

// One WebSocket connection. Everything of it runs on the strand of its socket: the read loop,
// one task per request in flight, and the writer that drains the outbound queue, so a slow
// client only ever delays itself.
template <typename NextLayer>
class WsConnection : public std::enable_shared_from_this<WsConnection<NextLayer>> {
 public:
  using Ptr = std::shared_ptr<WsConnection>;

  template <typename... Args>
  explicit WsConnection(Shared& shared, Args&&... args)
      : shared_(shared), ws_(std::forward<Args>(args)...), wake_(ws_.get_executor()) {}

  // The shared pointer is a parameter, so the coroutine's frame keeps the connection alive; the
  // writer and each delivery hold their own. The writer starts only after the handshake, when the
  // stream can take messages.
  static asio::awaitable<void> Run(Ptr self) {
    const bool accepted = co_await self->Handshake();
    if (!accepted) co_return;
    asio::co_spawn(self->ws_.get_executor(), WriteLoop(self), Report(self->shared_.log, "ws writer"));
    co_await self->ReadLoop(self);
  }

 private:
  struct Frame {
    std::string data;
    bool text = false;
    bool drop = false;  // close the connection instead of writing
  };

  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

  asio::awaitable<bool> Handshake() {
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    // One deadline covers both the TLS handshake and the reading of the upgrade request.
    tcp_layer.expires_after(kHandshakeTimeout);
    const auto tls_ec = co_await TlsHandshake(ws_.next_layer());
    if (tls_ec) {
      shared_.log.Line("gateway-sim: ws tls handshake failed: {}", tls_ec.message());
      co_return false;
    }
    beast::flat_buffer buf;
    http::request<http::empty_body> req;
    // The request is read here and not by async_accept, so that an ordinary HTTP request can be
    // given a readable 400 and the client's header can be logged.
    auto [read_ec, n] = co_await http::async_read(ws_.next_layer(), buf, req, kTuple);
    if (read_ec) co_return false;
    if (!websocket::is_upgrade(req)) {
      http::response<http::string_body> res{http::status::bad_request, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "expected a WebSocket upgrade\n";
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, kTuple);
      co_return false;
    }
    // The WebSocket stream has its own timer. Left armed, this deadline would cut off a working
    // connection after thirty seconds.
    tcp_layer.expires_never();
    // The handshake stays limited, while an open connection may idle without limit and is not
    // pinged.
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "gateway-sim"); }));
    // A larger message makes the read fail, which ends the connection.
    ws_.read_message_max(kMaxRequestBytes);
    // Every reply is one whole envelope in one frame.
    ws_.auto_fragment(false);
    auto [accept_ec] = co_await ws_.async_accept(req, kTuple);
    if (accept_ec) co_return false;
    shared_.log.Line("gateway-sim: ws connected{} client_id={}", kTls ? " (tls)" : "",
                     std::string_view(req["X-Client-Id"]));
    co_return true;
  }

  asio::awaitable<void> ReadLoop(Ptr self) {
    beast::flat_buffer buf;
    for (;;) {
      // Reading goes on while earlier requests are still being answered, so a client may have
      // several in flight.
      auto [ec, n] = co_await ws_.async_read(buf, kTuple);
      if (ec) break;
      const auto data = buf.cdata();
      OnFrame(self, std::string_view(static_cast<const char*>(data.data()), data.size()));
      // OnFrame has returned by now, so its view into the buffer is no longer in use.
      buf.consume(buf.size());
    }
    // Also stops the writer, and deliveries still asleep find the connection closed when they
    // wake.
    Drop();
  }

  void OnFrame(const Ptr& self, std::string_view text) {
    auto req = gateway::Decode(text);
    if (!req) {
      // A frame that does not decode is only logged; the connection stays open and the sender gets
      // no reply.
      shared_.log.Line("gateway-sim: ws frame is not an envelope: {}", req.error().Text());
      return;
    }
    auto answer = BuildAnswer(*req, shared_.opts.answers, NowUnix());
    LogRequest(shared_.log, "ws", *req, answer);
    // Only this request goes unanswered; later ones on the same connection are served as usual.
    if (Stalls(answer)) return;
    // A separate task keeps the pauses from blocking the read loop. Replies to different requests
    // may therefore mix on the wire, and the request id tells them apart.
    asio::co_spawn(ws_.get_executor(), Deliver(self, std::move(answer)), Report(shared_.log, "ws answer"));
  }

  static asio::awaitable<void> Deliver(Ptr self, Answer a) {
    co_await Sleep(self->shared_.opts.latency);
    // Sent as a text frame, whereas the envelopes below go out as binary.
    if (a.not_json) self->Enqueue({std::move(*a.not_json), true, false});
    for (std::size_t i = 0; i < a.replies.size(); ++i) {
      if (i > 0 && a.streamed) co_await Sleep(self->shared_.opts.chunk_interval);
      // The connection may have closed during either pause.
      if (self->closed_) co_return;
      auto text = gateway::Encode(a.replies[i]);
      if (!text) {
        self->shared_.log.Line("gateway-sim: cannot encode reply: {}", text.error().Text());
        // Only the reply that failed is skipped; the rest of the answer still goes out.
        continue;
      }
      self->Enqueue({std::move(text).value(), false, false});
    }
    // The close travels through the queue like a frame, so the replies queued before it are
    // written first.
    if (a.close_after) self->Enqueue({{}, false, true});
  }

  void Enqueue(Frame f) {
    if (closed_) return;
    queue_.push_back(std::move(f));
    // Cancelling the timer wakes a sleeping writer and does nothing while it is busy writing. No
    // wake-up is lost, because the writer tests the queue and starts its wait without giving up
    // the strand in between.
    wake_.cancel();
  }

  // The only place that writes messages, because a WebSocket stream allows one write at a time.
  static asio::awaitable<void> WriteLoop(Ptr self) {
    auto& ws = self->ws_;
    while (!self->closed_) {
      if (self->queue_.empty()) {
        // The timer is set never to expire; it ends only by being cancelled. That error is ignored
        // and the loop tests closed_ and the queue again.
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake_.async_wait(kTuple);
        continue;
      }
      // Moved out before the write starts: Drop may clear the queue while the write is pending,
      // and the bytes have to stay alive until it ends.
      Frame f = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (f.drop) break;
      ws.text(f.text);
      auto [ec, n] = co_await ws.async_write(asio::buffer(f.data), kTuple);
      if (ec) break;
    }
    self->Drop();
  }

  // Ends the connection at the TCP level: no close frame, as a gateway that goes away would.
  void Drop() {
    // The read loop and the writer both end here, so the second call has to do nothing.
    if (closed_) return;
    // Set before the timer is cancelled, so the woken writer leaves its loop instead of waiting
    // again.
    closed_ = true;
    queue_.clear();
    // Pending reads and writes on the socket finish with an error, which lets their coroutines
    // end.
    beast::get_lowest_layer(ws_).close();
    wake_.cancel();
  }

  Shared& shared_;
  websocket::stream<NextLayer> ws_;
  asio::steady_timer wake_;  // the writer sleeps on it while the queue is empty
  std::deque<Frame> queue_;
  bool closed_ = false;
};

// The next connection, set up for small writes; none once the acceptor is closed.
asio::awaitable<std::optional<tcp::socket>> NextConnection(tcp::acceptor& acc) {
  for (;;) {
    // Each connection gets a strand of its own, so its handlers need no lock even with several
    // threads.
    tcp::socket sock(asio::make_strand(acc.get_executor()));
    auto [ec] = co_await acc.async_accept(sock, kTuple);
    if (ec == asio::error::operation_aborted) co_return std::nullopt;
    if (ec) {
      co_await Sleep(kAcceptRetryDelay);
      continue;
    }
    // Replies are many small writes: Nagle's algorithm would hold each behind the peer's delayed
    // acknowledgement, a latency no real gateway adds.
    sock.set_option(tcp::no_delay(true), ec);
    co_return std::move(sock);
  }
}

asio::awaitable<void> AcceptWs(Shared& sh, tcp::acceptor& acc) {
  for (;;) {
    std::optional<tcp::socket> next = co_await NextConnection(acc);
    if (!next) co_return;
    tcp::socket sock = std::move(*next);
    boost::system::error_code ec;
    // The TCP connection has already been accepted, so the client sees it open and then close
    // before any handshake.
    if (sh.opts.refuse) {
      sh.log.Line("gateway-sim: ws connection refused");
      sock.close(ec);
      continue;
    }
    // Taken before the socket is moved away. Starting the connection on this strand is what keeps
    // all of its work on it.
    const auto ex = sock.get_executor();
    if (sh.tls) {
      using Conn = WsConnection<ssl::stream<beast::tcp_stream>>;
      auto conn = std::make_shared<Conn>(sh, std::move(sock), *sh.tls);
      asio::co_spawn(ex, Conn::Run(conn), Report(sh.log, "ws connection"));
    } else {
      using Conn = WsConnection<beast::tcp_stream>;
      auto conn = std::make_shared<Conn>(sh, std::move(sock));
      asio::co_spawn(ex, Conn::Run(conn), Report(sh.log, "ws connection"));
    }
  }
}

using Request = http::request<http::string_body>;

// The result says whether the connection can take another request: false after a failed write or
// when keep-alive does not apply.
asio::awaitable<bool> WriteWhole(beast::tcp_stream& stream, const Request& req, http::status status,
                                 std::string_view content_type, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::server, "gateway-sim");
  res.set(http::field::content_type, content_type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  co_return !ec && res.keep_alive();
}

std::string ErrorBody(std::string code, std::string text) {
  auto body = json::Encode(gateway::ToJson(gateway::ErrorResponse{std::move(code), std::move(text), nullptr}));
  return body ? std::move(body).value() : std::string();
}

// Holds the request unanswered until the caller gives up.
asio::awaitable<void> WaitForPeerToLeave(beast::tcp_stream& stream) {
  std::array<char, 512> scratch;
  for (;;) {
    // Reading is how the departure is noticed. Whatever still arrives is thrown away, and the
    // caller then closes the connection.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) co_return;
  }
}

// The event is taken by value because make_chunk only refers to its bytes, which must live until
// the write completes.
asio::awaitable<bool> SendEvent(beast::tcp_stream& stream, std::string event) {
  auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(event)), kTuple);
  co_return !ec;
}

// Unwraps the reply envelopes into server-sent events. The result tells the caller whether to keep
// the connection, as with WriteWhole.
asio::awaitable<bool> WriteStream(Shared& sh, beast::tcp_stream& stream, const Request& req, const Answer& a) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "gateway-sim");
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.keep_alive(req.keep_alive());
  // The length is not known in advance, so the body goes out in chunks: only the header is written
  // by the serializer and each event follows as its own chunk.
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  auto [header_ec, header_n] = co_await http::async_write_header(stream, sr, kTuple);
  if (header_ec) co_return false;
  for (std::size_t i = 0; i < a.replies.size(); ++i) {
    if (i > 0) co_await Sleep(sh.opts.chunk_interval);
    gateway::LLMResponse r;
    // DecodePayload gives an error that tests true, so this skips a reply that cannot be read.
    if (gateway::DecodePayload(a.replies[i], r)) continue;
    // The closing reply has no chunk text and produces only the [DONE] event below.
    if (!r.Chunk.empty()) {
      std::string event = "data: " + r.Chunk + "\n\n";
      const bool sent = co_await SendEvent(stream, std::move(event));
      if (!sent) co_return false;
    }
    if (r.Done) {
      const bool sent = co_await SendEvent(stream, "data: [DONE]\n\n");
      if (!sent) co_return false;
    }
  }
  // Leaving without the final empty chunk lets the client see that the body was cut short.
  if (a.close_after) co_return false;
  auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
  co_return !ec && res.keep_alive();
}

// Wraps the HTTP body in an "llm" envelope, so both transports get their answers from BuildAnswer,
// and then unwraps the replies.
asio::awaitable<bool> Completion(Shared& sh, beast::tcp_stream& stream, const Request& req) {
  auto body = json::Parse(req.body());
  if (!body || !body->is_object()) {
    // Bodies are built before the co_await: GCC 12 destroys temporaries of a conditional inside it twice.
    std::string text = "request body is not a JSON object";
    if (!body) text = body.error().Text();
    std::string error = ErrorBody("InvalidRequest", std::move(text));
    co_return co_await WriteWhole(stream, req, http::status::bad_request, "application/json", std::move(error));
  }
  GenericMessage env;
  env.Command = std::string(gateway::kCommandLLM);
  env.SessionId = "http";
  // Padded to 32 hexadecimal digits: the first request gets 31 zeros and a 1, and the completion
  // id is built from that.
  env.RequestId = fmt::format("{:032x}", ++sh.http_requests);
  gateway::LLMRequest llm;
  llm.Params = std::move(body).value();
  env.Payload = gateway::ToJson(std::move(llm));
  const auto a = BuildAnswer(env, sh.opts.answers, NowUnix());
  LogRequest(sh.log, "http", env, a);
  if (Stalls(a)) {
    co_await WaitForPeerToLeave(stream);
    co_return false;
  }
  co_await Sleep(sh.opts.latency);
  // Rejected requests and the simulated failure both arrive as an error envelope, and both become
  // a 400 with its payload as the body.
  if (!a.replies.empty() && a.replies.front().Command == gateway::kCommandError) {
    std::string error;
    if (auto text = json::Encode(a.replies.front().Payload)) error = std::move(text).value();
    co_return co_await WriteWhole(stream, req, http::status::bad_request, "application/json", std::move(error));
  }
  if (a.streamed) co_return co_await WriteStream(sh, stream, req, a);
  // A dropped whole answer: the connection ends with no response at all.
  if (a.close_after || a.replies.empty()) co_return false;
  gateway::LLMResponse r;
  if (auto err = gateway::DecodePayload(a.replies.front(), r)) {
    std::string error = ErrorBody("Internal", err.Text());
    co_return co_await WriteWhole(stream, req, http::status::internal_server_error, "application/json",
                                  std::move(error));
  }
  // Content is already the encoded completion object, so it is sent as it is.
  co_return co_await WriteWhole(stream, req, http::status::ok, "application/json", std::move(r.Content));
}

asio::awaitable<bool> Respond(Shared& sh, beast::tcp_stream& stream, const Request& req) {
  std::string_view target = req.target();
  // The query is cut off first, so "/healthz?x=1" still matches. Paths are compared before
  // methods: a known path with the wrong method gets 405, an unknown path 404.
  target = target.substr(0, target.find('?'));
  if (target == "/healthz") {
    if (req.method() != http::verb::get) {
      co_return co_await WriteWhole(stream, req, http::status::method_not_allowed, "text/plain", "method not allowed\n");
    }
    co_return co_await WriteWhole(stream, req, http::status::ok, "text/plain", "ok\n");
  }
  if (target == "/v1/chat/completions") {
    if (req.method() != http::verb::post) {
      co_return co_await WriteWhole(stream, req, http::status::method_not_allowed, "text/plain", "method not allowed\n");
    }
    co_return co_await Completion(sh, stream, req);
  }
  co_return co_await WriteWhole(stream, req, http::status::not_found, "text/plain", "not found\n");
}

asio::awaitable<void> ServeHttp(Shared& sh, tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  // Kept across requests, because a read may already have taken in the start of the next one.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBytes);
    stream.expires_after(kHttpIdleTimeout);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, kTuple);
    if (ec) break;
    // Turned off while answering; otherwise a stall or a slowly paced stream would be cut by the
    // idle limit.
    stream.expires_never();
    const bool keep_alive = co_await Respond(sh, stream, parser.get());
    if (!keep_alive) break;
  }
  error_code ec;
  // Ends the sending side so the client sees the end of the data. An error is ignored, as the peer
  // may already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> AcceptHttp(Shared& sh, tcp::acceptor& acc) {
  for (;;) {
    std::optional<tcp::socket> next = co_await NextConnection(acc);
    if (!next) co_return;
    tcp::socket sock = std::move(*next);
    const auto ex = sock.get_executor();
    asio::co_spawn(ex, ServeHttp(sh, std::move(sock)), Report(sh.log, "http connection"));
  }
}

Error Listen(tcp::acceptor& acc, std::uint16_t port) {
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  error_code ec;
  acc.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec holds the first failure. Reusing the
  // address lets a restarted server take its port again without waiting for old connections to
  // expire.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("cannot listen on 127.0.0.1:{}: {}", port, ec.message());
  return {};
}

Error LoadTls(Shared& sh) {
  const auto& o = sh.opts;
  if (o.tls_cert.empty() && o.tls_key.empty()) return {};
  if (o.tls_cert.empty() || o.tls_key.empty()) return Error("--tls-cert and --tls-key go together");
  // Filling the optional is what makes AcceptWs choose TLS connections. With neither file given,
  // it stays empty and the port speaks plain WebSocket.
  auto& ctx = sh.tls.emplace(ssl::context::tls_server);
  error_code ec;
  ctx.use_certificate_chain_file(o.tls_cert, ec);
  if (ec) return Errorf("certificate {}: {}", o.tls_cert, ec.message());
  ctx.use_private_key_file(o.tls_key, ssl::context::pem, ec);
  if (ec) return Errorf("key {}: {}", o.tls_key, ec.message());
  return {};
}

}  // namespace

// Blocks until a signal stops it and then returns 0; returns 1 when TLS or a port cannot be set
// up.
int Serve(const ServerOptions& opts) {
  // Declared before the io_context so that it is destroyed after it: destroying the context also
  // destroys suspended coroutines, which still refer to this object.
  Shared sh(opts);
  if (auto err = LoadTls(sh)) {
    std::fprintf(stderr, "gateway-sim: %s\n", err.Text().c_str());
    return 1;
  }
  const int threads = std::max(1, opts.threads);
  asio::io_context ioc(threads);
  // Installed before the ports are announced, so a script may signal as soon as it has read them.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The handler runs on one of the io_context's threads, not inside the signal itself, so taking
  // the log's lock is allowed.
  signals.async_wait([&](const error_code& ec, int) {
    if (ec) return;
    sh.log.Line("gateway-sim: stopping");
    // Connections still open are torn down with the io_context.
    ioc.stop();
  });
  tcp::acceptor ws_acc(ioc), http_acc(ioc);
  for (auto [acc, port] : {std::pair{&ws_acc, opts.ws_port}, std::pair{&http_acc, opts.http_port}}) {
    if (auto err = Listen(*acc, port)) {
      std::fprintf(stderr, "gateway-sim: %s\n", err.Text().c_str());
      return 1;
    }
  }
  // Asks the sockets for their ports, since port 0 lets the system choose. Both are listening
  // already, so a client may connect as soon as it reads the line.
  std::printf("gateway-sim listening ws=%u http=%u\n", ws_acc.local_endpoint().port(), http_acc.local_endpoint().port());
  // Output to a pipe is buffered, and without the flush a waiting script would not see the line.
  std::fflush(stdout);

  asio::co_spawn(ioc, AcceptWs(sh, ws_acc), Report(sh.log, "ws listener"));
  asio::co_spawn(ioc, AcceptHttp(sh, http_acc), Report(sh.log, "http listener"));

  std::vector<std::thread> pool;
  // The calling thread also runs the context, so 4 threads means 3 started here.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  // The threads must be finished before the locals they use go out of scope.
  for (auto& t : pool) t.join();
  return 0;
}

}  // namespace pellorand::gatewaysim
