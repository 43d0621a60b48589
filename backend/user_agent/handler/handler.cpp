#include "backend/user_agent/handler/handler.hpp"

#include <cstdlib>
#include <ctime>

#include "backend/user_agent/agent/agent.hpp"
#include "backend/user_agent/handler/relay.hpp"
#include "core/server/server.hpp"
#include "core/utils/async.hpp"
#include "core/utils/encode.hpp"
#include "core/utils/json.hpp"

namespace pellorand::handler {

namespace bj = boost::json;
using boost::asio::awaitable;

boost::json::value ToJson(const UserInfo& u) { return bj::object{{"id", u.Id}, {"token", u.Token}}; }

Error FromJson(const boost::json::value& v, UserInfo& out) {
  UserInfo u;
  json::FieldReader r(v, "UserInfo");
  r.Int("id", u.Id).Str("token", u.Token);
  if (auto err = r.Done()) return err;
  out = std::move(u);
  return {};
}

HandlerSettings HandlerSettings::FromEnvironment() {
  HandlerSettings s;
  if (const char* key = std::getenv("PELLORAND_CLIENT_KEY")) s.bootstrap_client_key = key;
  if (const char* id = std::getenv("PELLORAND_USER_ID"); id && *id) {
    char* end = nullptr;
    const long long v = std::strtoll(id, &end, 10);
    if (end && *end == '\0') s.default_user_id = v;
  }
  if (const char* token = std::getenv("PELLORAND_USER_TOKEN")) s.default_user_token = token;
  return s;
}

LLMHandler::LLMHandler(SignalPtr ctx, std::shared_ptr<agent::LLMBridgeService> bridge,
                       std::shared_ptr<model::ModelManager> models, std::shared_ptr<logging::Logger> logger,
                       HandlerSettings settings)
    : ctx_(std::move(ctx)),
      logger_(std::move(logger)),
      bridge_(std::move(bridge)),
      semaphore_(settings.max_in_flight),
      cache_(common::NewCacheInMemory()),
      model_manager_(std::move(models)),
      settings_(std::move(settings)),
      user_(std::make_shared<const UserInfo>()) {}

std::shared_ptr<LLMHandler> NewChatHandler(SignalPtr ctx, std::shared_ptr<agent::LLMBridgeService> bridge,
                                           server::APIHandler& app, std::shared_ptr<model::ModelManager> models,
                                           std::shared_ptr<logging::Logger> logger, HandlerSettings settings) {
  auto h = std::make_shared<LLMHandler>(std::move(ctx), std::move(bridge), std::move(models), std::move(logger),
                                        std::move(settings));
  h->registerRoutes(app);
  if (!h->settings_.bootstrap_client_key.empty()) h->AddKeys({h->settings_.bootstrap_client_key});
  h->Login(UserInfo{h->settings_.default_user_id, h->settings_.default_user_token});
  return h;
}

void LLMHandler::registerRoutes(server::APIHandler& app) {
  std::weak_ptr<LLMHandler> weak = weak_from_this();
  auto bind = [weak](awaitable<Error> (LLMHandler::*op)(server::Context&)) {
    return [weak, op](server::Context& c) -> awaitable<Error> {
      auto self = weak.lock();
      if (!self) co_return Error("server cancel");
      co_return co_await ((*self).*op)(c);
    };
  };
  app.Get("/v1/models", server::Handler{.Name = "LLMModels", .Tags = {"openai"}, .Func = bind(&LLMHandler::models)});
  const server::Handler completions{
      .Name = "LLMCompletions", .Tags = {"openai"}, .Func = bind(&LLMHandler::completions)};
  app.Post("/v1/chat/completions", completions);
  app.Post("/v1/embedding", completions);
  // Real OpenAI clients say "embeddings"; the same relay serves both spellings.
  app.Post("/v1/embeddings", completions);
}

void LLMHandler::AddKeys(const std::vector<std::string>& keys) {
  const auto id = User().Id;
  for (const auto& k : keys) {
    logger_->Info("adding key", {{"user", id}, {"key", MaskKey(k)}});
    std::lock_guard lock(keys_mu_);
    client_keys_.insert(k);
  }
}

void LLMHandler::DelKey(const std::string& key) {
  std::lock_guard lock(keys_mu_);
  client_keys_.erase(key);
}

std::vector<std::string> LLMHandler::ListKeys() const {
  std::lock_guard lock(keys_mu_);
  return {client_keys_.begin(), client_keys_.end()};
}

Error LLMHandler::OnClientAuthorization(const std::string& key) const {
  std::lock_guard lock(keys_mu_);
  if (client_keys_.contains(key)) return {};
  return Error("token validation failed");
}

void LLMHandler::Login(const UserInfo& user) {
  {
    std::lock_guard lock(user_mu_);
    user_ = std::make_shared<const UserInfo>(user);
  }
  if (bridge_) bridge_->Login(user.Id);
}

void LLMHandler::Logout() {
  std::lock_guard lock(user_mu_);
  auto next = std::make_shared<UserInfo>(*user_);
  next->Token.clear();
  user_ = std::move(next);
}

UserInfo LLMHandler::User() const {
  std::lock_guard lock(user_mu_);
  return *user_;
}

awaitable<Error> LLMHandler::models(server::Context& c) {
  bj::object resp;
  resp["object"] = "list";
  if (auto list = model_manager_->ListModel()) {
    bj::array data;
    data.reserve(list->size());
    for (const auto& m : *list) {
      data.push_back(bj::object{{"id", m.Name},
                                {"object", "model"},
                                {"created", static_cast<std::int64_t>(std::time(nullptr))},
                                {"owned_by", "system"}});
    }
    resp["data"] = std::move(data);
  } else {
    resp["data"] = nullptr;
  }
  auto body = json::Encode(resp);
  auto out = c.Responder();
  out->SetHeader("Content-Type", "application/json");
  out->SetStatus(200);
  out->Write(body ? body.value() + "\n" : std::string());
  out->Flush();
  co_return Error();
}

namespace {

// An error record as the caller gets it: compact JSON, no line feed.
std::string EncodeError(const message::ErrorResponse& err) {
  auto text = json::Encode(message::ToJson(err));
  return text ? std::move(text).value() : std::string();
}

// What one relayed request shares with the writer that runs on the gateway client's dispatcher.
struct RelayState {
  std::shared_ptr<server::ReplyWriter> out;
  std::mutex mu;          // guards everything below and every write
  bool finished = false;  // set when the relay returns: later replies are dropped
  bool events_sent = false;
  Signal completed;
};

}  // namespace

awaitable<Error> LLMHandler::completions(server::Context& c) {
  auto permit = co_await semaphore_.Acquire();

  auto decoded = DecodeBody(c.Body());
  if (!decoded) {
    logger_->Error("failed to decode request", {{"error", decoded.error()}});
    co_return decoded.error();
  }
  bj::object body = std::move(decoded).value();

  if (logger_->IsTrace()) {
    const bj::value body_value(body);
    logger_->Trace("received request", {{"remote", c.RemoteAddr}, {"request", EncodeToString(&body_value)}});
  } else {
    logger_->Info("received request", {{"remote", c.RemoteAddr}});
  }

  const std::string key(PresentedKey(c.GetHeader("Authorization")));
  if (auto err = OnClientAuthorization(key)) {
    for (const auto& k : ListKeys()) logger_->Error("failed to authorize client", {{"key", MaskKey(k)}});
    co_return Error("token validation failed");
  }

  const UserInfo user = User();
  const bool bootstrap = !settings_.bootstrap_client_key.empty() && key == settings_.bootstrap_client_key;
  if (!((user.Id != 0 && !user.Token.empty()) || bootstrap)) {
    logger_->Error("user not logined", {{"user", user.Id}});
    co_return Error("用户未登录");
  }

  message::LLMRequest request;
  request.Meta = message::Metadata{user.Id, user.Token, "1.0.0", key};
  const auto* stream_value = body.if_contains("stream");
  const bool stream = stream_value && stream_value->is_bool() && stream_value->get_bool();
  request.Params = std::move(body);

  auto state = std::make_shared<RelayState>();
  state->out = c.Responder();
  auto log = logger_;

  agent::StreamWriter writer;
  SignalPtr cancel;
  if (stream) {
    writer = [state, log](const std::string& session_id, const std::string& request_id,
                          const message::LLMResponse* resp, const message::ErrorResponse* err) {
      std::lock_guard lock(state->mu);
      if (state->finished) return;
      auto& out = *state->out;
      out.SetHeader("Content-Type", "text/event-stream;charset=UTF-8");
      out.SetHeader("Cache-Control", "no-cache");
      out.SetHeader("Connection", "keep-alive");
      if (err) {
        log->Error("stream request answered with an error", {{"error", EncodeError(*err)}});
        out.SetStatus(400);
        out.Write(EncodeError(*err));
        out.Flush();
        state->completed.Raise();
        return;
      }
      if (log->IsTrace()) log->Trace("stream request handled successfully", {{"response", resp->Chunk}});
      if (!resp->Chunk.empty()) {
        std::string event;
        AppendEvent(event, ChunkEventText(resp->Chunk));
        out.Write(event);
        out.Flush();
        state->events_sent = true;
      }
      if (resp->Done) {
        out.Write(kDoneEvent);
        out.Flush();
        state->completed.Raise();
        log->Info("stream request handled successfully", {{"session_id", session_id}, {"request_id", request_id}});
      }
    };
  } else {
    // The whole answer is abandoned when the caller goes away.
    cancel = c.Disconnected();
    writer = [state, log](const std::string&, const std::string&, const message::LLMResponse* resp,
                          const message::ErrorResponse* err) {
      std::lock_guard lock(state->mu);
      if (state->finished) return;
      auto& out = *state->out;
      out.SetHeader("Content-Type", "application/json");
      out.SetHeader("Access-Control-Allow-Origin", "*");
      if (err) {
        const auto text = EncodeError(*err);
        log->Error("error handling non-stream request", {{"error", text}});
        out.SetStatus(400);
        out.Write(text);
        state->completed.Raise();
        return;
      }
      if (log->IsTrace()) log->Trace("non-stream request handled successfully", {{"response", resp->Content}});
      out.SetStatus(200);
      out.Write(resp->Content);
      state->completed.Raise();
      log->Info("non-stream request handled successfully");
    };
  }

  if (auto err = co_await bridge_->HandleLLMRequest(cancel, std::move(request), stream, std::move(writer))) {
    logger_->Error(stream ? "failed to handle stream request" : "failed to handle non-stream request",
                   {{"error", err}});
    co_return err;
  }

  // A caller who has gone away gives back its place in the admission at once instead of holding
  // it until the deadline; what the gateway still sends for it is dropped.
  const SignalPtr gone = c.Disconnected();
  std::vector<Signal*> ends{&state->completed, ctx_.get(), gone.get()};
  const int which = co_await WaitFirst(std::move(ends), settings_.reply_timeout);
  {
    std::lock_guard lock(state->mu);
    state->finished = true;
  }
  if (which == 0) co_return Error();
  if (which == 1) co_return Error("server cancel");
  if (which == 2) co_return Error("client disconnected");
  co_return Error("timeout");
}

}  // namespace pellorand::handler
