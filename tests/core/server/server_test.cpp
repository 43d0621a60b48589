#include "core/server/server.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/server/internal.hpp"
#include "core/utils/json.hpp"
#include "core/utils/signal.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"

namespace pellorand::server {
namespace {

namespace asio = boost::asio;
using testing::Client;
using testing::Eventually;
using namespace std::chrono_literals;

// Upper bound for every wait in these tests, so that a fault fails rather than hangs.
constexpr auto kLong = 10s;

Handler Route(RouteFunc f, std::string name = "route", std::vector<std::string> tags = {"test"}) {
  Handler h;
  h.Name = std::move(name);
  h.Tags = std::move(tags);
  h.Func = std::move(f);
  return h;
}

RouteFunc Text(std::string body) {
  return [body](Context& c) -> asio::awaitable<Error> {
    c.Write(body);
    co_return Error();
  };
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Holds requests in flight until the test opens it.
class Gate {
 public:
  explicit Gate(asio::any_io_executor ex) : passes_(std::move(ex), 1024) {}
  // Lets `n` waiting (or later) requests through.
  void Open(int n = 64) {
    for (int i = 0; i < n; ++i) (void)passes_.try_send(boost::system::error_code{});
  }
  // False when the waiting route was cancelled instead: its caller left, or the server stops it.
  asio::awaitable<bool> Pass() {
    auto [ec] = co_await passes_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> passes_;
};

// A request in flight until the gate opens: then "done"; when its wait is cancelled, the reason.
// `entered` runs as it arrives.
RouteFunc Held(std::shared_ptr<Gate> gate, std::function<void()> entered) {
  return [gate, entered](Context& c) -> asio::awaitable<Error> {
    entered();
    const bool passed = co_await gate->Pass();
    c.Write(passed ? std::string("done") : std::string(c.Cancelled()));
    co_return Error();
  };
}

// The lines of a log text that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    at = end + 1;
  }
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.Application = "user-agent";
    opts_.Http.Address = "127.0.0.1";
    opts_.Http.Port = 0;
  }

  void Build(HttpSettings settings = {}) {
    server_ = NewServer(opts_, log_, service_).value();
    auto http = server_->NewHttpServer(settings);
    ASSERT_TRUE(http) << http.error().Text();
    http_ = std::move(http).value();
  }

  void Start() {
    ASSERT_FALSE(http_->Startup());
    port_ = http_->Port();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    http_.reset();
    server_.reset();
  }

  std::optional<testing::Reply> Fetch(const std::string& method, const std::string& target,
                                      const std::string& body = "", const std::string& extra = "") {
    Client c(port_);
    if (!c.Request(method, target, body, extra)) return std::nullopt;
    return c.Read(method == "HEAD");
  }

  option::Options opts_;
  ServerSettings service_;
  std::shared_ptr<logging::CaptureLogger> log_ = std::make_shared<logging::CaptureLogger>();
  std::shared_ptr<Server> server_;
  std::shared_ptr<HttpServer> http_;
  std::uint16_t port_ = 0;
};

// The service threads take turns with new connections, and each connection is served to its end by
// the thread that took it: its requests and their replies never wait for a hand-over between threads.
TEST_F(ServerTest, ConnectionsTakeTurnsOnTheServiceThreadsAndStayOnTheirOwn) {
  service_.threads = 2;
  Build();
  http_->Get("/thread", Route([](Context& c) -> asio::awaitable<Error> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    c.Write(id.str());
    co_return Error();
  }));
  Start();
  Client first(port_), second(port_);
  std::set<std::string> of_first, of_second;
  for (int round = 0; round < 3; ++round) {
    for (auto [client, seen] : {std::pair{&first, &of_first}, std::pair{&second, &of_second}}) {
      ASSERT_TRUE(client->Request("GET", "/thread"));
      auto reply = client->Read();
      ASSERT_TRUE(reply);
      seen->insert(reply->body);
    }
  }
  ASSERT_EQ(of_first.size(), 1u);
  ASSERT_EQ(of_second.size(), 1u);
  EXPECT_NE(*of_first.begin(), *of_second.begin());
}

