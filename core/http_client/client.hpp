#pragma once
// One HTTP(S) exchange as a client: the page's calls of the account and statistics services passed
// on in browser mode, and a second start of the program asking the running one to show itself.
// Beast stays inside client.cpp.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/utils/error.hpp"

namespace pellorand::http_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // an absolute http or https address
  HeaderList headers;
  std::string body;
};

struct Response {
  int status = 0;
  HeaderList headers;  // as received
  std::string body;

  // The first value of the header (any letter case); empty when there is none.
  std::string_view Header(std::string_view name) const;
};

struct Settings {
  // The whole exchange, name lookup, connection and TLS handshake included: a service that does
  // not answer in this time is reported rather than waited for.
  std::chrono::milliseconds timeout{15'000};
  // Larger answers are refused rather than held in memory.
  std::size_t max_body_bytes = 8u << 20;
  // A PEM file of the authorities trusted for https instead of the system's trust store.
  std::string ca_file;
};

// The exchange on the calling coroutine's executor; redirects are not followed. Certificates and
// host names are verified for https. Fails with "<METHOD> <url>: reason" ("timeout" when the time
// ran out).
boost::asio::awaitable<Result<Response>> Fetch(Request request, Settings settings = {});

// The same from a thread of the caller's (never one of ex's): runs on ex and waits for the end.
Result<Response> FetchWait(const boost::asio::any_io_executor& ex, Request request, Settings settings = {});

}  // namespace pellorand::http_client
