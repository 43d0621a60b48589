#pragma once
// The client of one gateway address (LLMAgentClient): it keeps a connection up, sends requests on
// it, hands each reply to the request that waits for it, and polls the gateway's model metrics.
// Everything of it lives on one strand; a request crosses onto it once, and each reply crosses back
// once, through the request's ReplyQueue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/gateway/message.hpp"
#include "backend/user_agent/agent/errc.hpp"
#include "backend/user_agent/agent/reply_queue.hpp"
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
  // either the request is ended with Errc::caller_too_slow: the gateway's reader does not wait long
  // for one caller (every other request of the gateway would wait with it), and memory stays bounded.
  std::size_t reply_queue_bytes = 8u << 20;
  std::size_t reply_queue_count = 4096;
  // A reader half that far behind is waited for before the gateway's next reply is read, as long
  // as it takes a reply within this: a caller who reads gets an answer whole however fast the
  // gateway sends, and one who stopped reading holds the gateway's other requests up no longer.
  std::chrono::milliseconds reply_patience{1'000};
  // The waits between failed dials.
  websocket::ReconnectConfig reconnect;
  // Uniform numbers in [0, 1) for the back-off's jitter; null means a seeded generator.
  std::function<double()> random;
  // Told when a client starts (not connected) and each time its connection comes or goes, on the
  // client's own threads; must not block. The tray counts the gateways connected with it.
  std::function<void(const std::string& address, bool connected)> on_connection;
};

class LLMAgentClient;

// The replies of one request, in the order the gateway sent them. Belongs to the coroutine that
// sent the request and is used on its strand; letting go of it lets go of the request.
class ReplyReader {
 public:
  ReplyReader(std::shared_ptr<ReplyQueue> queue, std::weak_ptr<LLMAgentClient> client, std::string session_id,
          std::string request_id);
  ReplyReader(ReplyReader&&) noexcept = default;
  ReplyReader& operator=(ReplyReader&&) noexcept;
  ~ReplyReader();

  const std::string& SessionId() const { return session_id_; }
  const std::string& RequestId() const { return request_id_; }
  // See ReplyQueue.
  boost::asio::awaitable<Result<GatewayReply>> Next() { return queue_->Next(); }
  void EndAfter(std::chrono::steady_clock::duration d) { queue_->EndAfter(d); }
  void EndAfterSilence(std::chrono::steady_clock::duration d) { queue_->EndAfterSilence(d); }

 private:
  void release();

  std::shared_ptr<ReplyQueue> queue_;
  std::weak_ptr<LLMAgentClient> client_;
  std::string session_id_;
  std::string request_id_;
};

class LLMAgentClient : public std::enable_shared_from_this<LLMAgentClient> {
 public:
  // Hears a request's ids before anything is sent.
  using Announce = std::function<void(const std::string& session_id, const std::string& request_id)>;

  LLMAgentClient(boost::asio::any_io_executor ex, const config::Config& cfg, std::int64_t user_id,
                 std::string server_addr, std::shared_ptr<model::ModelManager> models,
                 std::shared_ptr<logging::Logger> logger, AgentSettings settings = {});
  ~LLMAgentClient();

  // Starts dialling (again at once when a connection ends, with back-off after a failed dial) and
  // the metrics poll; later calls do nothing.
  void Start();
  // Ends dialling, the connection and the poll for good; requests pending end with an error record
  // saying Errc::connection_lost.
  void Close();

  // Waits until connected. Fails with Errc::timeout_waiting_for_connection once `limit` has passed,
  // with Errc::not_connected once the gateway has been refusing dials for `grace` of the wait or the
  // client has stopped, and with Errc::canceled when the awaiting coroutine is cancelled.
  boost::asio::awaitable<Error> WaitConnected(std::chrono::milliseconds limit, std::chrono::milliseconds grace);
  // Sends the request on the current connection, under its session id and a new request id, and
  // gives back its replies, read on `reader`. Fails with Errc::connection_not_available without a
  // connection. Returns at once: the request goes out on the client's strand, and a request whose
  // connection ends before that (its session id would be a dead one's) ends with an error record
  // saying Errc::connection_lost.
  Result<ReplyReader> SendRequest(const gateway::LLMRequest& request, bool stream, const Announce& announce,
                              boost::asio::any_io_executor reader);

  std::string SessionId() const;
  bool IsConnected() const;
  // Requests waiting for replies, streams whose caller has gone included.
  std::size_t PendingCount() const { return pending_count_.load(); }
  // The gateway's request lifetime: how long a stream whose caller has gone may stay silent
  // before it is let go.
  void SetStreamSilence(std::chrono::milliseconds d) { stream_silence_ = d; }

 private:
  friend class ReplyReader;
  enum class State { Disconnected, Connecting, Connected, Reconnecting, Closed };
  struct Pending;
  struct OnStrand;

  // On the strand.
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<Error> waitConnected(std::chrono::milliseconds limit, std::chrono::milliseconds grace);
  boost::asio::awaitable<void> fetchMetrics();
  void put(std::string key, std::string bytes, std::shared_ptr<ReplyQueue> queue, bool stream,
           std::uint64_t connection);
  void sendMetricRequest();
  // The queue of the request the reply went to, when its reader is behind; else null.
  std::shared_ptr<ReplyQueue> onMessage(std::string_view payload);
  void failPending(const std::string& session_id);
  void expireAt(const std::string& key, Pending& p, std::chrono::steady_clock::time_point at);
  void expired(const std::string& key);
  void setState(State s);
  // From the reader of a request that lets go of it.
  void release(std::string key);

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
  std::atomic<std::size_t> pending_count_{0};

  // Read from any thread; written on the strand.
  mutable std::mutex state_mu_;
  State state_ = State::Disconnected;
  std::string session_id_;
  // Counts the connections made: a request knows the one it was addressed to.
  std::uint64_t connection_ = 0;

  std::unique_ptr<OnStrand> s_;
};

}  // namespace pellorand::agent
