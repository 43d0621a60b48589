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
#include "core/utils/json.hpp"
#include "tests/support/child_process.hpp"

namespace pellorand::agent {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

// What a relay saw of one request: the send's failure, or its replies up to the last one.
struct Outcome {
  Error err;
  std::string session_id, request_id;
  std::vector<Reply> replies;
  Error ended;  // why the wait ended before a last reply, if it did

  const message::LLMResponse* Response(std::size_t i) const { return std::get_if<message::LLMResponse>(&replies.at(i)); }
  const message::ErrorResponse* Failure(std::size_t i) const { return std::get_if<message::ErrorResponse>(&replies.at(i)); }
};

bool IsLast(const Reply& r) {
  const auto* resp = std::get_if<message::LLMResponse>(&r);
  return !resp || resp->Done || !resp->Streaming;
}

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
    return std::make_unique<LLMBridgeService>(io.get_executor(), ctx, cfg, logger, models, timeout, settings);
  }

  // Params in wire form, as the relay hands a decoded body on.
  static message::LLMRequest Request(bj::object params) {
    message::LLMRequest r;
    r.Meta = message::Metadata{42, "token", "1.0.0", "sk-key"};
    r.Params = std::move(params);
    json::NumbersToDouble(r.Params);
    json::SortKeys(r.Params);
    return r;
  }

  // Sends the request and reads its replies as a relay does, after `pause` (a slow relay).
  static asio::awaitable<Outcome> Relay(LLMBridgeService& b, message::LLMRequest req, std::chrono::milliseconds wait,
                                        std::chrono::milliseconds pause) {
    Outcome out;
    auto replies = co_await b.HandleLLMRequest(std::move(req));
    if (!replies) {
      out.err = replies.error();
      co_return out;
    }
    out.session_id = replies->SessionId();
    out.request_id = replies->RequestId();
    replies->EndAfter(wait, "timeout");
    if (pause.count() > 0) co_await SleepFor(pause);
    for (;;) {
      auto next = co_await replies->Next();
      if (!next) {
        out.ended = next.error();
        co_return out;
      }
      out.replies.push_back(std::move(next).value());
      if (IsLast(out.replies.back())) co_return out;
    }
  }

  Outcome Send(LLMBridgeService& b, message::LLMRequest req, std::chrono::milliseconds wait = 10s,
               std::chrono::milliseconds pause = 0ms) {
    return asio::co_spawn(asio::make_strand(io), Relay(b, std::move(req), wait, pause), asio::use_future).get();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread runner;
  SignalPtr ctx = std::make_shared<Signal>();
  AgentSettings settings = [] {
    AgentSettings s;
    s.connect_timeout = 5s;
    return s;
  }();
  std::shared_ptr<logging::CaptureLogger> logger;
  std::shared_ptr<model::ModelManager> models;
};

TEST_F(BridgeTest, RefusesBadModelsWithoutSending) {
  auto bridge = Bridge();
  AddModel("echo", "sim", "ws://127.0.0.1:1/");
  EXPECT_EQ(Send(*bridge, Request({{"messages", bj::array{}}})).err.Text(), "model is required");
  EXPECT_EQ(Send(*bridge, Request({{"model", 5}})).err.Text(), "model is required");
  EXPECT_EQ(Send(*bridge, Request({{"model", "missing"}})).err.Text(), "model not found");
  EXPECT_TRUE(logger->Contains("model not found"));
  EXPECT_TRUE(logger->Contains("echo-id"));  // the catalogue is listed with the failure
}

