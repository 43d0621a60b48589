#pragma once
// The program's side of the model gateways: one client per gateway address (LLMAgentClient) and
// the service that turns a local request into a gateway request (LLMBridgeService).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/message/message.hpp"
#include "backend/user_agent/config/config.hpp"
#include "backend/user_agent/model/model.hpp"
#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"
#include "core/utils/signal.hpp"

namespace pellorand::websocket {
class Client;
}

namespace pellorand::agent {

// Timings of a gateway client; the defaults are the product's, tests shorten them.
struct AgentSettings {
  // How long Connect waits for the first connection before giving up (the client keeps dialling).
  std::chrono::milliseconds connect_timeout{60'000};
  // Lifetime of one metrics request.
  std::chrono::milliseconds metric_timeout{60'000};
  // Period of the metrics poll when the configuration gives none that is usable.
  std::chrono::seconds fallback_update_interval{300};
  // Keep-alive pings on an idle gateway connection.
  std::chrono::milliseconds ping_interval{30'000};
  // Dialling a gateway that accepts but never answers must not hold the reconnect loop forever.
  std::chrono::milliseconds dial_timeout{30'000};
  // Trust store for wss gateways; empty means the system's.
  std::string ca_file;
};

class LLMAgentClient;

// One request waiting for its replies.
struct wsPending {
  std::function<void(wsPending&, const message::GenericMessage&)> handler;
  std::chrono::system_clock::time_point createdAt;
  SignalPtr done;  // ends the request: deadline, Done, the caller's cancellation, or a lost connection
  // A handler calls Done when its request has its last reply.
  void Done() const { done->Raise(); }
};

using ResponseHandler = std::function<void(wsPending&, const message::GenericMessage&)>;

class LLMAgentClient : public std::enable_shared_from_this<LLMAgentClient> {
 public:
  LLMAgentClient(boost::asio::any_io_executor ex, SignalPtr ctx, const config::Config& cfg, std::int64_t user_id,
                 std::string server_addr, std::shared_ptr<model::ModelManager> models,
                 std::shared_ptr<logging::Logger> logger, AgentSettings settings = {});
  ~LLMAgentClient();

  // Starts dialling, the dispatcher and the metrics poll, and waits for the first connection.
  boost::asio::awaitable<Error> Connect();
  // Registers the request under its identity, then sends it; `cancel` (may be null) abandons it.
  Error SendMessage(SignalPtr cancel, const message::GenericMessage& envelope, std::chrono::milliseconds timeout,
                    ResponseHandler handler);
  // Waits until the client is connected; "timeout waiting for agent connection" otherwise.
  boost::asio::awaitable<Error> WaitConnected(std::chrono::milliseconds timeout);
  std::string SessionId() const;
  bool IsConnected() const;
  std::size_t PendingCount() const;

  static std::string generateRequestId();

 private:
  void onMessage(std::string payload);
  void handleResponse(const std::string& payload);
  void failConnection(const std::string& session_id);
  boost::asio::awaitable<void> FetchMetrics();
  void removePending(const std::string& key, const SignalPtr& done);

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor dispatcher_;  // a strand: replies are handled one after another
  SignalPtr ctx_;
  config::Config cfg_;
  std::string server_addr_;
  std::shared_ptr<model::ModelManager> model_manager_;
  std::shared_ptr<logging::Logger> logger_;
  AgentSettings settings_;
  std::shared_ptr<websocket::Client> ws_client_;
  std::mutex connect_mu_;
  bool started_ = false;

  mutable std::mutex pending_mu_;
  std::unordered_map<std::string, std::shared_ptr<wsPending>> pending_;
};

// Called once per gateway reply: the request's session and request ids, and either an answer or an error record.
using StreamWriter = std::function<void(const std::string& session_id, const std::string& request_id,
                                        const message::LLMResponse* response, const message::ErrorResponse* error)>;

class LLMBridgeService {
 public:
  LLMBridgeService(boost::asio::any_io_executor ex, SignalPtr ctx, config::Config cfg,
                   std::shared_ptr<logging::Logger> logger, std::shared_ptr<model::ModelManager> models,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60), AgentSettings settings = {});

  // Sends the request to the gateway of its model; replies reach `writer` later, on the gateway
  // client's dispatcher. `cancel` (may be null) abandons the request when raised.
  boost::asio::awaitable<Error> HandleLLMRequest(SignalPtr cancel, message::LLMRequest request, bool streaming,
                                                 StreamWriter writer);
  void Login(std::int64_t user_id);
  std::int64_t UserId() const;

  // How long a request for an existing but unconnected gateway client waits for it.
  std::chrono::milliseconds existing_client_wait{120'000};

 private:
  boost::asio::awaitable<Result<std::shared_ptr<LLMAgentClient>>> ensure(const std::string& address);

  mutable std::shared_mutex mu_;
  boost::asio::any_io_executor ex_;
  SignalPtr ctx_;
  config::Config cfg_;
  std::shared_ptr<logging::Logger> logger_;
  std::chrono::milliseconds timeout_;
  AgentSettings settings_;
  std::unordered_map<std::string, std::shared_ptr<LLMAgentClient>> clients_;
  std::shared_ptr<model::ModelManager> model_manager_;
  std::int64_t user_id_ = 0;
};

}  // namespace pellorand::agent
