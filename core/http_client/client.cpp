/*
 * Performs one HTTP or HTTPS request per connection and returns the answer or a single line of
 * error text. Fetch wraps Run, which checks the request, resolves the name, connects and, for
 * https, does the TLS handshake; Exchange then writes and reads over either kind of stream. One
 * absolute deadline, taken at the start of Run, covers all these steps. FetchWait runs the same
 * coroutine on an executor and blocks the calling thread for its result.
 */
#include "core/http_client/client.hpp"

#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/utils/address.hpp"
#include "core/utils/net.hpp"
#include "core/utils/text.hpp"
#include "core/websocket/trust.hpp"

namespace pellorand::http_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The view points into this response's headers and must not outlive them.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

namespace {

// A stuck peer can not hold the blocking form's caller much past its own deadline.
constexpr auto kWaitMargin = std::chrono::seconds(5);

// Header names and values that would end the line or the head early are refused: a caller's
// header must never become a request of its own.
Error CheckHeaders(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return Error("a header without a name");
    for (unsigned char c : name) {
      // Refuses blanks, control characters, non-ASCII bytes and the colon, which would end the
      // name early: "X Y" and "X:" both fail.
      if (c <= 32 || c >= 127 || c == ':') return Errorf("invalid header name {}", name);
    }
    for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') return Errorf("invalid value of header {}", name);
    }
  }
  return {};
}

Result<std::shared_ptr<ssl::context>> TlsContext(const Settings& settings) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (settings.ca_file.empty()) {
    // Without a CA file the system's trust store is loaded; a given file is used instead of it,
    // not in addition.
    if (auto err = websocket::UseSystemTrust(ctx->native_handle())) return err;
  } else {
    error_code ec;
    ctx->load_verify_file(settings.ca_file, ec);
    if (ec) return Errorf("tls config: {}", LowerFirst(ec.message()));
  }
  // Makes the handshake fail when the certificate is not accepted; a client context would
  // otherwise carry on.
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Gives the two limits set by this client wording of their own; other errors keep the library's
// text with a small first letter.
std::string Describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "timeout";
  if (ec == http::error::body_limit) return "the answer is too large";
  return LowerFirst(ec.message());
}

// Writes the request and reads the answer over a connected stream (plain or TLS).
template <typename Stream>
asio::awaitable<Result<Response>> Exchange(Stream& stream, const Address& t, const Request& request,
                                           const Settings& settings) {
  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(t.resource);
  req.version(11);
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, "pellorand");
  // The connection serves a single exchange, so the peer is told not to keep it open.
  req.set(http::field::connection, "close");
  // Setting replaces a field of the same name, so a caller's header overrides the defaults above,
  // and the last of several equal names stays.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  // Runs after the caller's headers so that the length computed from the body is the one sent. An
  // empty POST still announces a length of 0, while a GET without a body gets no length.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    req.prepare_payload();
  }
  error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(Describe(ec));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before reading. The default of 8 << 20 allows 8388608 bytes; a longer body ends
  // the read with the body_limit error.
  parser.body_limit(settings.max_body_bytes);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(Describe(ec));
  auto res = parser.release();
  Response out;
  // Any status the server sends, 404 or 500 included, is a successful exchange here; judging it is
  // left to the caller.
  out.status = static_cast<int>(res.result_int());
  // Copies names and values out of the message, keeping repeated fields such as Set-Cookie as
  // separate entries.
  for (const auto& field : res) out.headers.emplace_back(field.name_string(), field.value());
  out.body = std::move(res.body());
  co_return out;
}

asio::awaitable<Result<Response>> Run(const Request& request, const Settings& settings) {
  if (request.method.empty()) co_return Error("no method");
  auto target = ParseAddress(request.url, "http", "https");
  if (!target) co_return target.error();
  if (auto err = CheckHeaders(request.headers)) co_return err;
  const auto& t = *target;
  auto ex = co_await asio::this_coro::executor;
  // A point in time rather than a span for each step: with 15 s allowed, a lookup of 4 s leaves 11
  // s for the rest.
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(deadline);
  tcp::resolver resolver(ex);
  error_code ec;
  // The name lookup has no deadline of its own: the stream's timer closing nothing would not end
  // it, so it is bounded by the same deadline through a timer of its own.
  asio::steady_timer lookup_timer(ex, deadline);
  // A cancelled wait completes with an error, so only a real expiry stops the lookup.
  lookup_timer.async_wait([&resolver](const error_code& e) {
    if (!e) resolver.cancel();
  });
  auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
  lookup_timer.cancel();
  // The lookup is aborted by the timer above, so that code is reported as a timeout.
  if (ec) co_return Error(ec == asio::error::operation_aborted ? "timeout" : Describe(ec));
  co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(Describe(ec));
  if (!t.secure) co_return co_await Exchange(tcp_stream, t, request, settings);

  auto ctx = TlsContext(settings);
  if (!ctx) co_return ctx.error();
  // The connected stream moves into the TLS stream; tcp_stream must not be used from here on.
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), **ctx);
  // Sets the same deadline again, not a fresh timeout, so the handshake and the exchange get only
  // the time left.
  beast::get_lowest_layer(tls_stream).expires_at(deadline);
  // SNI carries names only; an address literal is checked against the certificate's IP entries.
  if (!IsIPAddress(t.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str())) {
    co_return Errorf("tls handshake: cannot set server name {}", t.host);
  }
  // Has to be installed before the handshake, during which it is called. Trust in the issuer alone
  // would accept a valid certificate made out to another host.
  tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
  co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Errorf("tls handshake: {}", Describe(ec));
  co_return co_await Exchange(tls_stream, t, request, settings);
}

}  // namespace

// The parameters are taken by value so that they live in this coroutine's frame while Run and
// Exchange hold references to them.
asio::awaitable<Result<Response>> Fetch(Request request, Settings settings) {
  std::string failure;
  try {
    auto result = co_await Run(request, settings);
    if (result) co_return result;
    // Error results and exceptions both end up in this text, so callers see one form of message
    // and no standard exception from Run.
    failure = result.error().Text();
  } catch (const std::exception& e) {
    failure = LowerFirst(e.what());
  }
  co_return Errorf("{} {}: {}", request.method, request.url, failure);
}

Result<Response> FetchWait(const asio::any_io_executor& ex, Request request, Settings settings) {
  // Shared with the coroutine, which may finish after this function has given up and still needs a
  // place for its result.
  auto promise = std::make_shared<std::promise<Result<Response>>>();
  auto future = promise->get_future();
  // With the default settings the wait ends after 15 + 5 = 20 s. This and the label below are
  // taken before request and settings are moved away.
  const auto limit = settings.timeout + kWaitMargin;
  const std::string what = request.method + " " + request.url;
  asio::co_spawn(
      ex,
      [promise, request = std::move(request), settings = std::move(settings)]() -> asio::awaitable<void> {
        promise->set_value(co_await Fetch(request, settings));
      },
      asio::detached);
  // Giving up does not cancel the coroutine; it runs on until its own deadline. Waiting on the
  // executor's only thread would block the very work awaited.
  if (future.wait_for(limit) != std::future_status::ready) return Errorf("{}: timeout", what);
  return future.get();
}

}  // namespace pellorand::http_client
