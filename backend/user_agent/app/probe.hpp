#pragma once
// One small real call through the local API, made the way a person's own tool makes it: the
// connection help's test button.
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

namespace pellorand::app {

struct ProbeResult {
  bool ok = false;
  int status = 0;         // 0 when no HTTP answer came
  std::string outcome{};  // "ok" or what the caller got instead
  double ms = 0;
  std::string reply{};  // the start of the answer
};

struct ProbeSettings {
  // A person waits at the button: long enough for a slow model to say a few words.
  std::chrono::milliseconds timeout{60'000};
  // As much of the answer as the page shows.
  std::size_t reply_chars = 200;
};

// A whole chat completion asking `model` to say a few words, sent with `key` to the local API at
// 127.0.0.1:port below `path` (the service's path prefix). Blocks the calling thread (a bound
// method's), never one of `ex`'s.
ProbeResult ProbeLocalApi(boost::asio::any_io_executor ex, std::uint16_t port, const std::string& path,
                          const std::string& key, const std::string& model, const ProbeSettings& settings = {});

// What a caller reads from an answer: "ok" with the text of the first choice for status 200, else
// the error text (a gateway's error record as "code: message").
void ReadProbeAnswer(int status, const std::string& body, std::size_t reply_chars, ProbeResult& out);

// What came back from one call to the local API: its status and body, or why none came (status 0).
struct LocalExchange {
  int status = 0;
  std::string body{};
  std::string failure{};
};

// POSTs `body` to the local API at 127.0.0.1:port, `target` being the path and query, with `key`
// presented as a bearer token, as a caller's tool does; the whole answer (at most `answer_limit`
// bytes), or the failure, within `timeout`. Blocks the calling thread (a bound method's), never one
// of `ex`'s.
LocalExchange PostLocalApi(boost::asio::any_io_executor ex, std::uint16_t port, std::string target, std::string key,
                           std::string body, std::chrono::milliseconds timeout, std::size_t answer_limit);

boost::json::value ToJson(const ProbeResult& r);

// Whether a program accepts connections at 127.0.0.1:port: when the local API cannot listen, this
// tells a port taken by another program from other failures. Blocks the calling thread (never one
// of `ex`'s) for at most `timeout`.
bool PortAnswers(boost::asio::any_io_executor ex, std::uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace pellorand::app
