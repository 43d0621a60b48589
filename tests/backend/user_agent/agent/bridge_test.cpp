// The bridge against the real gateway simulator: models, one client per address, answers and failures.
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"

namespace pellorand::agent {
namespace {

using namespace testing_gateway;

TEST_F(GatewayTest, RefusesBadModelsWithoutSending) {
  auto bridge = Bridge();
  AddModel("echo", "sim", "ws://127.0.0.1:1/");
  EXPECT_EQ(Send(*bridge, Request({{"messages", bj::array{}}})).err.Text(), "model is required");
  EXPECT_EQ(Send(*bridge, Request({{"model", 5}})).err.Text(), "model is required");
  EXPECT_EQ(Send(*bridge, Request({{"model", "missing"}})).err.Text(), "model not found");
  EXPECT_TRUE(logger->Contains("model not found"));
  EXPECT_TRUE(logger->Contains("echo-id"));  // the catalogue is listed with the failure
  EXPECT_EQ(Logged("connecting"), 0u);       // no gateway client was made
}

// A relay that reads late still gets every piece, in order, while they fit its queue.
TEST_F(GatewayTest, StreamsEveryPieceInOrderThenDone) {
  testing::Simulator sim({"--chunks", "8", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  for (auto pause : {0ms, 500ms}) {
    SCOPED_TRACE(pause.count());
    auto out = Send(*bridge, Request(Prompt("echo", "a b c d e f g h", true)), 10s, pause);
    ASSERT_FALSE(out.err) << out.err.Text();
    ASSERT_FALSE(out.ended) << out.ended.Text();
    ASSERT_GE(out.replies.size(), 9u);
    for (std::size_t i = 0; i + 1 < out.replies.size(); ++i) {
      ASSERT_TRUE(out.Response(i));
      EXPECT_TRUE(out.Response(i)->Streaming);
      EXPECT_FALSE(out.Response(i)->Done);
    }
    ASSERT_TRUE(out.Response(out.replies.size() - 1));
    EXPECT_TRUE(out.Response(out.replies.size() - 1)->Done);
    EXPECT_EQ(out.StreamText(), "a b c d e f g h");
    EXPECT_TRUE(IsId(out.session_id)) << out.session_id;
    EXPECT_TRUE(IsId(out.request_id)) << out.request_id;
  }
}

TEST_F(GatewayTest, WholeAnswerErrorRecordAndUnreadableFrame) {
  testing::Simulator sim({"--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  auto whole = Send(*bridge, Request({{"model", "echo"}, {"messages", bj::array{}}}));
  ASSERT_FALSE(whole.err) << whole.err.Text();
  ASSERT_EQ(whole.replies.size(), 1u);
  ASSERT_TRUE(whole.Response(0));
  EXPECT_NE(whole.Response(0)->Content.find("chat.completion"), std::string::npos);

  auto failed = Send(*bridge, Request({{"model", "echo"}, {"sim_fault", "error"}}));
  ASSERT_EQ(failed.replies.size(), 1u) << failed.err.Text() << failed.ended.Text();
  ASSERT_TRUE(failed.Failure(0));
  EXPECT_EQ(failed.Failure(0)->Code, "SimulatedFailure");
  EXPECT_EQ(failed.Failure(0)->Message, "simulated failure");
  EXPECT_EQ(failed.Failure(0)->Details, (bj::value{{"fault", "error"}}));

  // A frame that is not an envelope is logged and skipped; the connection and the answer go on.
  auto after_junk = Send(*bridge, Request({{"model", "echo"}, {"sim_fault", "notjson"}}));
  ASSERT_EQ(after_junk.replies.size(), 1u) << after_junk.err.Text() << after_junk.ended.Text();
  EXPECT_TRUE(after_junk.Response(0));
  EXPECT_EQ(Logged("failed to unmarshal response"), 1u) << logger->Text();
  EXPECT_EQ(Logged("connecting"), 1u);
}

TEST_F(GatewayTest, LostConnectionEndsRequestsAtOnceAndRedials) {
  testing::Simulator sim;
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge(30s);
  bridge->Login(42);
  auto first = Send(*bridge, Request(Prompt("echo", "hi")));
  ASSERT_EQ(first.replies.size(), 1u) << first.err.Text() << first.ended.Text();
  // A client keeps the user of the moment it was made, on every handshake.
  bridge->Login(7);

  const auto start = Clock::now();
  auto lost = Send(*bridge, Request({{"model", "echo"}, {"stream", true}, {"sim_fault", "drop"}}));
  ASSERT_FALSE(lost.err) << lost.err.Text();
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(lost.LastFailure()) << lost.ended.Text();
  EXPECT_EQ(lost.LastFailure()->Code, "Internal");
  EXPECT_EQ(lost.LastFailure()->Message, kConnectionLost);
  EXPECT_EQ(lost.session_id, first.session_id);

  // The client dials again at once; the next request goes through on the new session.
  Outcome again;
  ASSERT_TRUE(Eventually([&] {
    again = Send(*bridge, Request(Prompt("echo", "again")));
    return again.replies.size() == 1;
  }));
  EXPECT_NE(again.session_id, lost.session_id);
  EXPECT_TRUE(IsId(again.session_id)) << again.session_id;
  EXPECT_EQ(Logged("connection failed, retrying"), 0u) << logger->Text();
  const auto out = sim.proc->Output();
  EXPECT_EQ(Occurrences(out, "ws connected client_id=42"), 2u) << out;
  EXPECT_EQ(Occurrences(out, "client_id=7"), 0u) << out;
}

TEST_F(GatewayTest, TwoFirstRequestsShareOneClient) {
  testing::Simulator sim;
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  auto fa = asio::co_spawn(asio::make_strand(pool), Relay(*bridge, Request({{"model", "echo"}}), 10s, 0ms), asio::use_future);
  auto fb = asio::co_spawn(asio::make_strand(pool), Relay(*bridge, Request({{"model", "echo"}}), 10s, 0ms), asio::use_future);
  auto a = fa.get(), b = fb.get();
  ASSERT_EQ(a.replies.size(), 1u) << a.err.Text();
  ASSERT_EQ(b.replies.size(), 1u) << b.err.Text();
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_TRUE(bridge->Ready(sim.Address()));
  // One handshake, carrying the user id of the moment the client was made.
  const auto out = sim.proc->Output();
  EXPECT_EQ(Occurrences(out, "ws connected"), 1u) << out;
  EXPECT_NE(out.find("client_id=0"), std::string::npos) << out;
}

TEST_F(GatewayTest, MetricsPollUpdatesMatchingProviderOnly) {
  testing::Simulator sim({"--quiet", "--models", "echo:sim"});
  AddModel("echo", "sim", sim.Address());
  AddModel("echo", "other", sim.Address());
  config::Config cfg;
  cfg.Models.UpdateInterval = 1;
  auto bridge = Bridge(5s, cfg);
  ASSERT_EQ(Send(*bridge, Request({{"model", "echo"}})).replies.size(), 1u);
  ASSERT_TRUE(Eventually([&] { return models->FetchModels("echo")[0]->LastUpdated != 0; }, 10s));
  auto recs = models->FetchModels("echo");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(model::Model(*recs[0]).LastUpdated, 0);
  EXPECT_EQ(model::Model(*recs[1]).LastUpdated, 0);
}

// A gateway that refuses dials holds its callers for the grace, not for the whole wait: the first
// request of a new client goes on and cannot be sent, later ones are refused.
TEST_F(GatewayTest, UnreachableGatewayFailsAfterTheGrace) {
  const auto address = RefusedAddress();
  AddModel("echo", "sim", address);
  settings.connect_timeout = 20s;
  settings.existing_connect_timeout = 20s;
  settings.connect_grace = 300ms;
  settings.reconnect.InitialInterval = 1h;
  settings.reconnect.Jitter = false;
  auto bridge = Bridge();
  const auto start = Clock::now();
  EXPECT_EQ(Send(*bridge, Request({{"model", "echo"}})).err.Text(), kConnectionNotAvailable);
  EXPECT_EQ(Send(*bridge, Request({{"model", "echo"}})).err.Text(), kNotConnected);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_FALSE(bridge->Ready(address));
  EXPECT_EQ(Logged("failed to write frame"), 1u) << logger->Text();
  EXPECT_EQ(Logged("connecting"), 1u);
}

}  // namespace
}  // namespace pellorand::agent