TEST_F(ServerTest, RoutesUnderThePrefixOnOneKeptAliveConnection) {
  opts_.Http.Path = "/api";
  Build();
  http_->Get("/v1/models", Route(Text("models")));
  http_->Post("v1/fail", Route([](Context&) -> asio::awaitable<Error> { co_return Error("boom"); }));
  http_->Get("/v1/partial", Route([](Context& c) -> asio::awaitable<Error> {
               c.SetHeader("Content-Type", "application/json");
               c.Write(R"({"x":1})");
               co_return Error("late");
             }));
  Start();

  Client c(port_);
  struct Step {
    std::string method, target;
    int status;
    std::string body;
  };
  const Step steps[] = {
      {"GET", "/api/v1/models", 200, "models"},
      {"GET", "/v1/models", 404, "404 page not found"},
      {"POST", "/api/v1/models", 404, "404 page not found"},
      {"POST", "/api/v1/fail", 400, "boom"},
      {"GET", "/api/v1/partial", 200, R"({"x":1}late)"},  // written first: status kept, text appended
      {"HEAD", "/api/v1/models", 404, ""},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(c.Request(s.method, s.target)) << s.target;
    auto r = c.Read(s.method == "HEAD");
    ASSERT_TRUE(r) << s.method << " " << s.target;
    EXPECT_EQ(r->status, s.status) << s.method << " " << s.target;
    EXPECT_EQ(r->body, s.body) << s.method << " " << s.target;
    if (s.status == 400) {
      EXPECT_EQ(r->Header("content-type"), "text/plain; charset=utf-8");
    }
  }

  // Two requests in one packet: two replies, in order.
  ASSERT_TRUE(c.Send("GET /api/v1/models HTTP/1.1\r\nHost: x\r\n\r\nPOST /api/v1/fail HTTP/1.1\r\nHost: x\r\n"
                     "Content-Length: 0\r\n\r\n"));
  EXPECT_EQ(c.Read()->body, "models");
  EXPECT_EQ(c.Read()->body, "boom");

  // Connection: close is honoured.
  ASSERT_TRUE(c.Request("GET", "/api/v1/models", "", "Connection: close\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(ServerTest, AFailingRouteGets500AndTheServerServesOn) {
  Build();
  http_->Get("/throw", Route([](Context& c) -> asio::awaitable<Error> {
               co_await Sleep(1ms);  // thrown after a suspension, from the coroutine's own frame
               throw std::runtime_error("kaboom");
             }));
  http_->Get("/ok", Route(Text("fine")));
  Start();

  for (int i = 0; i < 2; ++i) {
    auto r = Fetch("GET", "/throw");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
  }
  EXPECT_TRUE(log_->Contains("panic recovered"));
  EXPECT_TRUE(log_->Contains("kaboom"));
  auto ok = Fetch("GET", "/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST_F(ServerTest, RequestLog) {
  Build();
  http_->Get("/v1/models", Route(Text("m")));
  http_->Get("/v1/x.json", Route(Text("{}")));
  Start();

  ASSERT_TRUE(Fetch("GET", "/v1/models", "", "User-Agent: probe/1.0\r\nX-Forwarded-For: 9.9.9.9\r\n"));
  ASSERT_TRUE(Fetch("GET", "/v1/x.json"));
  ASSERT_TRUE(Fetch("GET", "/nowhere"));
  http_.reset();  // every entry is written once the connections are gone

  const std::string text = log_->Text();
  // The entry's keys, in their order, on one line.
  auto entry_with = [&](std::initializer_list<std::string_view> parts) {
    for (std::size_t line = 0; line < text.size();) {
      const auto end = text.find('\n', line);
      const std::string_view l(text.data() + line, (end == std::string::npos ? text.size() : end) - line);
      std::size_t at = 0;
      bool all = true;
      for (auto p : parts) {
        at = l.find(p, at);
        if (at == std::string_view::npos) {
          all = false;
          break;
        }
      }
      if (all) return true;
      line = end == std::string::npos ? text.size() : end + 1;
    }
    return false;
  };
  EXPECT_TRUE(entry_with({"request:", "path=", "/v1/models", "method=", "GET", "status=200", "latency=", "client_ip=",
                          "9.9.9.9", "user_agent=", "probe/1.0"}))
      << text;
  EXPECT_TRUE(entry_with({"request:", "path=", "/nowhere", "status=404"})) << text;
  EXPECT_EQ(text.find("x.json"), std::string::npos) << text;
}

TEST_F(ServerTest, CorsOnlyWhenEnabled) {
  for (bool cors : {true, false}) {
    SCOPED_TRACE(cors ? "cors on" : "cors off");
    opts_.Http.Cors = cors;
    Build();
    std::atomic<int> calls{0};
    http_->Get("/v1/models", Route([&calls](Context& c) -> asio::awaitable<Error> {
                 ++calls;
                 c.Write("m");
                 co_return Error();
               }));
    Start();

    auto r = Fetch("GET", "/v1/models", "", "Origin: http://page.example\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "m");
    auto pre = Fetch("OPTIONS", "/v1/models", "",
                     "Origin: http://page.example\r\nAccess-Control-Request-Method: POST\r\n");
    ASSERT_TRUE(pre);
    if (cors) {
      EXPECT_EQ(r->Header("access-control-allow-origin"), "*");
      EXPECT_EQ(r->Header("access-control-allow-credentials"), "true");
      EXPECT_NE(r->Header("access-control-expose-headers").find("X-Internal-Secret"), std::string::npos);
      EXPECT_EQ(pre->status, 204);
      EXPECT_EQ(pre->Header("access-control-allow-methods"), "PUT,PATCH,POST,GET,DELETE,OPTIONS");
      EXPECT_EQ(pre->Header("access-control-allow-headers"), "*");
      EXPECT_EQ(pre->Header("access-control-max-age"), "86400");
      // The same origin as the host is no cross-origin request.
      auto same = Fetch("GET", "/v1/models", "", "Origin: http://127.0.0.1\r\n");
      EXPECT_EQ(same->Header("access-control-allow-origin"), "");
    } else {
      EXPECT_EQ(r->Header("access-control-allow-origin"), "");
      EXPECT_EQ(pre->status, 404);
      EXPECT_EQ(pre->Header("access-control-allow-methods"), "");
    }
    EXPECT_EQ(calls.load(), cors ? 2 : 1);  // the preflight never reaches the route
    TearDown();
  }
}

// The relay's shape: the route streams, waits between pieces, and ends with a failure text.
TEST_F(ServerTest, StreamingRoute) {
  Build();
  auto gate = std::make_shared<Gate>(server_->Executor());
  http_->Post("/stream", Route([gate](Context& c) -> asio::awaitable<Error> {
                c.SetHeader("Content-Type", "text/event-stream;charset=UTF-8");
                c.Write("data: one\n\n");
                c.Flush();
                co_await gate->Pass();
                c.Write("data: two\n\n");
                c.SetStatus(500);  // the head is out: ignored
                c.Flush();
                co_return Error("timeout");  // after streaming began: the last chunk
              }));
  http_->Post("/whole", Route([](Context& c) -> asio::awaitable<Error> {
                c.SetHeader("Content-Type", "application/json");
                c.SetStatus(400);
                c.Write(R"({"code":1})");
                co_return Error();
              }));
  Start();

  Client c(port_);
  ASSERT_TRUE(c.Request("POST", "/stream", "{}"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->chunked);
  EXPECT_EQ(head->Header("content-type"), "text/event-stream;charset=UTF-8");
  EXPECT_EQ(head->Header("content-length"), "");
  // The first piece arrives while the route still waits: it went out at once.
  EXPECT_EQ(c.ReadChunk(), "data: one\n\n");
  gate->Open(1);
  EXPECT_EQ(c.ReadChunk(), "data: two\n\n");
  EXPECT_EQ(c.ReadChunk(), "timeout");
  EXPECT_EQ(c.ReadChunk(), std::nullopt);  // the closing zero-length chunk

  // The same connection serves on, with no stray bytes; a reply without a flush goes out whole,
  // with its status and a length.
  ASSERT_TRUE(c.Request("POST", "/whole", "{}"));
  auto whole = c.Read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 400);
  EXPECT_FALSE(whole->chunked);
  EXPECT_EQ(whole->Header("content-length"), "10");
  EXPECT_EQ(whole->body, R"({"code":1})");
}

TEST_F(ServerTest, StreamsToOldPeersAndHeadRequests) {
  Build();
  RouteFunc stream = [](Context& c) -> asio::awaitable<Error> {
    c.Write("a");
    c.Flush();
    c.Write("b");
    co_return Error();
  };
  http_->Get("/s", Route(stream));
  http_->Head("/s", Route(stream));
  Start();

  Client old(port_);
  ASSERT_TRUE(old.Send("GET /s HTTP/1.0\r\n\r\n"));
  auto r = old.Read();  // no length, no chunks: the body ends with the connection
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->Header("connection"), "close");
  EXPECT_EQ(r->body, "ab");

  Client c(port_);
  ASSERT_TRUE(c.Request("HEAD", "/s"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->chunked);
  ASSERT_TRUE(c.Request("GET", "/s"));  // nothing of the HEAD reply is left on the wire
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->chunked);
  EXPECT_EQ(next->chunks, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ServerTest, ACallerThatDoesNotReadIsCutNotBuffered) {
  HttpSettings s;
  s.max_pending_write_bytes = 1u << 20;
  Build(s);
  std::promise<bool> cut;
  http_->Get("/flood", Route([&cut](Context& c) -> asio::awaitable<Error> {
               c.Flush();
               const std::string piece(64 << 10, 'x');
               // All in one turn of the strand: nothing can drain in between.
               for (int i = 0; i < 64 && c.Cancelled().empty(); ++i) c.Write(piece);
               cut.set_value(c.Cancelled() == kClientGone);
               co_return Error();
             }));
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Request("GET", "/flood"));
  EXPECT_TRUE(cut.get_future().get());
  EXPECT_TRUE(log_->Contains("reply bytes wait for a caller that does not read")) << log_->Text();
}

// The bound on waiting reply bytes counts only what a caller leaves unread: one whole reply of any
// size goes out as the caller reads it. A caller that takes nothing for the stall limit is cut, and
// the route learns that its answer did not arrive.
TEST_F(ServerTest, AWholeReplyOfAnySizeGoesOutAsTheCallerReadsIt) {
  HttpSettings s;
  s.max_pending_write_bytes = 1u << 20;
  s.write_stall = 500ms;
  Build(s);
  const std::string big(8u << 20, 'z');
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> delivered;
  http_->Get("/big", Route([&](Context& c) -> asio::awaitable<Error> {
               c.Write(big);
               const bool whole = co_await c.Reply().Delivered();
               std::lock_guard lock(mu);
               delivered.emplace_back(whole, std::string(c.Cancelled()));
               co_return Error();
             }));
  Start();
  const auto seen = [&](std::size_t n) {
    return Eventually([&] {
      std::lock_guard lock(mu);
      return delivered.size() == n;
    });
  };
  Client reader(port_);
  ASSERT_TRUE(reader.Request("GET", "/big"));
  auto r = reader.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), big.size());
  ASSERT_TRUE(seen(1));
  EXPECT_EQ(delivered[0], std::make_pair(true, std::string()));
  EXPECT_FALSE(log_->Contains("reply bytes wait")) << log_->Text();

  Client stopped(port_);
  ASSERT_TRUE(stopped.Request("GET", "/big"));  // and never reads
  ASSERT_TRUE(seen(2));
  EXPECT_EQ(delivered[1], std::make_pair(false, std::string(kCallerTooSlow)));
  EXPECT_TRUE(log_->Contains("reply bytes wait for a caller that does not read")) << log_->Text();
}

// A head must be whole within its limit once it has begun, even with no read timeout set; a
// connection that has sent nothing yet is idle, which no limit ends by default.
TEST_F(ServerTest, AHeadThatNeverEndsIsCutWhileAnIdleConnectionStays) {
  HttpSettings s;
  s.head_timeout = 300ms;
  Build(s);
  http_->Get("/fast", Route(Text("fast")));
  Start();
  Client idle(port_);
  Client partial(port_);
  ASSERT_TRUE(partial.Send("GET /fast HTTP/1.1\r\nHo"));
  EXPECT_TRUE(partial.PeerClosed());
  EXPECT_TRUE(log_->Contains("its request head did not arrive in time")) << log_->Text();
  ASSERT_TRUE(idle.Request("GET", "/fast"));
  auto r = idle.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast");
}

// A request whose body is still arriving is not in flight yet: making room closes it before a
// connection that waits, idle, for its next request.
TEST_F(ServerTest, MakingRoomClosesARequestStillArrivingBeforeAnIdleConnection) {
  HttpSettings s;
  s.max_connections = 2;
  Build(s);
  http_->Get("/fast", Route(Text("fast")));
  http_->Post("/fast", Route(Text("fast")));
  Start();
  Client idle(port_);
  ASSERT_TRUE(idle.Request("GET", "/fast"));
  ASSERT_TRUE(idle.Read());
  Client arriving(port_);
  ASSERT_TRUE(arriving.Send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabcd"));
  std::this_thread::sleep_for(100ms);
  Client newcomer(port_);
  EXPECT_TRUE(arriving.PeerClosed());
  for (Client* c : {&idle, &newcomer}) {
    ASSERT_TRUE(c->Request("GET", "/fast"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "fast");
  }
}

// A caller whose connection ends while its request is served has left, whether it reset the
// connection or only shut its sending side: a peer's end of input cannot be told from its leaving
// until something is written back, and a request that outlived its caller must give back its place.
// A caller that only half-closed still reads a definite end.
TEST_F(ServerTest, ACallerWhoLeavesCancelsTheRoutesWaits) {
  Build();
  auto gate = std::make_shared<Gate>(server_->Executor());
  std::atomic<int> entered{0};
  std::promise<std::string> seen;
  http_->Post("/wait", Route([&](Context& c) -> asio::awaitable<Error> {
                ++entered;
                const bool passed = co_await gate->Pass();
                seen.set_value(passed ? "passed" : std::string(c.Cancelled()));
                co_return Error(passed ? "passed" : std::string(c.Cancelled()));
              }));
  Start();
  {
    Client c(port_);
    ASSERT_TRUE(c.Request("POST", "/wait", "{}"));
    ASSERT_TRUE(Eventually([&] { return entered.load() == 1; }));
    c.ShutdownWrite();
    auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "client disconnected");
    EXPECT_EQ(reply->Header("connection"), "close");
    EXPECT_EQ(seen.get_future().get(), "client disconnected");
  }
  seen = std::promise<std::string>();
  {
    Client c(port_);
    ASSERT_TRUE(c.Request("POST", "/wait", "{}"));
    ASSERT_TRUE(Eventually([&] { return entered.load() == 2; }));
    c.Reset();
  }
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(f.get(), "client disconnected");
}

TEST_F(ServerTest, GracefulStopWaitsForRequestsInFlightAndNothingElse) {
  Build();
  auto entered = std::make_shared<Signal>();
  auto gate = std::make_shared<Gate>(server_->Executor());
  http_->Get("/slow", Route(Held(gate, [entered] { entered->Raise(); })));
  http_->Get("/fast", Route(Text("fast")));
  http_->Post("/fast", Route(Text("fast")));
  Start();

  Client idle(port_);
  ASSERT_TRUE(idle.Request("GET", "/fast"));
  ASSERT_TRUE(idle.Read());  // now an idle kept-alive connection
  // A request only half sent: its head and four of its hundred body bytes.
  Client partial(port_);
  ASSERT_TRUE(partial.Send("POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabcd"));
  Client half_head(port_);
  ASSERT_TRUE(half_head.Send("GET /fast HTTP/1.1\r\nHo"));

  Client busy(port_);
  ASSERT_TRUE(busy.Request("GET", "/slow"));
  ASSERT_TRUE(entered->WaitFor(kLong));
  ASSERT_TRUE(Eventually([&] { return http_->InFlight() == 1; }));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    http_->Stop();
    stopped = true;
  });
  // Every connection that is not serving a request is closed at once.
  EXPECT_TRUE(idle.PeerClosed());
  EXPECT_TRUE(partial.PeerClosed());
  EXPECT_TRUE(half_head.PeerClosed());
  Client late(port_);
  EXPECT_FALSE(late.Connected() && late.Request("GET", "/fast") && late.Read());  // no longer accepting
  EXPECT_FALSE(stopped.load());  // still waiting for /slow

  gate->Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(busy.PeerClosed());
  EXPECT_FALSE(log_->Contains("shutdown http server"));
  http_->Stop();  // again: nothing left to wait for
}

