// The gateway clients and the bridge against the real gateway simulator.
#include "backend/user_agent/agent/agent.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "core/utils/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace pellorand::agent {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using pellorand::testing::Eventually;
using Clock = std::chrono::steady_clock;

// What a relay saw of one request: the send's failure, or its replies up to the last one.
struct Outcome {
  Error err;
  std::string session_id, request_id;
  std::vector<Reply> replies;
  Error ended;  // why the wait ended before a last reply, if it did

  const message::LLMResponse* Response(std::size_t i) const { return std::get_if<message::LLMResponse>(&replies.at(i)); }
  const message::ErrorResponse* Failure(std::size_t i) const { return std::get_if<message::ErrorResponse>(&replies.at(i)); }
  const message::ErrorResponse* LastFailure() const { return replies.empty() ? nullptr : Failure(replies.size() - 1); }
  // The text of a stream's pieces, in the order they came.
  std::string StreamText() const {
    std::string text;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const auto* r = Response(i);
      if (!r || r->Chunk.empty()) continue;
      const auto chunk = bj::parse(r->Chunk);
      if (const auto* content = chunk.at("choices").at(0).at("delta").as_object().if_contains("content")) {
        text += content->as_string();
      }
    }
    return text;
  }
};

bool IsLast(const Reply& r) {
  const auto* resp = std::get_if<message::LLMResponse>(&r);
  return !resp || resp->Done || !resp->Streaming;
}

asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads replies as a relay does, after `pause` (a slow relay), until the last one or the end of
// the wait.
asio::awaitable<Outcome> Collect(Result<Replies> replies, std::chrono::milliseconds wait, std::chrono::milliseconds pause) {
  Outcome out;
  if (!replies) {
    out.err = replies.error();
    co_return out;
  }
  out.session_id = replies->SessionId();
  out.request_id = replies->RequestId();
  replies->EndAfter(wait);
  if (pause.count() > 0) co_await Sleep(pause);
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

// Params in wire form, as the relay hands a decoded body on.
message::LLMRequest Request(bj::object params) {
  message::LLMRequest r;
  r.Meta = message::Metadata{42, "token", "1.0.0", "sk-key"};
  r.Params = std::move(params);
  json::NumbersToDouble(r.Params);
  json::SortKeys(r.Params);
  return r;
}

bj::object Prompt(std::string model, std::string text, bool stream = false) {
  return {{"model", std::move(model)},
          {"stream", stream},
          {"messages", bj::array{bj::object{{"role", "user"}, {"content", std::move(text)}}}}};
}

// A loopback port with nothing listening on it.
int RefusedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::string RefusedAddress() { return "ws://127.0.0.1:" + std::to_string(RefusedPort()) + "/"; }

std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool IsId(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = std::make_shared<logging::CaptureLogger>(logging::Level::Debug);
    models = model::NewModelManager(logger);
  }
  void TearDown() override {
    for (auto& c : clients) c->Close();
    // The metrics poll and the sweep notice a close at their next tick; the test does not wait for it.
    pool.stop();
    pool.join();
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
    return std::make_unique<LLMBridgeService>(pool.get_executor(), cfg, logger, models, timeout, settings);
  }

  std::shared_ptr<LLMAgentClient> Client(const std::string& address, std::shared_ptr<logging::Logger> log = nullptr) {
    config::Config cfg;
    cfg.Models.UpdateInterval = 300;
    auto c = std::make_shared<LLMAgentClient>(pool.get_executor(), cfg, 42, address, models, log ? log : logger, settings);
    clients.push_back(c);
    return c;
  }

  template <typename T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(pool), std::move(a), asio::use_future).get();
  }

  static asio::awaitable<Outcome> Relay(LLMBridgeService& b, message::LLMRequest req, std::chrono::milliseconds wait,
                                        std::chrono::milliseconds pause) {
    co_return co_await Collect(co_await b.HandleLLMRequest(std::move(req)), wait, pause);
  }

  Outcome Send(LLMBridgeService& b, message::LLMRequest req, std::chrono::milliseconds wait = 10s,
               std::chrono::milliseconds pause = 0ms) {
    return Run(Relay(b, std::move(req), wait, pause));
  }

  static asio::awaitable<Outcome> SendOn(std::shared_ptr<LLMAgentClient> c, message::LLMRequest req, bool stream,
                                         std::chrono::milliseconds wait) {
    co_return co_await Collect(co_await c->SendRequest(req, stream, nullptr), wait, 0ms);
  }

  Outcome Send(const std::shared_ptr<LLMAgentClient>& c, message::LLMRequest req, bool stream = false,
               std::chrono::milliseconds wait = 10s) {
    return Run(SendOn(c, std::move(req), stream, wait));
  }

  Error WaitConnected(const std::shared_ptr<LLMAgentClient>& c, std::chrono::milliseconds limit,
                      std::chrono::milliseconds grace) {
    return Run(c->WaitConnected(limit, grace));
  }

  // The bridge's client of the address.
  std::shared_ptr<LLMAgentClient> GatewayOf(LLMBridgeService& b, const std::string& address) {
    auto client = Run(b.Gateway(address));
    EXPECT_TRUE(client) << client.error().Text();
    return client ? *client : nullptr;
  }

  // Lines of the log whose message is `message`.
  std::size_t Logged(const std::string& message) const {
    std::istringstream lines(logger->Text());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(": " + message + ":") != std::string::npos || line.ends_with(": " + message)) ++n;
    }
    return n;
  }

  std::shared_ptr<logging::CaptureLogger> logger;
  std::shared_ptr<model::ModelManager> models;
  AgentSettings settings = [] {
    AgentSettings s;
    s.connect_timeout = 5s;
    return s;
  }();
  asio::thread_pool pool{2};
  std::vector<std::shared_ptr<LLMAgentClient>> clients;
};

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

