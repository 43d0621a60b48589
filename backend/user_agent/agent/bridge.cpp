/*
 * Carries a request from a model name to a gateway in three steps: Lookup resolves the name to a
 * Target, Gateway yields the client for that Target's address, and Send stamps the Target on the
 * request and passes it to the client. Clients are shared by address, so models behind one gateway
 * use one connection. The table, the user id and the closed flag are guarded by mu_, which is not
 * held while a client starts, connects or closes. Once Close has run, Gateway makes no more
 * clients.
 */
#include "backend/user_agent/agent/bridge.hpp"

#include <mutex>

#include "core/utils/json.hpp"

namespace pellorand::agent {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;

LLMBridgeService::LLMBridgeService(asio::any_io_executor ex, config::Config cfg, std::shared_ptr<logging::Logger> logger,
                                   std::shared_ptr<model::ModelManager> models, std::chrono::milliseconds timeout,
                                   AgentSettings settings)
    : ex_(ex),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      timeout_(timeout),
      settings_(std::move(settings)),
      model_manager_(std::move(models)) {}

LLMBridgeService::~LLMBridgeService() { Close(); }

void LLMBridgeService::Login(std::int64_t user_id) {
  std::unique_lock lock(mu_);
  user_id_ = user_id;
}

void LLMBridgeService::Close() {
  std::unordered_map<std::string, std::shared_ptr<LLMAgentClient>> clients;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    // Emptied under the lock that sets closed_, so Gateway cannot add a client that this misses. A
    // second call, such as the destructor's, finds an empty table.
    clients.swap(clients_);
  }
  for (auto& [addr, client] : clients) client->Close();
}

Result<Target> LLMBridgeService::Lookup(const gateway::LLMRequest& request) const {
  const bj::value* model_value = nullptr;
  // Params that are not an object leave the pointer null and end as model_required, like a missing
  // or non-string "model".
  if (const auto* params = request.Params.if_object()) model_value = params->if_contains("model");
  if (!model_value || !model_value->is_string()) return Error(Errc::model_required);
  const std::string name(model_value->get_string());
  auto entry = model_manager_->GetModel(name);
  if (!entry) {
    bj::array current;
    if (auto list = model_manager_->ListModel()) {
      for (const auto& m : *list) current.push_back(model::ToJson(m));
    }
    auto text = json::Encode(current);
    logger_->Error("model not found", {{"model", name}, {"current", text ? text.value() : std::string()}});
    return Error(Errc::model_not_found);
  }
  return Target{entry->Address, entry->ID, entry->Provider};
}

bool LLMBridgeService::Ready(const std::string& address) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(address);
  return it != clients_.end() && it->second->IsConnected();
}

awaitable<Result<std::shared_ptr<LLMAgentClient>>> LLMBridgeService::Gateway(const std::string& address) {
  std::shared_ptr<LLMAgentClient> client;
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(address); it != clients_.end()) client = it->second;
  }
  if (client && client->IsConnected()) co_return client;
  bool made = false;
  if (!client) {
    std::unique_lock lock(mu_);
    if (closed_) co_return Error(Errc::not_connected);
    // Looked up again because no lock was held since the shared one was dropped: another caller
    // may have stored a client meanwhile.
    if (auto it = clients_.find(address); it != clients_.end()) {
      client = it->second;
    } else {
      // Stored before it connects, so a second first request shares it instead of making its own.
      client = std::make_shared<LLMAgentClient>(ex_, cfg_, user_id_, address, model_manager_, logger_, settings_);
      client->SetStreamSilence(timeout_);
      clients_.emplace(address, client);
      made = true;
    }
  }
  // Started outside the lock, since Start calls the on_connection hook directly: a hook that asked
  // Ready would otherwise block on mu_.
  if (made) client->Start();
  if (client->IsConnected()) co_return client;
  auto err = co_await client->WaitConnected(made ? settings_.connect_timeout : settings_.existing_connect_timeout,
                                            settings_.connect_grace);
  if (!err) co_return client;
  // Checked before `made`, so a cancelled caller gets canceled even when its client is new.
  if (err.Code() == Errc::canceled) co_return err;
  // A client whose first connection is late stays and goes on dialling; the send then reports it.
  if (made) {
    logger_->Warn("gateway not connected yet", {{"addr", address}, {"error", err}});
    co_return client;
  }
  co_return Error(Errc::not_connected);
}

Result<ReplyReader> LLMBridgeService::Send(LLMAgentClient& client, gateway::LLMRequest request, const Target& target,
                                       asio::any_io_executor reader) {
  request.ModelId = target.model_id;
  request.Provider = target.provider;
  std::string stream_text = "<nil>";
  bool stream = false;
  // get_object here and get_string below rely on the shape Lookup checks: object params with a
  // string "model".
  if (const auto* s = request.Params.get_object().if_contains("stream")) {
    if (auto t = json::Encode(*s)) stream_text = t.value();
    // Only a JSON true makes a stream: 1 or "true" is logged as given but sent as a whole-answer
    // request.
    stream = s->is_bool() && s->get_bool();
  }
  const auto* model = request.Params.get_object().if_contains("model");
  logger_->Info("HandleLLMRequest",
                {{"addr", target.address}, {"model", model ? std::string(model->get_string()) : ""}, {"stream", stream_text}});
  auto replies = client.SendRequest(
      request, stream,
      [this](const std::string& session, const std::string& id) {
        logger_->Info("HandleLLMRequest", {{"session_id", session}, {"request_id", id}});
      },
      std::move(reader));
  // Only streams get the silence limit; a whole answer leaves here without one.
  if (replies && stream) replies->EndAfterSilence(timeout_);
  return replies;
}

}  // namespace pellorand::agent