TEST_F(ServerTest, PauseLetsGoOfThePortAndStartupTakesItAgain) {
  Build();
  Start();
  opts_.Http.Port = port_;  // the same port each time, as the local API's
  Build();
  auto entered = std::make_shared<Signal>();
  auto gate = std::make_shared<Gate>(server_->Executor());
  http_->Get("/slow", Route(Held(gate, [entered] { entered->Raise(); })));
  http_->Get("/fast", Route(Text("fast")));
  EXPECT_EQ(http_->Status().Code(), Errc::not_listening);
  Start();
  EXPECT_FALSE(http_->Status());

  Client idle(port_);
  ASSERT_TRUE(idle.Request("GET", "/fast"));
  ASSERT_TRUE(idle.Read());
  Client busy(port_);
  ASSERT_TRUE(busy.Request("GET", "/slow"));
  ASSERT_TRUE(entered->WaitFor(kLong));

  ASSERT_FALSE(http_->Pause());
  EXPECT_EQ(http_->Status().Code(), Errc::paused);
  EXPECT_EQ(http_->Status().Text(), "paused");
  EXPECT_EQ(http_->Pause().Code(), Errc::not_listening);
  EXPECT_EQ(http_->Port(), 0);
  EXPECT_TRUE(idle.PeerClosed()) << "a kept-alive caller is not served through a pause";
  Client late(port_);
  EXPECT_FALSE(late.Connected());
  {
    // The port is free for another program while paused.
    auto other = NewServer(opts_, log_).value();
    auto taker = other->NewHttpServer();
    EXPECT_FALSE(taker.value()->Startup());
  }

  gate->Open();
  auto r = busy.Read();
  ASSERT_TRUE(r) << "the request in flight is answered";
  EXPECT_EQ(r->body, "done");
  EXPECT_TRUE(busy.PeerClosed());

  Start();
  EXPECT_FALSE(http_->Status());
  EXPECT_EQ(Fetch("GET", "/fast")->body, "fast");
  http_->Stop();
  EXPECT_EQ(http_->Status().Code(), Errc::stopped);
  EXPECT_EQ(http_->Startup().Code(), Errc::stopped);
}

