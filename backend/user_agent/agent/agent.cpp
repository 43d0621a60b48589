#include "backend/user_agent/agent/agent.hpp"

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utils/async.hpp"
#include "core/utils/id.hpp"
#include "core/utils/json.hpp"
#include "core/websocket/client.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::agent {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;

using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

// Everything of one completion that its relay and the gateway's reader share. The channel is safe
// from any thread; the rest belongs to the relay's strand.
struct ReplyQueue {
  ReplyQueue(asio::any_io_executor strand, std::size_t capacity)
      : strand(strand), channel(strand, capacity), deadline(strand) {}
  ~ReplyQueue() {
    for (auto& [signal, id] : registrations) signal->Remove(id);
  }

  // Ends the relay's wait (on the strand).
  void End(std::string reason) {
    if (!ended) ended = Error(std::move(reason));
    channel.cancel();
  }

  asio::any_io_executor strand;
  ReplyChannel channel;
  asio::steady_timer deadline;
  std::optional<Error> ended;
  std::vector<std::pair<SignalPtr, std::uint64_t>> registrations;

  std::weak_ptr<LLMAgentClient> client;
  const wsPending* entry = nullptr;  // the table entry that feeds this queue
  std::string session_id;
  std::string request_id;
};

namespace {

// The trace copy of a request shows who asked, never the credentials themselves.
std::string MaskedDump(std::string_view bytes) {
  auto decoded = message::Decode(bytes);
  if (!decoded) return {};
  message::GenericMessage copy = std::move(decoded).value();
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

// How a completion reads one reply: an "error" command carries an error record; anything else an
// answer. A payload that does not decode becomes an "Internal" error record. `last` tells whether
// the reply ends the request (an error, the last piece of a stream, or a reply that is no piece).
Reply ReadReply(const message::GenericMessage& reply, bool& last, logging::Logger& log) {
  last = true;
  if (reply.Command == message::kCommandError) {
    message::ErrorResponse err;
    if (auto derr = message::DecodePayload(reply, err)) {
      log.Error("failed to unmarshal error response",
                {{"session_id", reply.SessionId}, {"request_id", reply.RequestId}, {"error", derr}});
      err.Code = std::string(message::kErrorCodeInternal);
      err.Message = derr.Text();
    }
    return err;
  }
  message::LLMResponse resp;
  if (auto derr = message::DecodePayload(reply, resp)) {
    log.Error("failed to unmarshal error response",
              {{"session_id", reply.SessionId}, {"request_id", reply.RequestId}, {"error", derr}});
    return message::ErrorResponse{std::string(message::kErrorCodeInternal), derr.Text(), nullptr};
  }
  last = resp.Done || !resp.Streaming;
  return resp;
}

}  // namespace

Replies::~Replies() = default;

const std::string& Replies::SessionId() const { return q_->session_id; }
const std::string& Replies::RequestId() const { return q_->request_id; }

awaitable<Result<Reply>> Replies::Next() {
  ReplyQueue& q = *q_;
  if (q.ended) co_return *q.ended;
  auto [ec, reply] = co_await q.channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return std::move(reply);
  if (q.ended) co_return *q.ended;
  co_return Error(ec.message());
}

void Replies::EndAfter(std::chrono::steady_clock::duration d, std::string reason) {
  std::weak_ptr<ReplyQueue> weak = q_;
  q_->deadline.expires_after(d);
  q_->deadline.async_wait([weak, reason = std::move(reason)](const boost::system::error_code& ec) mutable {
    if (ec) return;
    if (auto q = weak.lock()) q->End(std::move(reason));
  });
}

void Replies::EndOn(const SignalPtr& signal, std::string reason) {
  if (!signal) return;
  std::weak_ptr<ReplyQueue> weak = q_;
  // The raising thread may be any thread: the end itself happens on the relay's strand.
  const auto id = signal->OnRaise([weak, strand = q_->strand, reason = std::move(reason)] {
    asio::post(strand, [weak, reason] {
      if (auto q = weak.lock()) q->End(reason);
    });
  });
  if (id != 0) q_->registrations.emplace_back(signal, id);
}

void Replies::Abandon() {
  if (auto client = q_->client.lock()) client->removePending(message::ID(q_->session_id, q_->request_id), q_->entry);
}

std::string LLMAgentClient::generateRequestId() { return NewId(); }

LLMAgentClient::LLMAgentClient(asio::any_io_executor ex, SignalPtr ctx, const config::Config& cfg,
                               std::int64_t user_id, std::string server_addr,
                               std::shared_ptr<model::ModelManager> models, std::shared_ptr<logging::Logger> logger,
                               AgentSettings settings)
    : ex_(ex),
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
      // Replies are read on the connection's own task, in the order they came.
      ws_client_->OnText([weak](std::string payload) -> awaitable<void> {
        if (auto self = weak.lock()) co_await self->onMessage(std::move(payload));
      });
      ws_client_->OnBinary([weak](std::string payload) -> awaitable<void> {
        auto self = weak.lock();
        if (!self) co_return;
        if (self->logger_->IsTrace()) self->logger_->Trace("received binary message", {{"buffer", payload}});
        co_await self->onMessage(std::move(payload));
      });
      ws_client_->OnConnectionEnd([weak](const std::string& session_id) {
        if (auto self = weak.lock()) self->failConnection(session_id);
      });
      asio::co_spawn(ex_, ws_client_->ConnectWithReconnect(), asio::detached);
      // The poll starts now, so a client whose first connection comes late still reports metrics.
      asio::co_spawn(asio::make_strand(ex_), [self = shared_from_this()]() { return self->FetchMetrics(); },
                     asio::detached);
      asio::co_spawn(asio::make_strand(ex_), [self = shared_from_this()]() { return self->sweep(); },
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
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pending_mu_);
  std::size_t n = 0;
  for (const auto& [key, entry] : pending_) n += entry->expiresAt > now ? 1 : 0;
  return n;
}

