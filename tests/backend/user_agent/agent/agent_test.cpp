// The bridge and its gateway clients against the real gateway simulator.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "backend/user_agent/agent/agent.hpp"
#include "core/utils/async.hpp"
#include "tests/support/child_process.hpp"

namespace pellorand::agent {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

struct Reply {
  std::string session_id, request_id;
  std::optional<message::LLMResponse> response;
  std::optional<message::ErrorResponse> error;
};

// Collects the writer's calls; the writer runs on the gateway client's dispatcher.
struct Collector {
  std::mutex mu;
  std::vector<Reply> replies;
  Signal done;

  StreamWriter Writer() {
    return [this](const std::string& s, const std::string& r, const message::LLMResponse* resp,
                  const message::ErrorResponse* err) {
      std::lock_guard lock(mu);
      replies.push_back(Reply{s, r, resp ? std::optional(*resp) : std::nullopt, err ? std::optional(*err) : std::nullopt});
      if (err || (resp && (resp->Done || !resp->Streaming))) done.Raise();
    };
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = std::make_shared<logging::CaptureLogger>(logging::Level::Debug);
    models = model::NewModelManager(logger);
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    ctx->Raise();
    work.reset();
    io.stop();
    runner.join();
  }

  void AddModel(const std::string& name, const std::string& provider, const std::string& address) {
    model::Model m;
    m.ID = name + "-id";
    m.Name = name;
    m.Provider = provider;
    m.Address = address;
    models->AddModel(m);
  }

  std::unique_ptr<LLMBridgeService> Bridge(std::chrono::milliseconds timeout = 5s, config::Config cfg = {}) {
    if (cfg.Models.UpdateInterval == 0) cfg.Models.UpdateInterval = 300;
    AgentSettings s;
    s.connect_timeout = 5s;
    return std::make_unique<LLMBridgeService>(io.get_executor(), ctx, cfg, logger, models, timeout, s);
  }

  static message::LLMRequest Request(bj::object params) {
    message::LLMRequest r;
    r.Meta = message::Metadata{42, "token", "1.0.0", "sk-key"};
    r.Params = std::move(params);
    return r;
  }

