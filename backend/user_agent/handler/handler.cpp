#include "backend/user_agent/handler/handler.hpp"

#include <ctime>
#include <limits>

#include "backend/user_agent/agent/agent.hpp"
#include "backend/user_agent/handler/relay.hpp"
#include "backend/user_agent/history/history.hpp"
#include "core/server/server.hpp"
#include "core/utils/encode.hpp"
#include "core/utils/env.hpp"
#include "core/utils/json.hpp"
#include "core/utils/unix_time.hpp"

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

Result<HandlerSettings> HandlerSettings::FromEnvironment() {
  HandlerSettings s;
  if (auto key = env::Text("PELLORAND_CLIENT_KEY")) s.bootstrap_client_key = std::move(*key);
  auto id = env::Integer("PELLORAND_USER_ID", std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), "a whole number");
  if (!id) return id.error();
  if (*id) s.default_user_id = **id;
  if (auto token = env::Text("PELLORAND_USER_TOKEN")) s.default_user_token = std::move(*token);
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

double MsSince(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double, std::milli>(now - t).count();
}

}  // namespace

// Never the prompt, the answer, the whole key or the user's token.
struct LLMHandler::Call {
  explicit Call(const server::Context& c) : started(std::chrono::steady_clock::now()) {
    rec.started_at = NowUnixMs();
    rec.route = c.Path();
    rec.bytes_in = static_cast<std::int64_t>(c.Body().size());
    if (const auto key = PresentedKey(c.GetHeader("Authorization")); !key.empty()) rec.key = MaskKey(key);
  }

  // Bytes of the reply went to the caller.
  void Wrote(std::size_t bytes, std::int64_t events) {
    if (!first_byte) first_byte = std::chrono::steady_clock::now();
    rec.bytes_out += static_cast<std::int64_t>(bytes);
    rec.events += events;
  }

  // The record once the relay has returned `err`; the server writes an error's text after this.
  history::Record Finish(const server::Context& c, const Error& err) {
    const auto now = std::chrono::steady_clock::now();
    if (err) {
      rec.outcome = err.Text();
      // Before anything went out the text is the whole answer, with status 400; after, it follows.
      rec.status = c.Written() ? c.Status() : 400;
      if (!first_byte) first_byte = now;
      rec.bytes_out += static_cast<std::int64_t>(err.Text().size());
    } else {
      if (rec.outcome.empty()) rec.outcome = std::string(history::kOk);
      rec.status = c.Status();
    }
    if (first_byte) rec.first_byte_ms = MsSince(started, *first_byte);
    rec.total_ms = MsSince(started, now);
    return std::move(rec);
  }

  std::chrono::steady_clock::time_point started;
  std::optional<std::chrono::steady_clock::time_point> first_byte;
  history::Record rec;
};

awaitable<Error> LLMHandler::completions(server::Context& c) {
  Call call(c);
  Error err = co_await relay(c, call);
  if (history_) history_->Add(call.Finish(c, err));
  co_return err;
}