// Replies are queued for their reader without ever holding the gateway's reader back: a reader
// that falls further behind than its queue allows loses its request, and only that one.
TEST_F(GatewayTest, AReaderTooFarBehindIsEndedAlone) {
  testing::Simulator sim({"--chunks", "16", "--chunk-interval-ms", "30", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  settings.reply_queue_bytes = 1000;  // a handful of pieces
  auto bridge = Bridge();
  const auto prompt = Request(Prompt("echo", "a b c d e f g h i j k l m n o p", true));
  auto slow = asio::co_spawn(asio::make_strand(pool), Relay(*bridge, prompt, 10s, 2s), asio::use_future);
  auto prompt_reader = asio::co_spawn(asio::make_strand(pool), Relay(*bridge, prompt, 10s, 0ms), asio::use_future);

  auto quick = prompt_reader.get();
  ASSERT_FALSE(quick.err) << quick.err.Text();
  ASSERT_FALSE(quick.ended) << quick.ended.Text();
  EXPECT_EQ(quick.StreamText(), "a b c d e f g h i j k l m n o p");
  auto late = slow.get();
  ASSERT_FALSE(late.err) << late.err.Text();
  EXPECT_EQ(late.ended.Text(), kCallerTooSlow);
  EXPECT_EQ(Logged("reply dropped: the caller reads too slowly, its request ends"), 1u) << logger->Text();
  // The ended stream's later pieces are dropped quietly, and it is let go with its last piece.
  auto client = GatewayOf(*bridge, sim.Address());
  ASSERT_TRUE(client);
  EXPECT_TRUE(Eventually([&] { return client->PendingCount() == 0; }, 10s));
  EXPECT_EQ(Logged("response not found"), 0u) << logger->Text();
}

// The queue's bound is on what waits for a slow reader: a reply larger than the bound still
// reaches a reader who is waiting for it.
TEST_F(GatewayTest, AWaitingReaderGetsAReplyLargerThanItsQueue) {
  testing::Simulator sim({"--oversize-bytes", "65536", "--quiet"});
  AddModel("echo", "sim", sim.Address());
  settings.reply_queue_bytes = 4096;
  auto bridge = Bridge();
  auto out = Send(*bridge, Request({{"model", "echo"}, {"sim_fault", "oversize"}}));
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.replies.size(), 1u) << out.ended.Text();
  ASSERT_TRUE(out.Response(0));
  EXPECT_GE(out.Response(0)->Content.size(), 65536u);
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
      auto replies = co_await bridge->HandleLLMRequest(Request(Prompt("echo", "a b c", stream)));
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

}  // namespace
}  // namespace pellorand::agent
