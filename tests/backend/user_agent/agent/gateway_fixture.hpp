#pragma once
// The gateway side against the real gateway simulator: a pool of two threads as in the program,
// requests read as the relay reads them.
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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "core/utils/json.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

namespace pellorand::agent::testing_gateway {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using pellorand::testing::Eventually;
using Clock = std::chrono::steady_clock;

// What a relay saw of one request: the send's failure, or its replies up to the last one.
struct Outcome {
  Error err;
  std::string session_id, request_id;
  std::vector<GatewayReply> replies;
  Error ended;  // why the wait ended before a last reply, if it did

  const gateway::LLMResponse* Response(std::size_t i) const { return std::get_if<gateway::LLMResponse>(&replies.at(i)); }
  const gateway::ErrorResponse* Failure(std::size_t i) const { return std::get_if<gateway::ErrorResponse>(&replies.at(i)); }
  const gateway::ErrorResponse* LastFailure() const { return replies.empty() ? nullptr : Failure(replies.size() - 1); }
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

inline bool IsLast(const GatewayReply& r) {
  const auto* resp = std::get_if<gateway::LLMResponse>(&r);
  return !resp || resp->Done || !resp->Streaming;
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Reads replies as a relay does, after `pause` (a slow relay), until the last one or the end of
// the wait.
inline asio::awaitable<Outcome> Collect(Result<ReplyReader> replies, std::chrono::milliseconds wait, std::chrono::milliseconds pause) {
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
inline gateway::LLMRequest Request(bj::object params) {
  gateway::LLMRequest r;
  r.Meta = gateway::Metadata{42, "token", "1.0.0", "sk-key"};
  r.Params = std::move(params);
  json::NumbersToDouble(r.Params);
  json::SortKeys(r.Params);
  return r;
}

inline bj::object Prompt(std::string model, std::string text, bool stream = false) {
  return {{"model", std::move(model)},
          {"stream", stream},
          {"messages", bj::array{bj::object{{"role", "user"}, {"content", std::move(text)}}}}};
}

// A loopback port with nothing listening on it.
inline int RefusedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

inline std::string RefusedAddress() { return "ws://127.0.0.1:" + std::to_string(RefusedPort()) + "/"; }

inline std::size_t Occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline bool IsId(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger = std::make_shared<logging::CaptureLogger>(logging::Level::Debug);
    models = model::NewModelManager(logger);
  }
  void TearDown() override {
    for (auto& c : clients) c->Close();
    // The dial loops and the metrics polls end on the clients' strands; the test does not wait for them.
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

  // The bridge's three steps as the relay takes them, read on the awaiting coroutine's executor.
  static asio::awaitable<Result<ReplyReader>> Forward(LLMBridgeService& b, gateway::LLMRequest req) {
    auto target = b.Lookup(req);
    if (!target) co_return target.error();
    auto client = co_await b.Gateway(target->address);
    if (!client) co_return client.error();
    co_return b.Send(**client, std::move(req), *target, co_await asio::this_coro::executor);
  }

  static asio::awaitable<Outcome> Relay(LLMBridgeService& b, gateway::LLMRequest req, std::chrono::milliseconds wait,
                                        std::chrono::milliseconds pause) {
    co_return co_await Collect(co_await Forward(b, std::move(req)), wait, pause);
  }

  Outcome Send(LLMBridgeService& b, gateway::LLMRequest req, std::chrono::milliseconds wait = 10s,
               std::chrono::milliseconds pause = 0ms) {
    return Run(Relay(b, std::move(req), wait, pause));
  }

  static asio::awaitable<Outcome> SendOn(std::shared_ptr<LLMAgentClient> c, gateway::LLMRequest req, bool stream,
                                         std::chrono::milliseconds wait) {
    co_return co_await Collect(c->SendRequest(req, stream, nullptr, co_await asio::this_coro::executor), wait, 0ms);
  }

  Outcome Send(const std::shared_ptr<LLMAgentClient>& c, gateway::LLMRequest req, bool stream = false,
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

}  // namespace pellorand::agent::testing_gateway
