#include "backend/user_agent/agent/agent.hpp"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "core/utils/async.hpp"
#include "core/utils/json.hpp"
#include "core/websocket/client.hpp"

namespace pellorand::agent {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;

namespace {

std::int64_t NowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The trace copy of a request shows who asked, never the credentials themselves.
std::string MaskedDump(const message::GenericMessage& m) {
  message::GenericMessage copy = m;
  if (auto* payload = copy.Payload.if_object()) {
    if (auto* meta = payload->if_contains("meta"); meta && meta->is_object()) {
      for (const char* key : {"token", "client_key"}) {
        if (auto* v = meta->get_object().if_contains(key); v && v->is_string() && !v->get_string().empty()) {
          *v = "******";
        }
      }
    }
  }
  return copy.ModelDump();
}

}  // namespace

std::string LLMAgentClient::generateRequestId() {
  thread_local boost::uuids::random_generator gen;
  const boost::uuids::uuid id = gen();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

LLMAgentClient::LLMAgentClient(asio::any_io_executor ex, SignalPtr ctx, const config::Config& cfg,
                               std::int64_t user_id, std::string server_addr,
                               std::shared_ptr<model::ModelManager> models, std::shared_ptr<logging::Logger> logger,
                               AgentSettings settings)
    : ex_(ex),
      dispatcher_(asio::make_strand(ex)),
      ctx_(std::move(ctx)),
      cfg_(cfg),
      server_addr_(std::move(server_addr)),
      model_manager_(std::move(models)),
      logger_(std::move(logger)),
      settings_(std::move(settings)) {
  websocket::ClientConfig opts;
  // The gateway learns who is asking from the handshake; it stays the user of the moment the client was made.
  opts.header = {{"X-Client-Id", std::to_string(user_id)}};
  opts.tls.CAFile = settings_.ca_file;
  opts.dial_timeout = settings_.dial_timeout;
  websocket::HandlerSettings hs;
  hs.ping_interval = settings_.ping_interval;
  hs.pong_timeout = 2 * settings_.ping_interval;
  opts.handler = std::make_shared<websocket::Handler>(logger_, ctx_, hs);
  ws_client_ = std::make_shared<websocket::Client>(ex_, server_addr_, ctx_, logger_, std::move(opts));
}

LLMAgentClient::~LLMAgentClient() { (void)ws_client_->Close(); }

awaitable<Error> LLMAgentClient::Connect() {
  {
    std::lock_guard lock(connect_mu_);
    if (ws_client_->IsConnected()) co_return Error();
    if (!started_) {
      started_ = true;
      std::weak_ptr<LLMAgentClient> weak = weak_from_this();
      auto on_message = [weak](std::string payload) -> awaitable<void> {
        if (auto self = weak.lock()) self->onMessage(std::move(payload));
        co_return;
      };
      ws_client_->OnText(on_message);
      ws_client_->OnBinary([weak, on_message](std::string payload) -> awaitable<void> {
        if (auto self = weak.lock()) {
          if (self->logger_->IsTrace()) self->logger_->Trace("received binary message", {{"buffer", payload}});
        }
        co_await on_message(std::move(payload));
      });
      ws_client_->OnConnectionEnd([weak](const std::string& session_id) {
        if (auto self = weak.lock()) self->failConnection(session_id);
      });
      asio::co_spawn(ex_, ws_client_->ConnectWithReconnect(), asio::detached);
      // The dispatcher needs no task of its own: replies are posted to its strand in arrival order.
      // The poll starts now, so a client whose first connection comes late still reports metrics.
      asio::co_spawn(asio::make_strand(ex_), [self = shared_from_this()]() { return self->FetchMetrics(); },
                     asio::detached);
    }
  }
  co_return co_await ws_client_->WaitConnected(settings_.connect_timeout);
}

awaitable<Error> LLMAgentClient::WaitConnected(std::chrono::milliseconds timeout) {
  co_return co_await ws_client_->WaitConnected(timeout);
}

std::string LLMAgentClient::SessionId() const { return ws_client_->SessionId(); }
bool LLMAgentClient::IsConnected() const { return ws_client_->IsConnected(); }

std::size_t LLMAgentClient::PendingCount() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

void LLMAgentClient::onMessage(std::string payload) {
  if (ctx_ && ctx_->Raised()) return;
  std::weak_ptr<LLMAgentClient> weak = weak_from_this();
  asio::post(dispatcher_, [weak, payload = std::move(payload)] {
    if (auto self = weak.lock()) self->handleResponse(payload);
  });
}

void LLMAgentClient::handleResponse(const std::string& payload) {
  auto decoded = message::Decode(payload);
  if (!decoded) {
    logger_->Error("failed to unmarshal response", {{"error", decoded.error()}});
    return;
  }
  const auto& reply = decoded.value();
  const std::string key = reply.ID();
  std::shared_ptr<wsPending> entry;
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(key); it != pending_.end()) entry = it->second;
  }
  if (!entry) {
    logger_->Error("response not found", {{"id", key}});
    return;
  }
  entry->handler(*entry, reply);
}