TEST_F(BridgeTest, StreamsPiecesInOrderThenDone) {
  testing::Simulator sim({"--chunks", "3", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  auto out = Send(*bridge, Request({{"model", "echo"},
                                    {"stream", true},
                                    {"messages", bj::array{bj::object{{"role", "user"}, {"content", "one two three"}}}}}));
  ASSERT_FALSE(out.err);
  ASSERT_FALSE(out.ended) << out.ended.Text();
  ASSERT_GE(out.replies.size(), 2u);
  for (std::size_t i = 0; i + 1 < out.replies.size(); ++i) {
    ASSERT_TRUE(out.Response(i));
    EXPECT_TRUE(out.Response(i)->Streaming);
    EXPECT_FALSE(out.Response(i)->Chunk.empty());
  }
  EXPECT_TRUE(out.Response(out.replies.size() - 1)->Done);
  EXPECT_EQ(out.session_id.size(), 32u);
  EXPECT_EQ(out.request_id.size(), 32u);
}

// A relay that falls behind holds the gateway's reader back instead of losing pieces: with room for
// one reply only, every piece still arrives, in order.
TEST_F(BridgeTest, ASlowRelayGetsEveryPieceInOrder) {
  testing::Simulator sim({"--chunks", "8", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  settings.reply_buffer = 1;
  auto bridge = Bridge();
  auto out = Send(*bridge,
                  Request({{"model", "echo"},
                           {"stream", true},
                           {"messages", bj::array{bj::object{{"role", "user"}, {"content", "a b c d e f g h"}}}}}),
                  10s, 500ms);
  ASSERT_FALSE(out.err);
  ASSERT_FALSE(out.ended) << out.ended.Text();
  std::string text;
  for (std::size_t i = 0; i < out.replies.size(); ++i) {
    if (out.Response(i)->Chunk.empty()) continue;
    const auto chunk = bj::parse(out.Response(i)->Chunk);
    if (const auto* content = chunk.at("choices").at(0).at("delta").as_object().if_contains("content")) {
      text += content->as_string();
    }
  }
  EXPECT_EQ(text, "a b c d e f g h");
  EXPECT_TRUE(out.Response(out.replies.size() - 1)->Done);
}

TEST_F(BridgeTest, WholeAnswerAndErrorRecord) {
  testing::Simulator sim({"--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  auto whole = Send(*bridge, Request({{"model", "echo"}, {"messages", bj::array{}}}));
  ASSERT_FALSE(whole.err);
  ASSERT_EQ(whole.replies.size(), 1u);
  ASSERT_TRUE(whole.Response(0));
  EXPECT_NE(whole.Response(0)->Content.find("chat.completion"), std::string::npos);

  auto failed = Send(*bridge, Request({{"model", "echo"}, {"sim_fault", "error"}}));
  ASSERT_FALSE(failed.err);
  ASSERT_EQ(failed.replies.size(), 1u);
  ASSERT_TRUE(failed.Failure(0));
  EXPECT_FALSE(failed.Failure(0)->Code.empty());
}

TEST_F(BridgeTest, LostConnectionEndsRequestsAtOnceAndRedials) {
  testing::Simulator sim({"--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge(30s);
  const auto start = std::chrono::steady_clock::now();
  auto lost = Send(*bridge, Request({{"model", "echo"}, {"stream", true}, {"sim_fault", "drop"}}));
  ASSERT_FALSE(lost.err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(lost.replies.empty()) << lost.ended.Text();
  const auto* err = lost.Failure(lost.replies.size() - 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, "Internal");
  EXPECT_EQ(err->Message, "gateway connection lost");
  // The client dials again at once; the next request goes through on the new session.
  Outcome again;
  for (int i = 0; i < 50; ++i) {
    again = Send(*bridge, Request({{"model", "echo"}}));
    if (!again.err) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(again.replies.size(), 1u) << again.err.Text() << again.ended.Text();
  EXPECT_NE(again.session_id, lost.session_id);
}

TEST_F(BridgeTest, LateReplyIsDroppedAsNotFound) {
  testing::Simulator sim({"--latency-ms", "800"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge(200ms);
  auto out = Send(*bridge, Request({{"model", "echo"}}), 2s);
  ASSERT_FALSE(out.err);
  EXPECT_TRUE(out.replies.empty());
  EXPECT_EQ(out.ended.Text(), "timeout");
  EXPECT_TRUE(logger->Contains("response not found"));
}

// Letting go of a stream's replies drops what the gateway still sends for it without a word; an
// abandoned request is gone at once, and its replies are "response not found".
TEST_F(BridgeTest, RepliesOfARelayThatLetGoAreDropped) {
  testing::Simulator sim({"--chunks", "3", "--chunk-interval-ms", "100", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned" : "let go");
    auto request = Request({{"model", "echo"}, {"stream", true}, {"messages", bj::array{bj::object{{"content", "a b c"}}}}});
    auto sent = asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<std::size_t> {
          auto replies = co_await bridge->HandleLLMRequest(std::move(request));
          if (!replies) co_return 0;
          if (abandon) replies->Abandon();
          co_return 1;
        },
        asio::use_future);
    ASSERT_EQ(sent.get(), 1u);
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(logger->Contains("response not found"), abandon) << logger->Text();
  }
}

TEST_F(BridgeTest, TwoFirstRequestsShareOneClient) {
  testing::Simulator sim;
  AddModel("echo", "sim", sim.Address());
  auto bridge = Bridge();
  auto fa = asio::co_spawn(asio::make_strand(io), Relay(*bridge, Request({{"model", "echo"}}), 10s, 0ms), asio::use_future);
  auto fb = asio::co_spawn(asio::make_strand(io), Relay(*bridge, Request({{"model", "echo"}}), 10s, 0ms), asio::use_future);
  auto a = fa.get(), b = fb.get();
  ASSERT_EQ(a.replies.size(), 1u) << a.err.Text();
  ASSERT_EQ(b.replies.size(), 1u) << b.err.Text();
  EXPECT_EQ(a.session_id, b.session_id);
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
  ASSERT_EQ(Send(*bridge, Request({{"model", "echo"}})).replies.size(), 1u);
  for (int i = 0; i < 60 && models->FetchModels("echo")[0]->LastUpdated == 0; ++i) std::this_thread::sleep_for(100ms);
  auto recs = models->FetchModels("echo");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_NE(model::Model(*recs[0]).LastUpdated, 0);
  EXPECT_EQ(model::Model(*recs[1]).LastUpdated, 0);
}

}  // namespace
}  // namespace pellorand::agent
