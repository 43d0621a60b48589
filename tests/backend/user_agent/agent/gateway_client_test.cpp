// The client of one gateway address: dialling, waiting for a connection, the pending requests.
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"

namespace pellorand::agent {
namespace {

using namespace testing_gateway;

// After failed dials the client waits longer each time; the connection it finally makes has a new
// session id, and when that connection ends the client dials again at once.
TEST_F(GatewayTest, ClientBacksOffAfterFailedDialsAndRedialsAtOnceAfterALostConnection) {
  const int port = RefusedPort();
  settings.reconnect.InitialInterval = 100ms;
  settings.reconnect.Jitter = false;
  auto client = Client("ws://127.0.0.1:" + std::to_string(port) + "/");
  client->Start();
  client->Start();  // one dial loop only
  ASSERT_TRUE(Eventually([&] { return Logged("connection failed, retrying") >= 2; }));
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->SessionId(), "");
  const auto log = logger->Text();
  EXPECT_NE(log.find("attempt=1 interval=100ms"), std::string::npos) << log;
  EXPECT_NE(log.find("attempt=2 interval=200ms"), std::string::npos) << log;

  testing::Simulator sim({}, port);
  ASSERT_FALSE(WaitConnected(client, 20s, 20s));
  const std::string first = client->SessionId();
  EXPECT_TRUE(IsId(first)) << first;
  EXPECT_FALSE(WaitConnected(client, 0ms, 0ms));
  const auto retries = Logged("connection failed, retrying");