// A stop that may not wait (a second Ctrl-C) or has waited its bound ends the requests in flight
// at once, each caller getting its error end, and then the connections.
TEST_F(ServerTest, CancelAndTheStopsBoundEndRequestsInFlight) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "the stop's bound" : "Cancel");
    HttpSettings s;
    s.stop_wait = bounded ? 200ms : kLong;
    Build(s);
    std::atomic<int> entered{0};
    auto gate = std::make_shared<Gate>(server_->Executor());
    http_->Get("/slow", Route(Held(gate, [&entered] { ++entered; })));
    Start();
    Client one(port_), two(port_);
    ASSERT_TRUE(one.Request("GET", "/slow"));
    ASSERT_TRUE(two.Request("GET", "/slow"));
    ASSERT_TRUE(Eventually([&] { return entered.load() == 2; }));
    std::thread stopper([&] { http_->Stop(); });
    if (!bounded) http_->Cancel();
    for (Client* c : {&one, &two}) {
      auto r = c->Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "server cancel");
      EXPECT_EQ(r->Header("connection"), "close");
      EXPECT_TRUE(c->PeerClosed());
    }
    stopper.join();
    EXPECT_EQ(http_->InFlight(), 0u);
    EXPECT_EQ(log_->Contains("shutdown http server"), bounded);
    gate.reset();  // before the service it waits on
    TearDown();
  }
}

