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
#include <variant>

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
  // Replies a request can have waiting for its relay before the gateway's reader waits for room:
  // far more than a relay leaves unread between two turns on its thread.
  std::size_t reply_buffer = 256;
  // How long the gateway's reader waits for room before it drops a reply; meanwhile every other
  // request of that gateway waits too.
  std::chrono::milliseconds hand_over_timeout{30'000};
  // How often requests past their lifetime leave the pending table when no reply comes to find them.
  std::chrono::milliseconds pending_sweep_interval{5'000};
};

// One reply of the gateway to a completion: its answer, or an error record (the gateway's own, or
// one made here for a reply that cannot be read or a connection that was lost).
using Reply = std::variant<message::LLMResponse, message::ErrorResponse>;

// Where the replies of one completion wait for its relay (internal to the agent).
struct ReplyQueue;

// One request waiting for its replies.
struct wsPending {
  // A completion's replies go to its queue; once the relay has let go of it they are dropped.
  std::weak_ptr<ReplyQueue> replies;
  // Any other request (the metrics poll) is handed each reply here, on the gateway's reading task.
  std::function<void(wsPending&, const message::GenericMessage&)> handler;
  std::chrono::system_clock::time_point createdAt;
  // After this the request is gone from the table and its replies are "response not found".
  std::chrono::steady_clock::time_point expiresAt;
  bool done = false;
  // A handler calls Done when its request has its last reply.
  void Done() { done = true; }
};

using ResponseHandler = std::function<void(wsPending&, const message::GenericMessage&)>;

// The replies of one completion, in the order the gateway sent them. Belongs to the relay's
// coroutine and is used on its strand.
class Replies {
 public:
  Replies(Replies&&) noexcept = default;
  Replies& operator=(Replies&&) noexcept = default;
  ~Replies();

  const std::string& SessionId() const;
  const std::string& RequestId() const;

  // The next reply, or the reason the wait was ended (EndAfter, EndOn).
  boost::asio::awaitable<Result<Reply>> Next();
  // The wait ends with `reason` once d has passed from now.
  void EndAfter(std::chrono::steady_clock::duration d, std::string reason);
  // The wait ends with `reason` when the signal is raised (at once if it is).
  void EndOn(const SignalPtr& signal, std::string reason);
  // Gives the request up at the gateway side: its later replies are "response not found".
  void Abandon();

 private:
  friend class LLMAgentClient;
  explicit Replies(std::shared_ptr<ReplyQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<ReplyQueue> q_;
};

class LLMAgentClient : public std::enable_shared_from_this<LLMAgentClient> {
 public:
  LLMAgentClient(boost::asio::any_io_executor ex, SignalPtr ctx, const config::Config& cfg, std::int64_t user_id,
                 std::string server_addr, std::shared_ptr<model::ModelManager> models,
                 std::shared_ptr<logging::Logger> logger, AgentSettings settings = {});
  ~LLMAgentClient();

  // Starts dialling, the metrics poll and the sweep, and waits for the first connection.
  boost::asio::awaitable<Error> Connect();
  // Registers the request under its identity, then sends it; `handler` sees each reply.
  Error SendMessage(const message::GenericMessage& envelope, std::chrono::milliseconds timeout,
                    ResponseHandler handler);
  // Registers a completion under its identity, then sends its bytes (the envelope's wire text);
  // the replies come through the result, on the strand of the calling coroutine.
  boost::asio::awaitable<Result<Replies>> SendRequest(const std::string& session_id, const std::string& request_id,
                                                      std::string bytes, std::chrono::milliseconds timeout);
  // Waits until the client is connected; "timeout waiting for agent connection" otherwise.
  boost::asio::awaitable<Error> WaitConnected(std::chrono::milliseconds timeout);
  std::string SessionId() const;
  bool IsConnected() const;
  // Requests still within their lifetime.
  std::size_t PendingCount() const;

  static std::string generateRequestId();

 private:
  friend class Replies;
  boost::asio::awaitable<void> onMessage(std::string payload);
  boost::asio::awaitable<void> deliver(std::shared_ptr<ReplyQueue> queue, Reply reply);
  void failConnection(const std::string& session_id);
  boost::asio::awaitable<void> FetchMetrics();
  boost::asio::awaitable<void> sweep();
  Error registerAndSend(const std::string& key, std::shared_ptr<wsPending> entry, std::string bytes,
                        std::string_view cmd, const std::function<void()>& log_sending);
  void removePending(const std::string& key, const wsPending* entry);

  boost::asio::any_io_executor ex_;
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

class LLMBridgeService {
 public:
  LLMBridgeService(boost::asio::any_io_executor ex, SignalPtr ctx, config::Config cfg,
                   std::shared_ptr<logging::Logger> logger, std::shared_ptr<model::ModelManager> models,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60), AgentSettings settings = {});

  // Sends the request to the gateway of its model and returns its replies, which the caller reads
  // on its own strand. The request's params must be in wire form (as DecodeBody leaves a body).
  // `gateway` (may be null) learns the address of the model's gateway once it is known.
  boost::asio::awaitable<Result<Replies>> HandleLLMRequest(message::LLMRequest request, std::string* gateway = nullptr);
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
