/*
 * Makes single HTTP POST calls to a port on the loopback address and turns what comes back into a
 * short result. A probe builds a small chat request, passes it through the blocking wrapper to the
 * coroutine that does the network work, then reads the answer or keeps the failure text. The port
 * check runs only the connect step. Nothing is shared between calls. The executor must be run by
 * another thread, because the caller waits on a future that only the executor's work can complete.
 */
#include "backend/user_agent/app/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>

#include "core/utils/json.hpp"

namespace pellorand::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace bj = boost::json;

namespace {

// A few words are asked for; anything larger is no answer to the probe.
constexpr std::size_t kProbeAnswerLimit = 1u << 20;

// At most n characters of UTF-8 text, never cutting one in two.
std::string Prefix(std::string_view text, std::size_t n) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < n) {
    // Steps over a lead byte, then over its continuation bytes (10xxxxxx), so one turn is one code
    // point. With "né!" and n = 2, i goes to 1, then past both bytes of é to 3, and three bytes
    // are returned.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// The strings are taken by value so that they live in the coroutine's frame across suspensions.
// Network errors end up in `failure` with status 0 instead of being thrown.
asio::awaitable<LocalExchange> Post(std::uint16_t port, std::string target, std::string key, std::string body,
                                     std::chrono::milliseconds timeout, std::size_t answer_limit) {
  LocalExchange out;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once, so connect, write and read share this one time budget rather than getting one each.
  stream.expires_after(timeout);
  boost::system::error_code ec;
  co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.failure = "local API not reachable: " + ec.message();
    co_return out;
  }
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Bearer " + key);
  req.body() = std::move(body);
  // Must follow the body's assignment, since it derives Content-Length from it.
  req.prepare_payload();
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> res;
  // A longer body makes the read fail; it is not cut to the limit.
  res.body_limit(answer_limit);
  // Skipped after a failed write, so `ec` still holds the write's error.
  if (!ec) co_await http::async_read(stream, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.failure = ec == beast::error::timeout ? "timeout" : "local API call failed: " + ec.message();
    co_return out;
  }
  out.status = static_cast<int>(res.get().result_int());
  out.body = std::move(res.get().body());
  co_return out;
}

}  // namespace

void ReadProbeAnswer(int status, const std::string& body, std::size_t reply_chars, ProbeResult& out) {
  out.status = status;
  auto parsed = json::Parse(body);
  const bj::object* o = parsed ? parsed->if_object() : nullptr;
  if (status == 200) {
    out.ok = true;
    out.outcome = "ok";
    // The raw body stands in when the answer lacks the expected shape: {"choices":[]} is shown as
    // it is, while a first choice with message content "Hi" gives "Hi".
    std::string text = body;
    if (o) {
      if (const auto* choices = o->if_contains("choices"); choices && choices->is_array() && !choices->get_array().empty()) {
        const auto& first = choices->get_array()[0];
        if (const auto* msg = first.is_object() ? first.get_object().if_contains("message") : nullptr;
            msg && msg->is_object()) {
          if (const auto* content = msg->get_object().if_contains("content"); content && content->is_string()) {
            text = std::string(content->get_string());
          }
        }
      }
    }
    out.reply = Prefix(text, reply_chars);
    return;
  }
  out.ok = false;
  const bj::value* code = o ? o->if_contains("code") : nullptr;
  const bj::value* message = o ? o->if_contains("message") : nullptr;
  // Both must be strings: code "busy" with message "try later" gives "busy: try later", but a
  // numeric code falls back to the start of the body.
  if (code && code->is_string() && message && message->is_string()) {
    out.outcome = std::string(code->get_string()) + ": " + std::string(message->get_string());
  } else {
    out.outcome = Prefix(body, reply_chars);
  }
}

ProbeResult ProbeLocalApi(asio::any_io_executor ex, std::uint16_t port, const std::string& path, const std::string& key,
                          const std::string& model, const ProbeSettings& settings) {
  bj::object request{{"model", model},
                     {"messages", bj::array{bj::object{{"role", "user"}, {"content", "Say hello in a few words."}}}},
                     {"max_tokens", 16}};
  auto body = json::Encode(request);
  const auto started = std::chrono::steady_clock::now();
  LocalExchange x =
      PostLocalApi(ex, port, path + "/v1/chat/completions", key, body ? *body : "{}", settings.timeout, kProbeAnswerLimit);
  ProbeResult out;
  if (x.failure.empty()) {
    ReadProbeAnswer(x.status, x.body, settings.reply_chars, out);
  } else {
    out.outcome = x.failure;
  }
  // Taken after either outcome, so a failed call also reports how long it took.
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return out;
}

LocalExchange PostLocalApi(asio::any_io_executor ex, std::uint16_t port, std::string target, std::string key,
                           std::string body, std::chrono::milliseconds timeout, std::size_t answer_limit) {
  // The timeout's timer runs on `ex` too, so it cannot end this wait if no thread runs `ex`. An
  // exception leaving the coroutine is rethrown here by get().
  return asio::co_spawn(ex, Post(port, std::move(target), std::move(key), std::move(body), timeout, answer_limit),
                        asio::use_future)
      .get();
}

bj::value ToJson(const ProbeResult& r) {
  return bj::object{{"ok", r.ok}, {"status", r.status}, {"outcome", r.outcome}, {"ms", r.ms}, {"reply", r.reply}};
}

bool PortAnswers(asio::any_io_executor ex, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto connected = asio::co_spawn(
      ex,
      [port, timeout]() -> asio::awaitable<bool> {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        stream.expires_after(timeout);
        boost::system::error_code ec;
        co_await stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                      asio::redirect_error(asio::use_awaitable, ec));
        // Refusal and timeout both give false. No request is sent, and the connection closes when
        // `stream` goes out of scope.
        co_return !ec;
      },
      asio::use_future);
  return connected.get();
}

}  // namespace pellorand::app