awaitable<void> LLMAgentClient::onMessage(std::string payload) {
  if (ctx_ && ctx_->Raised()) co_return;
  auto decoded = message::Decode(payload);
  if (!decoded) {
    logger_->Error("failed to unmarshal response", {{"error", decoded.error()}});
    co_return;
  }
  const message::GenericMessage& reply = decoded.value();
  const std::string key = reply.ID();
  std::shared_ptr<wsPending> entry;
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(key); it != pending_.end()) {
      // A request past its lifetime is gone, whether or not the sweep has come by yet.
      if (it->second->expiresAt > std::chrono::steady_clock::now()) {
        entry = it->second;
      } else {
        pending_.erase(it);
      }
    }
  }
  if (!entry) {
    logger_->Error("response not found", {{"id", key}});
    co_return;
  }
  if (entry->handler) {
    entry->handler(*entry, reply);
    if (entry->done) removePending(key, entry.get());
    co_return;
  }
  bool last = false;
  Reply r = ReadReply(reply, last, *logger_);
  // Finished before its relay hears of it, so that nothing more is matched to it.
  if (last) removePending(key, entry.get());
  if (auto queue = entry->replies.lock()) co_await deliver(std::move(queue), std::move(r));
}

awaitable<void> LLMAgentClient::deliver(std::shared_ptr<ReplyQueue> queue, Reply reply) {
  if (queue->channel.try_send(boost::system::error_code{}, std::move(reply))) co_return;
  // The relay has fallen behind by a whole buffer: hold the gateway back for a while rather than
  // lose a piece of its answer.
  asio::steady_timer timer(co_await asio::this_coro::executor, settings_.hand_over_timeout);
  auto outcome = co_await (queue->channel.async_send(boost::system::error_code{}, std::move(reply),
                                                     asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) logger_->Error("timeout waiting for write response to buffer");
}

void LLMAgentClient::failConnection(const std::string& session_id) {
  // Replies to requests sent on a connection that has ended can never arrive on the next one:
  // each such request ends now with an error record instead of waiting for its deadline.
  const std::string prefix = session_id + ":";
  std::vector<std::shared_ptr<wsPending>> lost;
  {
    std::lock_guard lock(pending_mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->first.starts_with(prefix)) {
        lost.push_back(std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& entry : lost) {
    auto queue = entry->replies.lock();
    if (!queue) continue;
    Reply gone = message::ErrorResponse{std::string(message::kErrorCodeInternal), "gateway connection lost", nullptr};
    if (!queue->channel.try_send(boost::system::error_code{}, gone)) {
      asio::co_spawn(ex_, deliver(std::move(queue), std::move(gone)), asio::detached);
    }
  }
}

void LLMAgentClient::removePending(const std::string& key, const wsPending* entry) {
  std::lock_guard lock(pending_mu_);
  if (auto it = pending_.find(key); it != pending_.end() && it->second.get() == entry) pending_.erase(it);
}

Error LLMAgentClient::registerAndSend(const std::string& key, std::shared_ptr<wsPending> entry, std::string bytes,
                                      std::string_view cmd, const std::function<void()>& log_sending) {
  const wsPending* raw = entry.get();
  {
    // In the table before anything is written, so that no reply can come too early.
    std::lock_guard lock(pending_mu_);
    pending_[key] = std::move(entry);
  }
  if (logger_->IsTrace()) {
    logger_->Trace("sending request", {{"cmd", cmd}, {"request", MaskedDump(bytes)}});
  } else {
    log_sending();
  }
  if (auto err = ws_client_->SendBinary(std::move(bytes))) {
    logger_->Error("failed to write frame", {{"error", err}});
    removePending(key, raw);
    return err;
  }
  return {};
}

Error LLMAgentClient::SendMessage(const message::GenericMessage& envelope, std::chrono::milliseconds timeout,
                                  ResponseHandler handler) {
  auto bytes = message::Encode(envelope);
  if (!bytes) {
    logger_->Error("failed to marshal request", {{"error", bytes.error()}});
    return bytes.error();
  }
  auto entry = std::make_shared<wsPending>();
  entry->handler = std::move(handler);
  entry->createdAt = std::chrono::system_clock::now();
  entry->expiresAt = std::chrono::steady_clock::now() + timeout;
  return registerAndSend(envelope.ID(), std::move(entry), std::move(bytes).value(), envelope.Command, [&] {
    logger_->Debug("sending request",
                   {{"cmd", envelope.Command}, {"session_id", envelope.SessionId}, {"request_id", envelope.RequestId}});
  });
}

awaitable<Result<Replies>> LLMAgentClient::SendRequest(const std::string& session_id, const std::string& request_id,
                                                       std::string bytes, std::chrono::milliseconds timeout) {
  auto queue = std::make_shared<ReplyQueue>(co_await asio::this_coro::executor, settings_.reply_buffer);
  queue->client = weak_from_this();
  queue->session_id = session_id;
  queue->request_id = request_id;
  auto entry = std::make_shared<wsPending>();
  entry->replies = queue;
  entry->createdAt = std::chrono::system_clock::now();
  entry->expiresAt = std::chrono::steady_clock::now() + timeout;
  queue->entry = entry.get();
  const std::string cmd(message::kCommandLLM);
  if (auto err = registerAndSend(message::ID(session_id, request_id), std::move(entry), std::move(bytes), cmd, [&] {
        logger_->Debug("sending request", {{"cmd", cmd}, {"session_id", session_id}, {"request_id", request_id}});
      })) {
    co_return err;
  }
  co_return Replies(std::move(queue));
}

awaitable<void> LLMAgentClient::sweep() {
  for (;;) {
    std::vector<Signal*> stop{ctx_.get()};
    if (co_await WaitFirst(std::move(stop), settings_.pending_sweep_interval) == 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(pending_mu_);
    std::erase_if(pending_, [now](const auto& kv) { return kv.second->expiresAt <= now; });
  }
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
    std::weak_ptr<model::ModelManager> catalogue = model_manager_;
    // A failure is logged where it happens; the poll goes on at the next tick.
    (void)SendMessage(env, settings_.metric_timeout, [catalogue](wsPending& p, const message::GenericMessage& reply) {
      message::MetricResponse metrics;
      auto models = catalogue.lock();
      if (models && !message::DecodePayload(reply, metrics)) {
        for (const auto& m : metrics.Metrics) {
          for (const auto& rec : models->FetchModels(m.ModelName)) {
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
    if (auto err = co_await client->Connect()) {
      logger_->Warn("gateway not connected yet", {{"addr", address}, {"error", err}});
    }
    co_return client;
  }
  if (client->IsConnected()) co_return client;
  if (auto err = co_await client->WaitConnected(existing_client_wait)) co_return err;
  co_return client;
}

awaitable<Result<Replies>> LLMBridgeService::HandleLLMRequest(message::LLMRequest request, std::string* gateway) {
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
  if (gateway) *gateway = entry->Address;

  auto client = co_await ensure(entry->Address);
  if (!client) co_return Error("agent client not connected");

  std::string stream_text = "<nil>";
  if (const auto* s = request.Params.get_object().if_contains("stream")) {
    auto t = json::Encode(*s);
    if (t) stream_text = t.value();
  }
  logger_->Info("HandleLLMRequest", {{"addr", entry->Address}, {"model", name}, {"stream", stream_text}});

  const std::string request_id = LLMAgentClient::generateRequestId();
  const std::string session_id = (*client)->SessionId();
  std::string bytes;
  if (auto err = message::AppendLLMEnvelope(bytes, session_id, request_id, NowUnix(), request)) {
    logger_->Error("failed to marshal request", {{"error", err}});
    co_return err;
  }
  logger_->Info("HandleLLMRequest", {{"session_id", session_id}, {"request_id", request_id}});
  co_return co_await (*client)->SendRequest(session_id, request_id, std::move(bytes), timeout_);
}

}  // namespace pellorand::agent
