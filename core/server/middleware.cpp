// The standard steps of the middleware chain: failure recovery, the request log and CORS.
#include <chrono>

#include <fmt/format.h>

#include "core/server/server.hpp"

namespace pellorand::server {

namespace asio = boost::asio;

// Covers only the steps that run inside its Next; one placed earlier in the chain is outside the
// try. An empty report is allowed and only skips the message.
Middleware Recovery(std::function<void(std::string_view)> report) {
  return [report = std::move(report)](Context& c) -> asio::awaitable<void> {
    std::string what;
    try {
      co_await c.Next();
      co_return;
    } catch (const std::exception& e) {
      // Copied, because the exception may be destroyed when its handler ends, while the text is
      // used after that.
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    // A GET of /v1/x that throws "boom" is reported as "[Recovery] panic recovered: GET /v1/x:
    // boom".
    if (report) report(fmt::format("[Recovery] panic recovered: {} {}: {}", c.Method(), c.Path(), what));
    // A caller who is gone gets no status; the connection is finished either way.
    if (c.CancelledBy() == Cancel::client_gone) {
      c.Abort();
    } else {
      c.AbortWithStatus(500);
    }
  };
}

// The line is written after Next returns, so it shows the status the chain ended with. An
// exception passing through skips it, unless a Recovery further in has already caught it.
Middleware RequestLogMiddleware(std::shared_ptr<logging::Logger> logger) {
  return [logger = std::move(logger)](Context& c) -> asio::awaitable<void> {
    // A steady clock keeps the latency right even if the wall clock is set meanwhile.
    const auto start = std::chrono::steady_clock::now();
    co_await c.Next();
    // The API description (and anything else ending so) is fetched often and says nothing.
    if (c.Path().ends_with("json")) co_return;
    logger->Info("request", {{"path", c.Path()},
                             {"method", c.Method()},
                             {"status", c.Status()},
                             {"latency", std::chrono::steady_clock::now() - start},
                             {"client_ip", c.ClientIP()},
                             {"user_agent", c.GetHeader("User-Agent")}});
  };
}

Middleware Cors() {
  return [](Context& c) -> asio::awaitable<void> {
    const std::string_view origin = c.GetHeader("Origin");
    if (origin.empty()) co_return;  // not a cross-origin request
    const std::string_view host = c.GetHeader("Host");
    // Browsers may send Origin with same-origin requests too. Host names no scheme, so both are
    // tried; a port, if present, must match as well.
    if (origin == fmt::format("http://{}", host) || origin == fmt::format("https://{}", host)) co_return;
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    if (c.Method() == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Methods", "PUT,PATCH,POST,GET,DELETE,OPTIONS");
      c.SetHeader("Access-Control-Allow-Headers", "*");
      // In seconds: a browser may reuse the preflight answer for up to a day, 24 * 3600.
      c.SetHeader("Access-Control-Max-Age", "86400");
      c.SetHeader("Access-Control-Allow-Origin", "*");
      c.AbortWithStatus(204);
      co_return;
    }
    // Scripts of another origin can read only a few basic reply headers unless the others are
    // named here.
    c.SetHeader("Access-Control-Expose-Headers",
                "Origin,Content-Kind,Authorization,X-Internal-Secret,X-Client-Id,Os-Version,Application-Version,"
                "Location,Content-Disposition,Sec-Websocket-Extensions,Sec-Websocket-Version,Sec-Websocket-Key,"
                "Sec-Websocket-Protocol,Upgrade");
    c.SetHeader("Access-Control-Allow-Origin", "*");
  };
}

}  // namespace pellorand::server
