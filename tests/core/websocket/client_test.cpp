// The reconnecting client against real servers on loopback.
#include "core/websocket/client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <boost/asio/ip/tcp.hpp>

#include "client_fixture.hpp"

namespace pellorand::websocket {
namespace {

namespace asio = boost::asio;
using namespace testing;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A loopback port with nothing listening on it.
std::uint16_t refusedPort() {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor closes when the function returns, so a
  // later dial to that port is refused at once instead of timing out.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(Backoff, WaitsFollowTheStrategyJitterAndBounds) {
  using std::chrono::seconds;
  const ReconnectConfig defaults;
  struct Case {
    std::string name;
    ReconnectConfig cfg;
    double r;
    std::vector<std::pair<int, nanoseconds>> waits;  // failure count, wait
  };
  auto with = [](auto f) {
    ReconnectConfig c;
    f(c);
    return c;
  };
  const auto noJitter = with([](ReconnectConfig& c) { c.Jitter = false; });
  // Only the strategy and the unit change; jitter keeps its default of on, so this config alone
  // shows the 1 s floor.
  const auto fixed200 = with([](ReconnectConfig& c) {
    c.BackoffStrategy = BackoffFixed;
    c.InitialInterval = milliseconds(200);
  });
  const auto linear = with([](ReconnectConfig& c) {
    c.BackoffStrategy = BackoffLinear;
    c.Jitter = false;
  });
  const auto unknown = with([](ReconnectConfig& c) {
    c.BackoffStrategy = static_cast<BackoffStrategy>(7);
    c.Jitter = false;
    c.InitialInterval = seconds(3);
  });
  // Worked row: r = 31/32 shifts by (2 * 31/32 - 1) / 4 = 15/64, so the first wait is 1.234375 s
  // and the fifth 16 s * 1.234375 = 19.75 s. The seventh would be 79 s and is cut to 60 s, so
  // jitter cannot push a wait past the cap. The saturating row raises MaxInterval to the largest
  // value as well, or the ordinary cap would hide the overflow it looks for.
  const std::vector<Case> cases = {
      // r = 0 shifts down by a full quarter, r -> 1 up by almost a quarter, r = 0.5 not at all.
      {"default, lowest", defaults, 0.0,
       {{1, seconds(1)}, {2, milliseconds(1500)}, {3, seconds(3)}, {4, seconds(6)}, {5, seconds(12)},
        {6, seconds(24)}, {7, seconds(48)}, {8, seconds(60)}, {9, seconds(60)}, {300, seconds(60)},
        {100000, seconds(60)}}},
      {"default, middle", defaults, 0.5,
       {{1, seconds(1)}, {2, seconds(2)}, {3, seconds(4)}, {6, seconds(32)}, {7, seconds(60)}}},
      {"default, near highest", defaults, 31.0 / 32,
       {{1, nanoseconds(1'234'375'000)}, {2, nanoseconds(2'468'750'000)}, {5, nanoseconds(19'750'000'000)},
        {6, nanoseconds(39'500'000'000)}, {7, seconds(60)}}},
      {"default, three quarters", defaults, 0.75,
       {{1, milliseconds(1125)}, {2, milliseconds(2250)}, {5, seconds(18)}, {6, seconds(36)}, {7, seconds(60)}}},
      {"exponential without jitter", noJitter, 0.0,
       {{1, seconds(1)}, {2, seconds(2)}, {6, seconds(32)}, {7, seconds(60)}, {64, seconds(60)}, {1100, seconds(60)}}},
      {"fixed 200ms without jitter", with([&](ReconnectConfig& c) { c = fixed200; c.Jitter = false; }), 0.0,
       {{1, milliseconds(200)}, {50, milliseconds(200)}}},
      {"fixed 200ms with jitter has a 1s floor", fixed200, 31.0 / 32, {{1, seconds(1)}, {9, seconds(1)}}},
      {"linear", linear, 0.0, {{1, seconds(1)}, {2, seconds(2)}, {45, seconds(45)}, {61, seconds(60)}}},
      {"unknown strategy waits the unit", unknown, 0.0, {{1, seconds(3)}, {10, seconds(3)}}},
      {"linear saturates", with([&](ReconnectConfig& c) { c = linear; c.InitialInterval = nanoseconds::max() / 2; c.MaxInterval = nanoseconds::max(); }),
       0.0, {{3, nanoseconds::max()}}},
  };
  for (const auto& c : cases) {
    for (const auto& [n, want] : c.waits) {
      EXPECT_EQ(calculateBackoffInterval(c.cfg, n, [&] { return c.r; }).count(), want.count())
          << c.name << ", failure " << n;
    }
  }
}

class ClientTest : public ClientFixture {
 protected:
  // Bounds the wait so that a loop that hangs shows up as an unexpected error. An Error converts
  // to true when it holds a failure, so EXPECT_FALSE(result(loop)) means the loop ended without
  // one. The future is shared because the fixture keeps a copy and waits on it too.
  static Error result(std::shared_future<Error>& loop, std::chrono::milliseconds limit = 10s) {
    if (loop.wait_for(limit) != std::future_status::ready) return Error("loop did not end");
    return loop.get();
  }
};

// The shape of a version 4 UUID without dashes: 12 + 1 + 3 + 1 + 15 = 32 lower-case hex digits,
// with the version digit 4 at index 12 and the variant digit, 8 to b, at index 16.
bool isSessionId(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")); }

TEST_F(ClientTest, PeerCloseRedialsAtOnceWithANewSession) {
  BeastServer server;
  auto client = make(server.Url());
  Events events;
  client->OnOpen([&] { events.Add("open"); });
  client->OnReconnect([&](int n) { events.Add("reconnect:" + std::to_string(n)); });
  client->OnReconnectFail([&](int n, const Error&) { events.Add("fail:" + std::to_string(n)); });
  client->OnDisconnect([&](const std::string& e) { events.Add("disconnect:" + e); });
  client->OnConnectionEnd([&](const std::string& id) { events.Add("end:" + id); });
  EXPECT_EQ(client->SessionId(), "");
  EXPECT_EQ(client->GetState(), StateDisconnected);

  auto loop = run(client);
  // WaitConnected is a coroutine: it runs on the pool while the test thread blocks on its future.
  EXPECT_FALSE(Start(pool_.get_executor(), client->WaitConnected(10s)).get());
  EXPECT_TRUE(client->IsConnected());
  const std::string first = client->SessionId();
  EXPECT_TRUE(isSessionId(first)) << first;
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 1; }));

  server.CloseConn(0, 1001, "going away");
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 2; }));
  ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }));
  const std::string second = client->SessionId();
  EXPECT_TRUE(isSessionId(second)) << second;
  EXPECT_NE(first, second);
  // The client can already report itself connected while callbacks are still to come, so wait for
  // all six before comparing. OnReconnect also fires for the very first connection; its number
  // counts the failed dials before the success, 0 both times here.
  ASSERT_TRUE(events.WaitSize(6));
  EXPECT_EQ(events.Get(), (std::vector<std::string>{"open", "reconnect:0", "disconnect:connection closed",
                                                    "end:" + first, "open", "reconnect:0"}));
  // The redial did not wait: no failed dial, no back-off.
  EXPECT_EQ(logger_->Count("connection failed, retrying"), 0u);
  // The close code reaches the log only; the disconnect callback gets just the text.
  auto closed = logger_->Entries("connection closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].at("code").as_int64(), 1001);
  auto failed = logger_->Entries("handle connection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("error").as_string(), "connection closed");
  EXPECT_EQ(logger_->Count("connecting"), 2u);
  auto connected = logger_->Entries("connected");
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[0].at("addr").as_string(), server.Url());
  // Both handshakes must carry the header set by the fixture's make and the path of the URL, so a
  // redial sends the same request as the first dial.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(server.Snapshot(i).client_id, "42");
    EXPECT_EQ(server.Snapshot(i).target, "/gateway");
  }

