#pragma once
// The program's side of the model gateways: one client per gateway address (LLMAgentClient) and
// the service that turns a local request into a gateway request (LLMBridgeService).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/message/message.hpp"
#include "backend/user_agent/config/config.hpp"
#include "backend/user_agent/model/model.hpp"
#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"
#include "core/websocket/connection.hpp"

namespace pellorand::agent {

// Timings and bounds of a gateway client; the defaults are the product's, tests shorten them.
struct AgentSettings {
  // How long a request waits for the first connection of a gateway client it has just made, and
  // for the connection of one that exists but is not connected.
  std::chrono::milliseconds connect_timeout{60'000};
  std::chrono::milliseconds existing_connect_timeout{120'000};
  // Once a gateway has refused a dial (the client waits before the next one), a request waits this
  // much more for it before it is refused: a dead gateway must not hold its callers, nor their
  // places, for the whole wait.
  std::chrono::milliseconds connect_grace{3'000};
  // Lifetime of one metrics request.
  std::chrono::milliseconds metric_timeout{60'000};
  // Period of the metrics poll when the configuration gives none that is usable.
  std::chrono::seconds fallback_update_interval{300};
  // Keep-alive pings on an idle gateway connection.
  std::chrono::milliseconds ping_interval{30'000};
  // Dialling a gateway that accepts but never answers must not hold the client forever.
  std::chrono::milliseconds dial_timeout{30'000};
  // Trust store for wss gateways; empty means the system's.
  std::string ca_file;
  // Reply bytes, and replies, a request may have waiting for a caller who reads slowly. Beyond
  // either the request is ended with kCallerTooSlow: the gateway's reader never waits for one
  // caller (every other request of the gateway would wait with it), and memory stays bounded.
  std::size_t reply_queue_bytes = 8u << 20;
  std::size_t reply_queue_count = 4096;
  // How often streams whose caller has gone are let go once they have been silent for the
  // gateway's request lifetime (their replies were being dropped quietly).
  std::chrono::milliseconds pending_sweep_interval{5'000};
  // The waits between failed dials.
  websocket::ReconnectConfig reconnect;
  // Uniform numbers in [0, 1) for the back-off's jitter; null means a seeded generator.
  std::function<double()> random;
};

// One reply of the gateway to a completion: its answer, or an error record (the gateway's own, or
// one made here for a reply that cannot be read or a connection that was lost).
using Reply = std::variant<message::LLMResponse, message::ErrorResponse>;

// The texts a request ends with besides the gateway's replies.
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCallerTooSlow = "caller too slow: the answer was not read in time";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kConnectionLost = "gateway connection lost";
inline constexpr std::string_view kConnectionNotAvailable = "connection not available";
inline constexpr std::string_view kTimeoutWaitingForConnection = "timeout waiting for agent connection";
inline constexpr std::string_view kNotConnected = "agent client not connected";

struct ReplyQueue;
class LLMAgentClient;

// The replies of one request, in the order the gateway sent them. Belongs to the coroutine that
// sent the request and is used on its strand; letting go of it lets go of the request.
class Replies {
 public:
  Replies(Replies&&) noexcept;
  Replies& operator=(Replies&&) noexcept;
  ~Replies();

  const std::string& SessionId() const;
  const std::string& RequestId() const;

  // The next reply; otherwise why there is none: kTimeout (see below), kCallerTooSlow, or
  // kCanceled when the awaiting coroutine was cancelled.
  boost::asio::awaitable<Result<Reply>> Next();
  // The wait ends with kTimeout once d has passed from now.
  void EndAfter(std::chrono::steady_clock::duration d);
  // The wait ends with kTimeout once d passes without a reply: a stream that keeps producing goes
  // on however long it lasts.
  void EndAfterSilence(std::chrono::steady_clock::duration d);

 private:
  friend class LLMAgentClient;
  explicit Replies(std::shared_ptr<ReplyQueue> q);
  std::shared_ptr<ReplyQueue> q_;
};

class LLMAgentClient : public std::enable_shared_from_this<LLMAgentClient> {
 public:
  LLMAgentClient(boost::asio::any_io_executor ex, const config::Config& cfg, std::int64_t user_id,
                 std::string server_addr, std::shared_ptr<model::ModelManager> models,
                 std::shared_ptr<logging::Logger> logger, AgentSettings settings = {});
  ~LLMAgentClient();

  // Starts dialling (again at once when a connection ends, with back-off after a failed dial) and
  // the metrics poll; later calls do nothing.
  void Start();
  // Ends dialling, the connection and the poll for good; requests pending end with
  // kConnectionLost.
  void Close();

  // Waits until connected. Fails with kTimeoutWaitingForConnection once `limit` has passed, with
  // kNotConnected once the gateway has been refusing dials for `grace` of the wait, and with
  // kCanceled when the awaiting coroutine is cancelled.
  boost::asio::awaitable<Error> WaitConnected(std::chrono::milliseconds limit, std::chrono::milliseconds grace);
  // Sends the request on the current connection, under that connection's session id and a new
  // request id, and registers it for its replies, in one step: a request is never sent under the
  // id of a connection it did not go out on. `announce` hears the ids before anything is sent.
  // Fails with kConnectionNotAvailable without a connection.
  boost::asio::awaitable<Result<Replies>> SendRequest(
      const message::LLMRequest& request, bool stream,
      std::function<void(const std::string& session_id, const std::string& request_id)> announce);

  std::string SessionId() const;
  bool IsConnected() const;
  // Requests waiting for replies, streams whose caller has gone included.
  std::size_t PendingCount() const;
  // The gateway's request lifetime: how long a stream whose caller has gone may stay silent
  // before it is let go.
  void SetStreamSilence(std::chrono::milliseconds d) { stream_silence_ = d; }

  static std::string generateRequestId();

 private:
  friend class Replies;
  struct Pending;
  enum class State { Disconnected, Connecting, Connected, Reconnecting, Closed };

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<Error> waitConnected(std::chrono::milliseconds limit, std::chrono::milliseconds grace);
  boost::asio::awaitable<Result<Replies>> send(const message::LLMRequest& request, bool stream,
                                               std::function<void(const std::string&, const std::string&)> announce,
                                               boost::asio::any_io_executor caller);
  boost::asio::awaitable<void> fetchMetrics();
  boost::asio::awaitable<void> fetchMetricsOnce();
  boost::asio::awaitable<void> sweep();
  Result<Replies> registerAndSend(std::string key, std::string bytes, bool stream, bool metric,
                                  boost::asio::any_io_executor consumer);
  void onMessage(std::string_view payload);
  void failConnection(const std::string& session_id);
  void release(const std::string& key);
  void setState(State s);

  boost::asio::any_io_executor ex_;
  boost::asio::any_io_executor strand_;
  config::Config cfg_;
  std::int64_t user_id_;
  std::string server_addr_;
  std::shared_ptr<model::ModelManager> model_manager_;
  std::shared_ptr<logging::Logger> logger_;
  AgentSettings settings_;
  std::function<double()> random_;
  std::atomic<std::chrono::milliseconds> stream_silence_{std::chrono::milliseconds(60'000)};
  std::atomic<bool> started_{false};

  // Read from any thread; written on the strand.
  mutable std::mutex state_mu_;
  State state_ = State::Disconnected;
  std::string session_id_;
  std::atomic<std::size_t> pending_count_{0};

  // The strand's own.
  struct Strands;
  std::unique_ptr<Strands> s_;
};

// What a model name leads to: the catalogue entry's gateway, id and provider.
struct Target {
  std::string address;
  std::string model_id;
  std::string provider;
};

class LLMBridgeService {
 public:
  // `timeout` is the gateway's request lifetime: how long a stream may stay silent.
  LLMBridgeService(boost::asio::any_io_executor ex, config::Config cfg, std::shared_ptr<logging::Logger> logger,
                   std::shared_ptr<model::ModelManager> models,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60), AgentSettings settings = {});
  ~LLMBridgeService();

  // The gateway of the request's "model" ("model is required", or "model not found", logged with
  // the catalogue's models).
  Result<Target> Lookup(const message::LLMRequest& request) const;
  // Whether the gateway client of `address` exists and is connected: a request for it can go out
  // at once.
  bool Ready(const std::string& address) const;
  // The gateway client of the address, made and started on first use, once it is connected:
  // kNotConnected when an existing client does not connect in time; a new one is given back either
  // way (sending then fails with kConnectionNotAvailable). kCanceled when the caller is cancelled.
  boost::asio::awaitable<Result<std::shared_ptr<LLMAgentClient>>> Gateway(const std::string& address);
  // Sends the request, whose params must be in wire form (as DecodeBody leaves a body), through the
  // client and returns its replies, which the caller reads on its own strand; a stream's replies end
  // with kTimeout after the gateway's request lifetime of silence.
  boost::asio::awaitable<Result<Replies>> Send(LLMAgentClient& client, message::LLMRequest request,
                                               const Target& target);
  // The three steps at once. `gateway` (may be null) learns the gateway's address once it is known.
  boost::asio::awaitable<Result<Replies>> HandleLLMRequest(message::LLMRequest request, std::string* gateway = nullptr);

  void Login(std::int64_t user_id);
  std::int64_t UserId() const;
  // Ends every gateway client.
  void Close();
  boost::asio::any_io_executor Executor() const { return ex_; }

 private:
  mutable std::shared_mutex mu_;
  boost::asio::any_io_executor ex_;
  config::Config cfg_;
  std::shared_ptr<logging::Logger> logger_;
  std::chrono::milliseconds timeout_;
  AgentSettings settings_;
  std::unordered_map<std::string, std::shared_ptr<LLMAgentClient>> clients_;
  std::shared_ptr<model::ModelManager> model_manager_;
  std::int64_t user_id_ = 0;
  bool closed_ = false;
};

}  // namespace pellorand::agent