void LLMAgentClient::failConnection(const std::string& session_id) {
  // Replies to requests sent on a connection that has ended can never arrive on the next one:
  // each such request ends now with an error record instead of waiting for its deadline.
  const std::string prefix = session_id + ":";
  std::vector<std::string> keys;
  {
    std::lock_guard lock(pending_mu_);
    for (const auto& [k, v] : pending_) {
      if (k.starts_with(prefix)) keys.push_back(k);
    }
  }
  for (auto& key : keys) {
    message::GenericMessage reply;
    reply.Command = std::string(message::kCommandError);
    reply.SessionId = session_id;
    reply.RequestId = key.substr(prefix.size());
    reply.Payload = message::ToJson(message::ErrorResponse{std::string(message::kErrorCodeInternal),
                                                           "gateway connection lost", nullptr});
    auto text = message::Encode(reply);
    if (text) onMessage(std::move(text).value());
  }
}

void LLMAgentClient::removePending(const std::string& key, const SignalPtr& done) {
  std::lock_guard lock(pending_mu_);
  if (auto it = pending_.find(key); it != pending_.end() && it->second->done == done) pending_.erase(it);
}

Error LLMAgentClient::SendMessage(SignalPtr cancel, const message::GenericMessage& envelope,
                                  std::chrono::milliseconds timeout, ResponseHandler handler) {
  const std::string key = envelope.ID();
  auto entry = std::make_shared<wsPending>();
  entry->handler = std::move(handler);
  entry->createdAt = std::chrono::system_clock::now();
  entry->done = std::make_shared<Signal>();
  const SignalPtr done = entry->done;
  {
    // In the table before anything is written, so that no reply can come too early.
    std::lock_guard lock(pending_mu_);
    pending_[key] = entry;
  }

  auto bytes = message::Encode(envelope);
  if (!bytes) {
    logger_->Error("failed to marshal request", {{"error", bytes.error()}});
    removePending(key, done);
    done->Raise();
    return bytes.error();
  }
  if (logger_->IsTrace()) {
    logger_->Trace("sending request", {{"cmd", envelope.Command}, {"request", MaskedDump(envelope)}});
  } else {
    logger_->Debug("sending request",
                   {{"cmd", envelope.Command}, {"session_id", envelope.SessionId}, {"request_id", envelope.RequestId}});
  }
  if (auto err = ws_client_->SendBinary(std::move(bytes).value())) {
    logger_->Error("failed to write frame", {{"error", err}});
    removePending(key, done);
    done->Raise();
    return err;
  }

  // The request ends at its deadline, at Done, or when the caller or the owner gives up; then it
  // leaves the table and later replies are "response not found".
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex_), timeout);
  std::weak_ptr<LLMAgentClient> weak = weak_from_this();
  timer->async_wait([done](const boost::system::error_code&) { done->Raise(); });
  auto end = [weak, key, done, timer] {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    if (auto self = weak.lock()) self->removePending(key, done);
  };
  done->OnRaise(end);
  if (cancel) {
    const auto id = cancel->OnRaise([done] { done->Raise(); });
    done->OnRaise([cancel, id] { cancel->Remove(id); });
  }
  if (ctx_) {
    const auto id = ctx_->OnRaise([done] { done->Raise(); });
    done->OnRaise([ctx = ctx_, id] { ctx->Remove(id); });
  }
  return {};
}

awaitable<void> LLMAgentClient::FetchMetrics() {
  auto interval = std::chrono::seconds(cfg_.Models.UpdateInterval);
  if (interval.count() <= 0) {
    logger_->Warn("update_interval is not positive, using the default",
                  {{"update_interval", cfg_.Models.UpdateInterval},
                   {"interval", std::chrono::duration_cast<std::chrono::seconds>(settings_.fallback_update_interval)}});
    interval = settings_.fallback_update_interval;
  }
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    std::vector<Signal*> stop{ctx_.get()};
    if (co_await WaitFirst(std::move(stop), next - std::chrono::steady_clock::now()) == 0) co_return;
    next += interval;
    message::GenericMessage env;
    env.Command = std::string(message::kCommandMetric);
    env.RequestId = generateRequestId();
    env.SessionId = ws_client_->SessionId();
    env.Timestamp = NowUnix();
    env.Payload = message::ToJson(message::MetricRequest{});
    std::weak_ptr<LLMAgentClient> weak = weak_from_this();
    (void)SendMessage(ctx_, env, settings_.metric_timeout, [weak](wsPending& p, const message::GenericMessage& reply) {
      auto self = weak.lock();
      message::MetricResponse metrics;
      if (self && !message::DecodePayload(reply, metrics)) {
        for (const auto& m : metrics.Metrics) {
          for (const auto& rec : self->model_manager_->FetchModels(m.ModelName)) {
            if (rec->Name == m.ModelName && rec->Provider == m.Provider) rec->UpdateMetric(m.Latency, m.HealthScore);
          }
        }
      }
      p.Done();
    });
  }
}

