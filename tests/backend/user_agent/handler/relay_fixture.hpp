/*
 * Lets a test act as an outside caller of the complete HTTP service. Start builds the chain from
 * logger and server through the model list and the bridge to the chat handler, and only then opens
 * the port; Complete posts to that port. The agent settings and options are read during Start, so
 * a test changes them before calling it. RelayedRequests looks at the far end, counting what the
 * simulator's output says arrived.
 */
#pragma once
// The local API on a real loopback socket, relaying to whatever gateway address a test names.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "backend/user_agent/agent/agent.hpp"
#include "backend/user_agent/handler/handler.hpp"
#include "core/server/server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"

namespace pellorand::handler {

using namespace std::chrono_literals;
using testing::HttpCall;

// Requests the gateway simulator logged in `output`.
inline std::size_t RelayedRequests(const std::string& output) {
  // The leading space keeps a longer word that ends in "llm" from being counted.
  static constexpr std::string_view kLine = " llm session_id=";
  std::size_t n = 0;
  for (auto p = output.find(kLine); p != std::string::npos; p = output.find(kLine, p + 1)) ++n;
  return n;
}

// Nothing here registers this key: a test passes it in its settings or through AddKeys.
inline constexpr char kKey[] = "sk-test-0123456789abcdef";

class HandlerTest : public ::testing::Test {
 protected:
  void Start(HandlerSettings settings, const std::string& gateway = "ws://127.0.0.1:1/") {
    logger = std::make_shared<logging::CaptureLogger>(logging::Level::Debug);
    opts.Http.Address = "127.0.0.1";
    // Port 0 lets the system pick a free port; the real number is known only after Startup.
    opts.Http.Port = 0;
    // Two service threads on any machine: callers on the thread without the gateway client take
    // the hand-off each way, and admission is counted across threads.
    srv = server::NewServer(opts, logger, server::ServerSettings{.threads = 2}).value();
    http = srv->NewHttpServer().value();
    models = model::NewModelManager(logger);
    model::Model m;
    m.ID = "sim-echo";
    m.Name = "echo";
    m.Provider = "sim";
    m.Address = gateway;
    models->AddModel(m);
    config::Config cfg;
    cfg.Models.UpdateInterval = 300;
    bridge = std::make_shared<agent::LLMBridgeService>(srv->Executor(), cfg, logger, models, 60s, agent_settings);
    handler = NewChatHandler(bridge, *http, models, logger, std::move(settings));
    ASSERT_FALSE(http->Startup());
    port = http->Port();
  }
  void TearDown() override {
    // The pointers are null if a test never got through Start. HTTP stops first, so no new call
    // reaches a closed bridge.
    if (http) http->Stop();
    if (bridge) bridge->Close();
  }

  // An empty key sends no Authorization header at all, which differs from sending an empty bearer
  // key.
  testing::Reply Complete(const std::string& body, const std::string& key = kKey) {
    std::vector<std::pair<std::string, std::string>> h{{"Content-Type", "application/json"}};
    if (!key.empty()) h.emplace_back("Authorization", "Bearer " + key);
    return HttpCall(port, "POST", "/v1/chat/completions", body, h);
  }

  agent::AgentSettings agent_settings = [] {
    agent::AgentSettings as;
    as.connect_timeout = 5s;
    return as;
  }();
  option::Options opts;
  std::shared_ptr<logging::CaptureLogger> logger;
  // Members are destroyed in reverse order, so the handler and bridge references go before those
  // of the servers they were built on.
  std::shared_ptr<server::Server> srv;
  std::shared_ptr<server::HttpServer> http;
  std::shared_ptr<model::ModelManager> models;
  std::shared_ptr<agent::LLMBridgeService> bridge;
  std::shared_ptr<LLMHandler> handler;
  int port = 0;
};

}  // namespace pellorand::handler