  // A second Close must also succeed. Ending the loop here matters because the callbacks refer to
  // events, a local that is gone before the fixture does its own closing.
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(result(loop));
  EXPECT_EQ(client->SessionId(), second);  // never cleared
  EXPECT_EQ(client->SendBinary("late").Text(), "connection not available");
}

TEST_F(ClientTest, RefusedDialsBackOffUntilMaxRetries) {
  ClientConfig cfg;
  cfg.reconnect.InitialInterval = 20ms;
  // Without jitter the waits are exactly 20, 40 and 80 ms; with it, the 1 s floor would replace
  // them.
  cfg.reconnect.Jitter = false;
  cfg.reconnect.MaxRetries = 3;
  auto client = make("ws://127.0.0.1:" + std::to_string(refusedPort()) + "/", cfg);
  // Filled on a pool thread without a lock. That holds because the test reads it only after the
  // loop's future is ready.
  std::vector<int> fails;
  std::vector<ConnectionState> states_at_fail;
  client->OnReconnectFail([&](int n, const Error& e) {
    fails.push_back(n);
    EXPECT_NE(e.Text().find("refused"), std::string::npos) << e.Text();
  });
  client->OnOpen([] { ADD_FAILURE() << "connected to a refused port"; });
  const auto start = std::chrono::steady_clock::now();
  auto loop = run(client);
  // MaxRetries counts the dials after the first: three retries make four dials. The fourth failure
  // ends the loop, so it appears in this error but brings no callback and no retry entry.
  EXPECT_EQ(result(loop).Text(), "max reconnect attempts reached: 4");
  // 20 + 40 + 80 ms of back-off at least; the upper bound is loose on purpose.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_EQ(fails, (std::vector<int>{1, 2, 3}));
  auto retries = logger_->Entries("connection failed, retrying");
  ASSERT_EQ(retries.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(retries[i].at("@level").as_string(), "warn");
    EXPECT_EQ(retries[i].at("attempt").as_int64(), i + 1);
  }
  EXPECT_EQ(logger_->Count("connecting"), 4u);
  EXPECT_EQ(client->GetState(), StateDisconnected);
}