LLMBridgeService::LLMBridgeService(asio::any_io_executor ex, SignalPtr ctx, config::Config cfg,
                                   std::shared_ptr<logging::Logger> logger,
                                   std::shared_ptr<model::ModelManager> models, std::chrono::milliseconds timeout,
                                   AgentSettings settings)
    : ex_(ex),
      ctx_(std::move(ctx)),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      timeout_(timeout),
      settings_(std::move(settings)),
      model_manager_(std::move(models)) {}

void LLMBridgeService::Login(std::int64_t user_id) {
  std::unique_lock lock(mu_);
  user_id_ = user_id;
}

std::int64_t LLMBridgeService::UserId() const {
  std::shared_lock lock(mu_);
  return user_id_;
}

awaitable<Result<std::shared_ptr<LLMAgentClient>>> LLMBridgeService::ensure(const std::string& address) {
  std::shared_ptr<LLMAgentClient> client;
  bool made = false;
  {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(address); it != clients_.end()) {
      client = it->second;
    } else {
      // Stored before it connects, so a second first request shares it instead of making its own.
      client = std::make_shared<LLMAgentClient>(ex_, ctx_, cfg_, user_id_, address, model_manager_, logger_,
                                                settings_);
      clients_.emplace(address, client);
      made = true;
    }
  }
  if (made) {
    // A client whose first connection is late stays and goes on dialling; the send then reports it.
    (void)co_await client->Connect();
    co_return client;
  }
  if (auto err = co_await client->WaitConnected(existing_client_wait)) co_return err;
  co_return client;
}

awaitable<Error> LLMBridgeService::HandleLLMRequest(SignalPtr cancel, message::LLMRequest request, bool streaming,
                                                    StreamWriter writer) {
  const bj::value* model_value = nullptr;
  if (const auto* params = request.Params.if_object()) model_value = params->if_contains("model");
  if (!model_value || !model_value->is_string()) co_return Error("model is required");
  const std::string name(model_value->get_string());

  auto entry = model_manager_->GetModel(name);
  if (!entry) {
    bj::array current;
    if (auto list = model_manager_->ListModel()) {
      for (const auto& m : *list) current.push_back(model::ToJson(m));
    }
    auto text = json::Encode(current);
    logger_->Error("model not found", {{"model", name}, {"current", text ? text.value() : std::string()}});
    co_return Error("model not found");
  }
  request.ModelId = entry->ID;
  request.Provider = entry->Provider;

  auto client = co_await ensure(entry->Address);
  if (!client) co_return Error("agent client not connected");

  std::string stream_text = "<nil>";
  if (const auto* s = request.Params.get_object().if_contains("stream")) {
    auto t = json::Encode(*s);
    if (t) stream_text = t.value();
  }
  logger_->Info("HandleLLMRequest", {{"addr", entry->Address}, {"model", name}, {"stream", stream_text}});

  message::GenericMessage env;
  env.Command = std::string(message::kCommandLLM);
  env.RequestId = LLMAgentClient::generateRequestId();
  env.SessionId = (*client)->SessionId();
  env.Payload = message::ToJson(std::move(request));
  env.Timestamp = NowUnix();
  logger_->Info("HandleLLMRequest", {{"session_id", env.SessionId}, {"request_id", env.RequestId}});

  auto log = logger_;
  const std::string session_id = env.SessionId, request_id = env.RequestId;
  auto on_reply = [log, writer = std::move(writer), session_id, request_id](wsPending& p,
                                                                            const message::GenericMessage& reply) {
    if (reply.Command == message::kCommandError) {
      message::ErrorResponse err;
      if (auto derr = message::DecodePayload(reply, err)) {
        log->Error("failed to unmarshal error response",
                   {{"session_id", session_id}, {"request_id", request_id}, {"error", derr}});
        err.Code = std::string(message::kErrorCodeInternal);
        err.Message = derr.Text();
      }
      writer(session_id, request_id, nullptr, &err);
      p.Done();
      return;
    }
    message::LLMResponse resp;
    if (auto derr = message::DecodePayload(reply, resp)) {
      log->Error("failed to unmarshal error response",
                 {{"session_id", session_id}, {"request_id", request_id}, {"error", derr}});
      message::ErrorResponse err{std::string(message::kErrorCodeInternal), derr.Text(), nullptr};
      writer(session_id, request_id, nullptr, &err);
      p.Done();
      return;
    }
    if (resp.Done || !resp.Streaming) p.Done();
    writer(session_id, request_id, &resp, nullptr);
  };
  co_return (*client)->SendMessage(std::move(cancel), env, timeout_, std::move(on_reply));
}

}  // namespace pellorand::agent