  auto lost = Send(client, Request({{"model", "echo"}, {"sim_fault", "drop"}}));
  ASSERT_TRUE(lost.LastFailure()) << lost.err.Text() << lost.ended.Text();
  EXPECT_EQ(lost.LastFailure()->Message, kConnectionLost);
  ASSERT_FALSE(WaitConnected(client, 20s, 20s));
  EXPECT_NE(client->SessionId(), first);
  EXPECT_TRUE(IsId(client->SessionId()));
  EXPECT_EQ(Logged("connection failed, retrying"), retries) << logger->Text();
  // The simulator may say so a moment after the client has its connection.
  EXPECT_TRUE(Eventually([&] { return Occurrences(sim.proc->Output(), "ws connected client_id=42") == 2; }, 10s))
      << sim.proc->Output();
}

TEST_F(GatewayTest, DiallingEndsAfterMaxRetriesOrWhenDisabled) {
  struct Case {
    std::string name;
    websocket::ReconnectConfig reconnect;
    std::string last_message;
    std::size_t dials;
    std::chrono::milliseconds least;  // the back-off waits before the end
  };
  auto with = [](auto f) {
    websocket::ReconnectConfig c;
    c.InitialInterval = 20ms;
    c.Jitter = false;
    f(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"three retries", with([](auto& c) { c.MaxRetries = 3; }), "max reconnect attempts reached", 4, 140ms},
      {"disabled", with([](auto& c) { c.Enable = false; }), "connection failed", 1, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger = std::make_shared<logging::CaptureLogger>(logging::Level::Debug);
    settings.reconnect = c.reconnect;
    auto client = Client(RefusedAddress());
    const auto start = Clock::now();
    client->Start();
    ASSERT_TRUE(Eventually([&] { return Logged(c.last_message) == 1; })) << logger->Text();
    EXPECT_GE(Clock::now() - start, c.least);
    EXPECT_EQ(Logged("connecting"), c.dials);
    EXPECT_NE(logger->Text().find("connection refused"), std::string::npos) << logger->Text();
    // Nobody waits for a client that has stopped dialling.
    EXPECT_EQ(WaitConnected(client, 20s, 20s).Text(), kNotConnected);
  }
}

TEST_F(GatewayTest, WaitConnectedEndsOnTheLimitTheGraceCloseOrCancellation) {
  settings.reconnect.InitialInterval = 1h;
  settings.reconnect.Jitter = false;
  auto client = Client(RefusedAddress());
  client->Start();
  ASSERT_TRUE(Eventually([&] { return Logged("connection failed, retrying") == 1; }));

  auto start = Clock::now();
  EXPECT_EQ(WaitConnected(client, 200ms, 60s).Text(), kTimeoutWaitingForConnection);
  EXPECT_GE(Clock::now() - start, 200ms);
  start = Clock::now();
  EXPECT_EQ(WaitConnected(client, 60s, 200ms).Text(), kNotConnected);
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_LT(Clock::now() - start, 10s);

  // The caller of a waiting coroutine gives up: the wait ends at once.
  auto strand = asio::make_strand(pool);
  asio::cancellation_signal cancel;
  auto waiting = asio::co_spawn(strand, client->WaitConnected(60s, 60s),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().Text(), kCanceled);

  // Closing the client ends every wait for it.
  auto closing = asio::co_spawn(asio::make_strand(pool), client->WaitConnected(60s, 60s), asio::use_future);
  ASSERT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  client->Close();
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closing.get().Text(), kNotConnected);
}

TEST_F(GatewayTest, CloseEndsPendingRequestsAndLaterSends) {
  testing::Simulator sim({"--quiet"});
  auto client = Client(sim.Address());
  EXPECT_EQ(Send(client, Request(Prompt("echo", "early"))).err.Text(), kConnectionNotAvailable);
  EXPECT_EQ(client->PendingCount(), 0u);

  client->Start();
  ASSERT_FALSE(WaitConnected(client, 20s, 20s));
  auto stalled = asio::co_spawn(asio::make_strand(pool),
                                SendOn(client, Request({{"model", "echo"}, {"sim_fault", "stall"}}), false, 20s),
                                asio::use_future);
  ASSERT_TRUE(Eventually([&] { return client->PendingCount() == 1; }));
  client->Close();
  ASSERT_EQ(stalled.wait_for(5s), std::future_status::ready);
  auto out = stalled.get();
  ASSERT_TRUE(out.LastFailure()) << out.err.Text() << out.ended.Text();
  EXPECT_EQ(out.LastFailure()->Message, kConnectionLost);
  EXPECT_EQ(client->PendingCount(), 0u);
  EXPECT_EQ(Send(client, Request(Prompt("echo", "late"))).err.Text(), kConnectionNotAvailable);
  EXPECT_FALSE(client->IsConnected());
}

TEST_F(GatewayTest, LateReplyIsResponseNotFound) {
  testing::Simulator sim({"--latency-ms", "800", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  auto out = Send(*bridge, Request({{"model", "echo"}}), 200ms);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(out.replies.empty());
  EXPECT_EQ(out.ended.Text(), kTimeout);
  const std::string key = "id=" + out.session_id + ":" + out.request_id;
  EXPECT_TRUE(Eventually([&] { return logger->Contains("response not found: " + key); }, 10s)) << logger->Text();
}

// A relay that lets go of a stream has the rest of it dropped without a word, and the stream is
// forgotten with its last piece; letting go of a whole answer forgets it at once, so that its
// reply is "response not found".
TEST_F(GatewayTest, RepliesOfARelayThatLetGoAreDropped) {
  testing::Simulator sim({"--chunks", "3", "--chunk-interval-ms", "100", "--latency-ms", "300", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  auto client = GatewayOf(*bridge, sim.Address());
  ASSERT_TRUE(client);
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "stream" : "whole answer");
    auto let_go = [&]() -> asio::awaitable<Error> {
      auto replies = co_await Forward(*bridge, Request(Prompt("echo", "a b c", stream)));
      co_return replies ? Error{} : replies.error();
    };
    ASSERT_FALSE(Run(let_go()));
    ASSERT_TRUE(Eventually([&] { return client->PendingCount() == 0; }, 10s));
    if (stream) {
      EXPECT_EQ(Logged("response not found"), 0u) << logger->Text();
    } else {
      EXPECT_TRUE(Eventually([&] { return Logged("response not found") == 1; }, 10s)) << logger->Text();
    }
  }
}

// A stream whose relay let go and whose gateway then falls silent is forgotten once it has been
// silent for the gateway's request lifetime.
TEST_F(GatewayTest, AnAbandonedStreamThatFallsSilentIsLetGo) {
  testing::Simulator sim({"--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge(3s);
  auto client = GatewayOf(*bridge, sim.Address());
  ASSERT_TRUE(client);
  const auto stalled = Request({{"model", "echo"}, {"stream", true}, {"sim_fault", "stall"}});
  auto let_go = [&]() -> asio::awaitable<Error> {
    auto replies = co_await Forward(*bridge, stalled);
    co_return replies ? Error{} : replies.error();
  };
  ASSERT_FALSE(Run(let_go()));
  // The client's strand has taken the stalled stream and its release by the time a later request
  // is answered; that one is let go a moment after its answer.
  ASSERT_EQ(Send(*bridge, Request({{"model", "echo"}})).replies.size(), 1u);
  EXPECT_TRUE(Eventually([&] { return client->PendingCount() == 1; }, 2s));
  EXPECT_TRUE(Eventually([&] { return client->PendingCount() == 0; }, 20s));
  EXPECT_EQ(Logged("response not found"), 0u) << logger->Text();
}

}  // namespace
}  // namespace pellorand::agent