TEST_F(ClientTest, DisabledReconnectEndsWithTheDialError) {
  ClientConfig cfg;
  // With reconnecting off, the loop returns the error of its single dial unchanged instead of the
  // text about reached attempts, and OnReconnectFail stays silent because no retry follows.
  cfg.reconnect.Enable = false;
  auto client = make("ws://127.0.0.1:" + std::to_string(refusedPort()) + "/", cfg);
  bool failed_callback = false;
  client->OnReconnectFail([&](int, const Error&) { failed_callback = true; });
  auto loop = run(client);
  const Error err = result(loop);
  EXPECT_NE(err.Text().find("connection refused"), std::string::npos) << err.Text();
  EXPECT_FALSE(failed_callback);
  EXPECT_EQ(client->GetState(), StateDisconnected);
  EXPECT_EQ(logger_->Count("connecting"), 1u);
}

TEST_F(ClientTest, DialThatNeverCompletesIsBounded) {
  // The kernel completes the TCP handshake from the backlog; no one ever answers the upgrade.
  asio::io_context io;
  // Must stay open until the loop has ended: without a listener the dial would fail at once and
  // the time limit would not be tested.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  ClientConfig cfg;
  cfg.reconnect.Enable = false;
  cfg.dial_timeout = 200ms;
  auto client = make("ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", cfg);
  auto loop = run(client);
  const Error err = result(loop);
  EXPECT_NE(err.Text().find("timed out after 0.2s"), std::string::npos) << err.Text();
}

TEST_F(ClientTest, WaitConnected) {
  BeastServer server;
  ClientConfig cfg;
  cfg.reconnect.InitialInterval = 10ms;
  // This client keeps failing to dial, so its 50 ms wait can only run out.
  auto never = make("ws://127.0.0.1:" + std::to_string(refusedPort()) + "/", cfg);
  auto never_loop = run(never);
  EXPECT_EQ(Start(pool_.get_executor(), never->WaitConnected(50ms)).get().Text(),
            "timeout waiting for agent connection");

  auto ctx = std::make_shared<Signal>();
  auto cancelled = make("ws://127.0.0.1:" + std::to_string(refusedPort()) + "/", cfg, ctx);
  // No loop runs for this client, so nothing but the signal can end the 60 s wait within the 5 s
  // allowed below.
  auto waiting = Start(pool_.get_executor(), cancelled->WaitConnected(60s));
  ctx->Raise();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());  // cancellation is not a time-out

  auto good = make(server.Url());
  auto good_loop = run(good);
  EXPECT_FALSE(Start(pool_.get_executor(), good->WaitConnected(10s)).get());
  // With a limit of zero the call still succeeds, so an existing connection counts before the time
  // limit does.
  EXPECT_FALSE(Start(pool_.get_executor(), good->WaitConnected(0ms)).get());
}

