#include "tools/account-sim/server.hpp"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <memory>

#include "core/logging/logger.hpp"
#include "core/option/options.hpp"
#include "core/server/server.hpp"
#include "core/utils/json.hpp"
#include "core/utils/shutdown.hpp"
#include "tools/account-sim/store.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::accountsim {

namespace asio = boost::asio;

namespace {

// The base path of both services, as the page's settings expect it.
constexpr std::string_view kBasePath = "/api";
// A page keeps its connections open between calls; one left idle this long is let go.
constexpr std::int64_t kIdleTimeoutSeconds = 60;
// A caller that sends its request this slowly is cut off rather than holding a connection.
constexpr std::int64_t kReadTimeoutSeconds = 30;
// The web view may reuse a preflight's answer this long instead of asking before every call.
constexpr std::string_view kPreflightMaxAge = "600";

// The page runs in a web view whose origin is not ours: every answer allows any origin and lets
// the page read the login headers; preflights (which carry the page's "jwt" and "id") end here.
server::Middleware PageCors() {
  return [](server::Context& c) -> asio::awaitable<void> {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Expose-Headers", "id,jwt");
    if (c.Method() == "OPTIONS") {
      c.SetHeader("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
      c.SetHeader("Access-Control-Allow-Headers", "Content-Type,jwt,id");
      c.SetHeader("Access-Control-Max-Age", kPreflightMaxAge);
      c.AbortWithStatus(204);
    }
    co_return;
  };
}

server::RouteFunc Route(std::shared_ptr<Store> store, Reply (Store::*handle)(const Call&)) {
  return [store = std::move(store), handle](server::Context& c) -> asio::awaitable<Error> {
    Call call;
    call.jwt = c.GetHeader("jwt");
    call.body = c.Body();
    call.query = [&c](std::string_view key) { return c.Query(key); };
    call.now = NowUnix();
    Reply reply = ((*store).*handle)(call);
    auto text = json::Encode(reply.body);
    if (!text) co_return text.error();
    c.SetStatus(reply.status);
    c.SetHeader("Content-Type", "application/json; charset=utf-8");
    for (const auto& [name, value] : reply.headers) c.SetHeader(name, value);
    c.Write(*text);
    co_return Error{};
  };
}

}  // namespace

int Serve(const ServeOptions& opts) {
  // Registered before the port opens, so that a stop right after start-up is not lost.
  const SignalPtr shutdown = MakeShutdownCh();
  auto logger = logging::NewConsoleLogger(opts.quiet ? logging::Level::Warn : logging::Level::Info);

  option::Options o;
  o.Application = "account-sim";
  o.Http.Address = "127.0.0.1";
  o.Http.Port = opts.port;
  o.Http.Path = std::string(kBasePath);
  o.Http.IdleTimeout = kIdleTimeoutSeconds;
  o.Http.ReadTimeout = kReadTimeoutSeconds;

  auto srv = server::NewServer(o, logger);
  if (!srv) {
    std::fprintf(stderr, "account-sim: %s\n", srv.error().Text().c_str());
    return 1;
  }
  auto http = (*srv)->NewHttpServer();
  if (!http) {
    std::fprintf(stderr, "account-sim: %s\n", http.error().Text().c_str());
    return 1;
  }
  (*http)->Use(PageCors());

  auto store = std::make_shared<Store>(SeedMarket(opts.gateway, NowUnix()));
  for (const auto& e : Endpoints()) {
    server::Handler h;
    h.Name = std::string(e.path);
    h.Tags = {e.method == "GET" ? "statistics" : "account"};
    h.Func = Route(store, e.handle);
    (*http)->Handle(e.method, e.path, std::move(h));
  }
  if (auto err = (*http)->Startup()) {
    std::fprintf(stderr, "account-sim: %s\n", err.Text().c_str());
    return 1;
  }

  const auto base = fmt::format("http://127.0.0.1:{}{}", (*http)->Port(), kBasePath);
  std::printf(
      "account-sim listening port=%u\n"
      "account service:    %s\n"
      "statistics service: %s\n"
      "log in with any phone number of 11 digits starting with 1 (e.g. 13800138000), graphic code %s,\n"
      "SMS code %s (after asking for it with the code button); models are served by %s\n",
      static_cast<unsigned>((*http)->Port()), base.c_str(), base.c_str(), std::string(kGraphCode).c_str(),
      std::string(kSmsCode).c_str(), opts.gateway.c_str());
  std::fflush(stdout);

  shutdown->Wait();
  (*http)->Stop();
  return 0;
}

}  // namespace pellorand::accountsim