awaitable<Error> LLMHandler::relay(server::Context& c, Call& call) {
  auto permit = co_await semaphore_.Acquire();

  auto decoded = DecodeBody(c.Body());
  if (!decoded) {
    logger_->Error("failed to decode request", {{"error", decoded.error()}});
    co_return decoded.error();
  }
  bj::value body = std::move(decoded).value();
  if (const auto* model = body.get_object().if_contains("model"); model && model->is_string()) {
    call.rec.model = std::string(model->get_string());
  }

  if (logger_->IsTrace()) {
    logger_->Trace("received request", {{"remote", c.RemoteAddr}, {"request", EncodeToString(&body)}});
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

  const auto* stream_value = body.get_object().if_contains("stream");
  const bool stream = stream_value && stream_value->is_bool() && stream_value->get_bool();
  call.rec.stream = stream;
  // Constructed around the body, which keeps its own storage rather than being copied.
  message::LLMRequest request{.Meta = message::Metadata{user.Id, user.Token, "1.0.0", key}, .Params = std::move(body)};

  auto replies = co_await bridge_->HandleLLMRequest(std::move(request), &call.rec.gateway);
  if (!replies) {
    logger_->Error(stream ? "failed to handle stream request" : "failed to handle non-stream request",
                   {{"error", replies.error()}});
    co_return replies.error();
  }
  // The one wait of the request: its deadline, the program's end, or the caller leaving, whichever
  // comes first. A caller who has gone away gives back its place in the admission at once.
  replies->EndAfter(settings_.reply_timeout, "timeout");
  replies->EndOn(ctx_, "server cancel");
  replies->EndOn(c.Disconnected(), "client disconnected");
  // (No co_await inside a conditional expression: g++ 12 can free its result too early.)
  if (stream) co_return co_await relayStream(c, *replies, call);
  co_return co_await relayWhole(c, *replies, call);
}

awaitable<Error> LLMHandler::relayWhole(server::Context& c, agent::Replies& replies, Call& call) {
  // Only the first reply answers, whatever its flags; later pieces are dropped.
  auto reply = co_await replies.Next();
  if (!reply) {
    // The whole answer is abandoned when the caller goes away.
    if (c.Disconnected()->Raised()) replies.Abandon();
    co_return reply.error();
  }
  c.SetHeader("Content-Type", "application/json");
  c.SetHeader("Access-Control-Allow-Origin", "*");
  if (const auto* err = std::get_if<message::ErrorResponse>(&*reply)) {
    const auto text = EncodeError(*err);
    logger_->Error("error handling non-stream request", {{"error", text}});
    c.SetStatus(400);
    c.Write(text);
    call.Wrote(text.size(), 0);
    call.rec.outcome = err->Code + ": " + err->Message;
    co_return Error();
  }
  const auto& resp = std::get<message::LLMResponse>(*reply);
  if (logger_->IsTrace()) logger_->Trace("non-stream request handled successfully", {{"response", resp.Content}});
  c.SetStatus(200);
  c.Write(resp.Content);
  call.Wrote(resp.Content.size(), 0);
  logger_->Info("non-stream request handled successfully");
  co_return Error();
}

awaitable<Error> LLMHandler::relayStream(server::Context& c, agent::Replies& replies, Call& call) {
  bool began = false;
  std::string event;
  for (;;) {
    auto reply = co_await replies.Next();
    if (!reply) co_return reply.error();
    if (!began) {
      // They take effect with the first bytes written.
      c.SetHeader("Content-Type", "text/event-stream;charset=UTF-8");
      c.SetHeader("Cache-Control", "no-cache");
      c.SetHeader("Connection", "keep-alive");
      began = true;
    }
    if (const auto* err = std::get_if<message::ErrorResponse>(&*reply)) {
      // No event framing and no closing event: the record follows whatever went out before.
      const auto text = EncodeError(*err);
      logger_->Error("stream request answered with an error", {{"error", text}});
      c.SetStatus(400);
      c.Write(text);
      c.Flush();
      call.Wrote(text.size(), 0);
      call.rec.outcome = err->Code + ": " + err->Message;
      co_return Error();
    }
    const auto& resp = std::get<message::LLMResponse>(*reply);
    if (logger_->IsTrace()) logger_->Trace("stream request handled successfully", {{"response", resp.Chunk}});
    event.clear();
    std::int64_t events = 0;
    if (!resp.Chunk.empty()) {
      AppendEvent(event, ChunkEventText(resp.Chunk));
      ++events;
    }
    if (resp.Done) {
      event += kDoneEvent;
      ++events;
    }
    if (!event.empty()) {
      c.Write(event);
      c.Flush();
      call.Wrote(event.size(), events);
    }
    if (resp.Done) {
      logger_->Info("stream request handled successfully",
                    {{"session_id", replies.SessionId()}, {"request_id", replies.RequestId()}});
      co_return Error();
    }
  }
}

}  // namespace pellorand::handler