TEST_F(ClientTest, SendingNeedsAnOpenConnection) {
  BeastServer server(/*echo=*/true);
  auto client = make(server.Url());
  // No loop has run yet. The message is refused, not queued for a later connection.
  EXPECT_EQ(client->SendBinary("x").Text(), "connection not available");
  EXPECT_EQ(client->SendText("x").Text(), "connection not available");

  Events got;
  // The handlers are coroutines and take the payload by value. The server echoes each message in
  // its own kind, so the prefixes show that text and binary reach the right handler.
  client->OnText([&](std::string p) -> asio::awaitable<void> {
    got.Add("text:" + p);
    co_return;
  });
  client->OnBinary([&](std::string p) -> asio::awaitable<void> {
    got.Add("binary:" + p);
    co_return;
  });
  auto loop = run(client);
  ASSERT_FALSE(Start(pool_.get_executor(), client->WaitConnected(10s)).get());
  EXPECT_FALSE(client->SendText("hello"));
  // The explicit length is needed because the payload starts with a zero byte, where a plain C
  // string would end.
  EXPECT_FALSE(client->SendBinary(std::string("\0\x01\x02", 3)));
  ASSERT_TRUE(got.WaitSize(2));
  EXPECT_EQ(got.Get(), (std::vector<std::string>{"text:hello", "binary:" + std::string("\0\x01\x02", 3)}));

  EXPECT_FALSE(client->Close());
  // Checked before the loop's end is awaited: sends are refused from the moment Close returns.
  EXPECT_EQ(client->SendBinary("x").Text(), "connection not available");
  EXPECT_FALSE(result(loop));
}

TEST_F(ClientTest, SendsFromManyThreadsArriveWhole) {
  BeastServer server;
  auto client = make(server.Url());
  auto loop = run(client);
  ASSERT_FALSE(Start(pool_.get_executor(), client->WaitConnected(10s)).get());
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop changes it; the references stay valid because the
    // threads are joined before the function goes on.
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes vary so that a torn frame would show.
        EXPECT_FALSE(client->SendBinary(std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i * 97, 'a' + t)));
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(Eventually([&] { return server.Snapshot(0).messages.size() == kThreads * kEach; }));
  // Messages of different threads may interleave in any way, so the order is checked per sender,
  // with next[t] as the number expected from thread t.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : server.Snapshot(0).messages) {
    EXPECT_FALSE(m.text);
    // The payload starts with the sender's number as one digit, which works while kThreads is at
    // most 10. The range checks guard the index into next.
    const int t = m.payload[0] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    const int i = next[t]++;  // one sender's messages keep their order
    EXPECT_EQ(m.payload, std::to_string(t) + ":" + std::to_string(i) + ":" + std::string(i * 97, 'a' + t));
  }
}