TEST_F(ServerTest, RefusalsAreAnsweredAndLoggedWithoutTheRequest) {
  HttpSettings s;
  s.max_body_bytes = 1024;
  s.max_header_bytes = 2048;
  Build(s);
  std::atomic<int> calls{0};
  http_->Post("/echo", Route([&calls](Context& c) -> asio::awaitable<Error> {
                ++calls;
                c.Write(std::to_string(c.Body().size()));
                co_return Error();
              }));
  Start();

  auto at_limit = Fetch("POST", "/echo", std::string(1024, 'a'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body, "1024");

  // Each refused request carries a key and a body that must not reach the log.
  const std::string key = "Authorization: Bearer sk-refused-0a1b2c3d4e5f\r\n";
  const std::string body = "secret-body-of-the-caller";
  std::string big_body;
  while (big_body.size() < 0x800) big_body += body;
  big_body.resize(0x800);
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string reply;   // the reply's body; empty: not checked
    std::string entry;   // the log entry, after "from 127.0.0.1:<port>: "
  };
  const Case cases[] = {
      {"a declared length over the limit, refused before any body byte",
       "POST /echo HTTP/1.1\r\nHost: x\r\n" + key + "Content-Length: 4096\r\n\r\n", 413, "request body too large",
       "body limit exceeded"},
      {"chunks adding up to more than the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\n" + key + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + big_body +
           "\r\n0\r\n\r\n",
       413, "", "body limit exceeded"},
      {"a head over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\n" + key + "X-Big: " + std::string(4000, 'h') + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body,
       431, "", "header limit exceeded"},
      {"no request at all", "NOT A REQUEST\r\n\r\n", 400, "", "bad version"},
      {"a target that is no path", "GET nowhere HTTP/1.1\r\nHost: x\r\n" + key + "\r\n", 400, "", "bad target"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string prefix = fmt::format("http: {} {} from 127.0.0.1:", k.status, detail::StatusText(k.status));
    const std::size_t before = LinesWith(log_->Text(), prefix).size();
    Client c(port_);
    ASSERT_TRUE(c.Send(k.bytes));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (!k.reply.empty()) {
      EXPECT_EQ(r->body, k.reply);
    }
    EXPECT_EQ(r->Header("connection"), "close");
    // Logged before the answer went out: one info entry naming the caller and the reason.
    const auto lines = LinesWith(log_->Text(), prefix);
    ASSERT_EQ(lines.size(), before + 1) << log_->Text();
    EXPECT_NE(lines.back().find("[INFO]"), std::string::npos) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(": " + k.entry)) << lines.back();
  }
  EXPECT_FALSE(log_->Contains("secret-body")) << log_->Text();
  EXPECT_FALSE(log_->Contains("sk-refused")) << log_->Text();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, ExpectContinue) {
  Build();
  http_->Post("/echo", Route([](Context& c) -> asio::awaitable<Error> {
                c.Write(c.Body());
                co_return Error();
              }));
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("hello"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, OpenAPIDocumentUnderThePrefix) {
  opts_.Http.Path = "/api";
  Build();
  http_->Get("/v1/models", Route(Text(""), "LLMModels", {"openai"}));
  Handler post = Route(Text(""), "LLMCompletions", {"openai"});
  post.Args = "";
  post.Reply = boost::json::object{{"id", "x"}};
  http_->Post("/v1/models", post);
  http_->Post("/v1/embedding", Route(Text(""), "LLMCompletions", {"openai"}));
  Start();

  auto r = Fetch("GET", "/api/openapi.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("content-type"), "application/json");
  auto doc = json::Parse(r->body);
  ASSERT_TRUE(doc) << r->body;
  EXPECT_EQ(doc->at("openapi"), "3.0.3");
  EXPECT_EQ(doc->at("info").at("title"), "user-agent API");
  EXPECT_EQ(doc->at("info").at("description"), "");
  const auto& paths = doc->at("paths").as_object();
  EXPECT_EQ(paths.size(), 2u);  // the document's own route is not described
  const auto& models = paths.at("/api/v1/models").as_object();
  EXPECT_EQ(models.size(), 2u);  // two methods, one path entry
  EXPECT_EQ(models.at("get").at("summary"), "LLMModels");
  EXPECT_EQ(models.at("get").at("tags"), boost::json::array{"openai"});
  EXPECT_EQ(models.at("post").at("requestBody").at("content").at("application/json").at("schema").at("type"), "string");
  EXPECT_EQ(models.at("post").at("responses").at("200").at("content").at("application/json").at("schema").at("type"),
            "object");
  EXPECT_EQ(paths.at("/api/v1/embedding").at("post").at("summary"), "LLMCompletions");

  EXPECT_EQ(Fetch("GET", "/openapi.json")->status, 404);
  http_.reset();
  EXPECT_FALSE(log_->Contains("openapi.json"));  // fetches of the document are not logged
}

TEST_F(ServerTest, ConstructionAndListenFailures) {
  opts_.Http.Path = "api";
  server_ = NewServer(opts_, log_).value();
  EXPECT_EQ(server_->NewHttpServer().error().Text(), "the http.path must start with a /");

  opts_.Http.Path = "";
  opts_.Http.Address = "::1";  // an IPv6 address needs brackets in host:port
  Build();
  EXPECT_TRUE(http_->Startup());
  EXPECT_TRUE(log_->Contains("failed to listen on address"));

  opts_.Http.Address = "127.0.0.1";
  Build();
  Start();
  opts_.Http.Port = port_;
  auto other = NewServer(opts_, log_).value();
  auto second = other->NewHttpServer().value();
  auto err = second->Startup();
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find(std::to_string(port_)), std::string::npos) << err.Text();
  EXPECT_EQ(Fetch("GET", "/nowhere")->status, 404);  // the first one is unaffected
}

TEST_F(ServerTest, IdleConnectionsTimeOut) {
  opts_.Http.IdleTimeout = 1;
  Build();
  http_->Get("/fast", Route(Text("fast")));
  Start();
  Client c(port_);
  ASSERT_TRUE(c.Request("GET", "/fast"));
  ASSERT_TRUE(c.Read());
  EXPECT_TRUE(c.PeerClosed());  // within the client's own 10 s limit
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  Build();
  http_->Get("/echo", Route([](Context& c) -> asio::awaitable<Error> {
               co_await Sleep(1ms);
               c.Write(*c.Query("n"));
               co_return Error();
             }));
  Start();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Client c(port_);
      for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(t * 100 + i);
        if (c.Request("GET", "/echo?n=" + n) && c.Read()->body == n) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

// A host whose own serving machinery fails, as nothing in the real one is known to: its chain has
// no recovery step.
class BrokenHost final : public detail::SessionHost {
 public:
  explicit BrokenHost(std::shared_ptr<logging::Logger> log)
      : log_(log), routes_(option::Options{}) {
    routes_.Use([](Context&) -> asio::awaitable<void> {
      throw std::runtime_error("serving machinery broke");
      co_return;
    });
  }
  const detail::ServeConfig& Config() const override { return cfg_; }
  const detail::Routes& Table() const override { return routes_; }
  bool ShuttingDown() const override { return false; }
  void ErrorLog(std::string_view line) override { log_->Info(line); }
  logging::Logger& Log() override { return *log_; }
  bool ReserveBody(std::size_t) override { return true; }
  void ReleaseBody(std::size_t) override {}

 private:
  detail::ServeConfig cfg_;
  std::shared_ptr<logging::Logger> log_;
  detail::Routes routes_;
};

// Holds the soft open-file limit below the lowest free descriptor, so that the process can open no
// more, and puts the limit back when it goes.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    setrlimit(RLIMIT_NOFILE, &low);
  }
  ~OutOfDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// Failures the service used to swallow: each leaves exactly one entry, and serving goes on.
TEST_F(ServerTest, FaultsAreLoggedAndServingGoesOn) {
  struct Case {
    std::string name;
    std::function<void()> provoke;
    std::string level;
    std::string entry;  // a part of the one entry the fault leaves
  };
  const Case cases[] = {
      {"a handler that throws on a service thread",
       [this] {
         asio::post(server_->Executor(), [] { throw std::runtime_error("handler broke"); });
         ASSERT_TRUE(Eventually([this] { return log_->Contains("handler broke"); }));
       },
       "[ERROR]", R"(service thread fault: err="handler broke")"},
      {"a connection whose serving machinery throws",
       [this] {
         BrokenHost host(log_);
         asio::io_context io;
         asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
         Client c(acceptor.local_endpoint().port());
         auto strand = asio::make_strand(io);
         asio::ip::tcp::socket socket(strand);
         acceptor.accept(socket);
         detail::StartSession(host, std::move(socket), strand, [] {});
         std::thread runner([&io] { io.run(); });
         ASSERT_TRUE(c.Request("GET", "/"));
         EXPECT_TRUE(c.PeerClosed());  // its state is unknown: cut
         runner.join();
       },
       "[ERROR]", "http connection fault: remote=127.0.0.1:"},
      {"accepting with no descriptor left",
       [this] {
         Client c(port_, 10, false);
         {
           OutOfDescriptors out;
           ASSERT_TRUE(c.Connect());  // the connection waits in the listen queue
           ASSERT_TRUE(Eventually([this] { return log_->Contains("Accept error"); }));
           std::this_thread::sleep_for(100ms);  // ten more tries, each failing the same way
         }
         ASSERT_TRUE(c.Request("GET", "/ok"));
         auto r = c.Read();  // accepted at the next try
         ASSERT_TRUE(r);
         EXPECT_EQ(r->body, "fine");
       },
       "[INFO]", "http: Accept error: accept tcp 127.0.0.1:0: Too many open files; retrying in 10ms"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    log_ = std::make_shared<logging::CaptureLogger>();
    HttpSettings s;
    s.accept_retry = 10ms;
    Build(s);
    http_->Get("/ok", Route(Text("fine")));
    Start();
    k.provoke();
    auto ok = Fetch("GET", "/ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->body, "fine");
    const auto lines = LinesWith(log_->Text(), k.entry);
    ASSERT_EQ(lines.size(), 1u) << log_->Text();
    EXPECT_NE(lines[0].find(k.level), std::string::npos) << lines[0];
    TearDown();
  }
}

TEST_F(ServerTest, ConnectionCapClosesTheLongestIdleNeverARequestInFlight) {
  HttpSettings s;
  s.max_connections = 3;
  Build(s);
  std::atomic<int> entered{0};
  auto gate = std::make_shared<Gate>(server_->Executor());
  http_->Get("/slow", Route(Held(gate, [&entered] { ++entered; })));
  http_->Get("/fast", Route(Text("fast")));
  Start();

  // Idle since their acceptance, oldest first; half a head is no request in flight yet.
  Client a(port_);
  ASSERT_TRUE(a.Send("GET /fast HTTP/1.1\r\nHo"));
  Client b(port_);
  Client c(port_);
  Client d(port_);  // the fourth: the longest idle makes room
  EXPECT_TRUE(a.PeerClosed());
  Client e(port_);
  EXPECT_TRUE(b.PeerClosed());
  const std::string made_room = "http: 3 connections open, the limit: closing the longest idle ones";
  EXPECT_EQ(LinesWith(log_->Text(), made_room).size(), 1u) << log_->Text();  // once for the burst

  // Every connection held has a request in flight: newcomers are refused, and no request is cut.
  for (Client* busy : {&c, &d, &e}) ASSERT_TRUE(busy->Request("GET", "/slow"));
  ASSERT_TRUE(Eventually([&] { return entered.load() == 3; }));
  Client f(port_);
  EXPECT_TRUE(f.PeerClosed());
  Client g(port_);
  EXPECT_TRUE(g.PeerClosed());
  EXPECT_EQ(LinesWith(log_->Text(), "http: refused the connection from 127.0.0.1:").size(), 1u) << log_->Text();
  EXPECT_NE(log_->Text().find("all 3 connections are busy"), std::string::npos);

  gate->Open();
  for (Client* busy : {&c, &d, &e}) {
    auto r = busy->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
  // Idle again, they make room for the next caller once their replies are out.
  ASSERT_TRUE(Eventually([&] {
    Client h(port_);
    if (!h.Request("GET", "/fast")) return false;
    auto r = h.Read();
    return r && r->body == "fast";
  }));
}

TEST(OpenFileLimit, RaisedToTheHardLimitWhenTheServiceStarts) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no hard limit to raise to";
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max - 1, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto log = std::make_shared<logging::CaptureLogger>();
  option::Options opts;
  auto srv = NewServer(opts, log).value();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, lim.rlim_max);
  EXPECT_TRUE(log->Contains(fmt::format("open file limit raised: from={} to={}", lim.rlim_cur, lim.rlim_max)))
      << log->Text();
  auto again = RaiseOpenFileLimit();  // nothing left to raise
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, again->after);
}

}  // namespace
}  // namespace pellorand::server
