#pragma once
// The service that turns a local request into a gateway request (LLMBridgeService): it finds the
// model's gateway, keeps one client per gateway address, and sends the request through it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/gateway/message.hpp"
#include "backend/user_agent/agent/errc.hpp"
#include "backend/user_agent/agent/gateway_client.hpp"
#include "backend/user_agent/config/config.hpp"
#include "backend/user_agent/model/model.hpp"
#include "core/logging/logger.hpp"
#include "core/utils/error.hpp"

namespace pellorand::agent {

// What a model name leads to: the catalogue entry's gateway, id and provider.
struct Target {
  std::string address;
  std::string model_id;
  std::string provider;
};

// Its table of clients and the user id are read by every request and changed seldom: a read-write
// lock guards them, where a strand of its own would cost each request a trip there and back.
class LLMBridgeService {
 public:
  // `timeout` is the gateway's request lifetime: how long a stream may stay silent.
  LLMBridgeService(boost::asio::any_io_executor ex, config::Config cfg, std::shared_ptr<logging::Logger> logger,
                   std::shared_ptr<model::ModelManager> models,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60), AgentSettings settings = {});
  ~LLMBridgeService();

  // The gateway of the request's "model": Errc::model_required, or Errc::model_not_found (logged
  // with the catalogue's models).
  Result<Target> Lookup(const gateway::LLMRequest& request) const;
  // Whether the gateway client of `address` exists and is connected: a request for it can go out
  // at once.
  bool Ready(const std::string& address) const;
  // The gateway client of the address, made and started on first use, once it is connected:
  // Errc::not_connected when an existing client does not connect in time; a new one is given back
  // either way (sending then fails with Errc::connection_not_available). Errc::canceled when the
  // caller is cancelled.
  boost::asio::awaitable<Result<std::shared_ptr<LLMAgentClient>>> Gateway(const std::string& address);
  // Sends the request, whose params must be in wire form (as DecodeBody leaves a body), through the
  // client and returns its replies, which the caller reads on `reader`; a stream's replies end with
  // Errc::timeout after the gateway's request lifetime of silence.
  Result<ReplyReader> Send(LLMAgentClient& client, gateway::LLMRequest request, const Target& target,
                       boost::asio::any_io_executor reader);
  // The user id that gateway clients made from now on present.
  void Login(std::int64_t user_id);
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