TEST_F(ClientTest, ProtocolViolationEndsTheConnectionAndTheClientRedials) {
  // 0x81 is a final text frame. The third argument masks it, which RFC 6455 forbids a server to
  // do, so the first connection breaks the protocol and the second behaves.
  RawPeer peer([](int index) { return index == 0 ? Frame(0x81, "hi", 0x11223344u) : Frame(0x81, "welcome"); });
  auto client = make(peer.Url());
  Events got;
  client->OnText([&](std::string p) -> asio::awaitable<void> {
    got.Add(p);
    co_return;
  });
  auto loop = run(client);
  ASSERT_TRUE(got.WaitFor("welcome"));
  // The payload of the faulty frame must not reach the handler; only the message from the second
  // connection does.
  EXPECT_EQ(got.Get(), std::vector<std::string>{"welcome"});
  EXPECT_EQ(peer.Accepted(), 2);
  auto failed = logger_->Entries("read message failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].at("error").as_string().find("was masked"), std::string::npos);
  EXPECT_EQ(logger_->Count("handle connection failed"), 1u);
  EXPECT_NE(peer.RequestOf(1).find("X-Client-Id: 42\r\n"), std::string::npos) << peer.RequestOf(1);
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(result(loop));
}

TEST_F(ClientTest, CloseEndsTheLoopWhileWaitingBetweenDials) {
  ClientConfig cfg;
  // Far longer than the test may take. Even if the default cap of 60 s cuts it, the wait outlasts
  // the 5 s allowed for the loop's end, so only Close can end it in time.
  cfg.reconnect.InitialInterval = std::chrono::hours(1);
  cfg.reconnect.Jitter = false;
  auto client = make("ws://127.0.0.1:" + std::to_string(refusedPort()) + "/", cfg);
  auto loop = run(client);
  // Wait for both the log entry and the state, so that Close comes between two dials and not
  // during the first one.
  ASSERT_TRUE(logger_->WaitFor("connection failed, retrying"));
  ASSERT_TRUE(Eventually([&] { return client->GetState() == StateReconnecting; }));
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(result(loop, 5s));
  EXPECT_EQ(client->GetState(), StateReconnecting);  // the loop's end leaves the state alone
}

TEST_F(ClientTest, CancellationEndsAServingLoop) {
  BeastServer server;
  auto ctx = std::make_shared<Signal>();
  auto client = make(server.Url(), {}, ctx);
  auto loop = run(client);
  ASSERT_FALSE(Start(pool_.get_executor(), client->WaitConnected(10s)).get());
  ctx->Raise();
  // Cancellation ends the loop with an error, whereas Close ends it with none; callers can tell
  // the two apart.
  EXPECT_EQ(result(loop, 5s).Text(), "context canceled");
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(ClientTest, OnlyOneReconnectLoopRuns) {
  BeastServer server;
  auto client = make(server.Url());
  auto loop = run(client);
  ASSERT_FALSE(Start(pool_.get_executor(), client->WaitConnected(10s)).get());
  // The second call fails at once and leaves the first loop alone: the server still sees a single
  // connection.
  EXPECT_EQ(Start(pool_.get_executor(), client->ConnectWithReconnect()).get().Text(), "reconnect loop already running");
  EXPECT_EQ(server.Connections(), 1u);
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(result(loop));
}

TEST_F(ClientTest, ConnectDialsOnceWithoutServing) {
  BeastServer server(/*echo=*/true);
  auto client = make(server.Url());
  // Connect returns once the dial is done and starts no loop, so run is not used and the fixture
  // has no future to wait for. Sending works all the same.
  EXPECT_FALSE(Start(pool_.get_executor(), client->Connect()).get());
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(isSessionId(client->SessionId()));
  EXPECT_FALSE(client->SendText("sent"));
  ASSERT_TRUE(Eventually([&] { return server.Snapshot(0).messages.size() == 1; }));
  EXPECT_FALSE(client->Close());
  // Close must also hang up on the server's side when no loop is there to do it.
  ASSERT_TRUE(Eventually([&] { return server.Snapshot(0).ended; }));

  ClientConfig cfg;
  cfg.reconnect.Enable = false;
  auto refused = make("ws://127.0.0.1:" + std::to_string(refusedPort()) + "/", cfg);
  // The dial error comes straight back to the caller, and the state returns to disconnected.
  EXPECT_NE(Start(pool_.get_executor(), refused->Connect()).get().Text().find("refused"), std::string::npos);
  EXPECT_EQ(refused->GetState(), StateDisconnected);
}

TEST_F(ClientTest, BadAddressesFailTheDial) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/", "scheme must be ws or wss"},
      {"not a url", "parse address"},
      {"ws:///path", "no host"},
  };
  for (const auto& c : cases) {
    ClientConfig cfg;
    cfg.reconnect.Enable = false;
    // Constructing a client with a bad address succeeds; the error first appears when it dials.
    auto client = make(c.url, cfg);
    EXPECT_NE(Start(pool_.get_executor(), client->Connect()).get().Text().find(c.error), std::string::npos) << c.url;
  }
  ClientConfig cfg;
  cfg.header = {{"X-Bad", "a\r\nInjected: yes"}};
  // Built by hand because the fixture's make overwrites cfg.header. A line break in a value would
  // start a new header line in the handshake request, so the dial is refused; the error names the
  // header but leaves its value out.
  auto client = std::make_shared<Client>(pool_.get_executor(), "ws://127.0.0.1:1/", nullptr, logger_, cfg);
  EXPECT_EQ(Start(pool_.get_executor(), client->Connect()).get().Text(), "invalid value of handshake header X-Bad");
}

}  // namespace
}  // namespace pellorand::websocket