  Error Send(LLMBridgeService& b, message::LLMRequest req, StreamWriter w, SignalPtr cancel = nullptr) {
    return asio::co_spawn(asio::make_strand(io), b.HandleLLMRequest(std::move(cancel), std::move(req), false, std::move(w)),
                          asio::use_future)
        .get();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  SignalPtr ctx = std::make_shared<Signal>();
  std::shared_ptr<logging::CaptureLogger> logger;
  std::shared_ptr<model::ModelManager> models;
};

TEST_F(BridgeTest, RefusesBadModelsWithoutSending) {
  auto bridge = Bridge();
  AddModel("echo", "sim", "ws://127.0.0.1:1/");
  Collector c;
  EXPECT_EQ(Send(*bridge, Request({{"messages", bj::array{}}}), c.Writer()).Text(), "model is required");
  EXPECT_EQ(Send(*bridge, Request({{"model", 5}}), c.Writer()).Text(), "model is required");
  EXPECT_EQ(Send(*bridge, Request({{"model", "missing"}}), c.Writer()).Text(), "model not found");
  EXPECT_TRUE(logger->Contains("model not found"));
  EXPECT_TRUE(logger->Contains("echo-id"));  // the catalogue is listed with the failure
}

TEST_F(BridgeTest, StreamsPiecesInOrderThenDone) {
  testing::Simulator sim({"--chunks", "3", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  Collector c;
  ASSERT_FALSE(Send(*bridge,
                    Request({{"model", "echo"},
                             {"stream", true},
                             {"messages", bj::array{bj::object{{"role", "user"}, {"content", "one two three"}}}}}),
                    c.Writer()));
  ASSERT_TRUE(c.done.WaitFor(10s));
  std::lock_guard lock(c.mu);
  ASSERT_GE(c.replies.size(), 2u);
  for (std::size_t i = 0; i + 1 < c.replies.size(); ++i) {
    ASSERT_TRUE(c.replies[i].response);
    EXPECT_TRUE(c.replies[i].response->Streaming);
    EXPECT_FALSE(c.replies[i].response->Chunk.empty());
  }
  EXPECT_TRUE(c.replies.back().response->Done);
  EXPECT_EQ(c.replies.front().session_id.size(), 32u);
  EXPECT_EQ(c.replies.front().request_id.size(), 32u);
}

TEST_F(BridgeTest, WholeAnswerAndErrorRecord) {
  testing::Simulator sim({"--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  Collector whole;
  ASSERT_FALSE(Send(*bridge, Request({{"model", "echo"}, {"messages", bj::array{}}}), whole.Writer()));
  ASSERT_TRUE(whole.done.WaitFor(10s));
  ASSERT_EQ(whole.replies.size(), 1u);
  ASSERT_TRUE(whole.replies[0].response);
  EXPECT_NE(whole.replies[0].response->Content.find("chat.completion"), std::string::npos);

  Collector failed;
  ASSERT_FALSE(Send(*bridge, Request({{"model", "echo"}, {"sim_fault", "error"}}), failed.Writer()));
  ASSERT_TRUE(failed.done.WaitFor(10s));
  ASSERT_EQ(failed.replies.size(), 1u);
  ASSERT_TRUE(failed.replies[0].error);
  EXPECT_FALSE(failed.replies[0].error->Code.empty());
}

TEST_F(BridgeTest, LostConnectionEndsRequestsAtOnceAndRedials) {
  testing::Simulator sim({"--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge(30s);
  Collector c;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(Send(*bridge, Request({{"model", "echo"}, {"stream", true}, {"sim_fault", "drop"}}), c.Writer()));
  ASSERT_TRUE(c.done.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  {
    std::lock_guard lock(c.mu);
    ASSERT_TRUE(c.replies.back().error);
    EXPECT_EQ(c.replies.back().error->Code, "Internal");
    EXPECT_EQ(c.replies.back().error->Message, "gateway connection lost");
  }
  // The client dials again at once; the next request goes through on the new session.
  Collector again;
  for (int i = 0; i < 50; ++i) {
    if (!Send(*bridge, Request({{"model", "echo"}}), again.Writer())) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(again.done.WaitFor(10s));
  EXPECT_NE(again.replies[0].session_id, c.replies[0].session_id);
}

TEST_F(BridgeTest, LateReplyIsDroppedAsNotFound) {
  testing::Simulator sim({"--latency-ms", "800"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge(200ms);
  Collector c;
  ASSERT_FALSE(Send(*bridge, Request({{"model", "echo"}}), c.Writer()));
  EXPECT_FALSE(c.done.WaitFor(2s));
  EXPECT_TRUE(logger->Contains("response not found"));
}

TEST_F(BridgeTest, TwoFirstRequestsShareOneClient) {
  testing::Simulator sim;
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  Collector a, b;
  auto fa = asio::co_spawn(asio::make_strand(io), bridge->HandleLLMRequest(nullptr, Request({{"model", "echo"}}), false, a.Writer()), asio::use_future);
  auto fb = asio::co_spawn(asio::make_strand(io), bridge->HandleLLMRequest(nullptr, Request({{"model", "echo"}}), false, b.Writer()), asio::use_future);
  ASSERT_FALSE(fa.get());
  ASSERT_FALSE(fb.get());
  ASSERT_TRUE(a.done.WaitFor(10s));
  ASSERT_TRUE(b.done.WaitFor(10s));
  EXPECT_EQ(a.replies[0].session_id, b.replies[0].session_id);
  // One handshake, carrying the user id of the moment the client was made.
  const auto out = sim.proc->Output();
  EXPECT_EQ(out.find("ws connected"), out.rfind("ws connected")) << out;
  EXPECT_NE(out.find("client_id=0"), std::string::npos) << out;
}

TEST_F(BridgeTest, MetricsPollUpdatesMatchingProviderOnly) {
  testing::Simulator sim({"--quiet", "--models", "echo:sim"});
  AddModel("echo", "sim", sim.Address());
  AddModel("echo", "other", sim.Address());
  config::Config cfg;
  cfg.Models.UpdateInterval = 1;
  auto bridge = Bridge(5s, cfg);
  Collector c;
  ASSERT_FALSE(Send(*bridge, Request({{"model", "echo"}}), c.Writer()));
  for (int i = 0; i < 60 && models->FetchModels("echo")[0]->LastUpdated == 0; ++i) std::this_thread::sleep_for(100ms);
  auto recs = models->FetchModels("echo");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(model::Model(*recs[0]).LastUpdated, 0);
  EXPECT_EQ(model::Model(*recs[1]).LastUpdated, 0);
}

}  // namespace
}  // namespace pellorand::agent
