/*
 * Serves the model list, the relayed chat, responses and messages calls, and the token estimate,
 * and keeps the client keys and the user they depend on. A relayed call is first checked by Admit
 * from its headers; then its route method picks a dialect and Serve runs relay, renders any
 * failure, waits for delivery and writes the history record. The key table is guarded by keys_mu_
 * and the user by user_mu_, while semaphore_ limits how many calls are worked on at once. Each
 * call's timing, counts and copied answer live in its own Call object.
 */
#include "backend/user_agent/handler/handler.hpp"

#include <ctime>
#include <limits>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "backend/user_agent/agent/agent.hpp"
#include "backend/user_agent/handler/anthropic_dialect.hpp"
#include "backend/user_agent/handler/relay.hpp"
#include "backend/user_agent/handler/responses_dialect.hpp"
#include "backend/user_agent/history/history.hpp"
#include "backend/user_agent/kept/kept.hpp"
#include "backend/user_agent/names/names.hpp"
#include "backend/user_agent/recent/recent.hpp"
#include "core/server/server.hpp"
#include "core/utils/encode.hpp"
#include "core/utils/env.hpp"
#include "core/utils/json.hpp"
#include "core/utils/secret.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::handler {

namespace bj = boost::json;
using boost::asio::awaitable;

boost::json::value ToJson(const UserInfo& u) { return bj::object{{"id", u.Id}, {"token", u.Token}}; }

Error FromJson(const boost::json::value& v, UserInfo& out) {
  // Fields are read into a local first, so a failed decode leaves the caller's record untouched.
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
  // Any 64-bit value is accepted, negative ones included. A variable that is not set leaves the
  // default id, while text that is not a whole number fails the whole load.
  auto id = env::Integer("PELLORAND_USER_ID", std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), "a whole number");
  if (!id) return id.error();
  if (*id) s.default_user_id = **id;
  if (auto token = env::Text("PELLORAND_USER_TOKEN")) s.default_user_token = std::move(*token);
  return s;
}

// The bridge must not be null, since its executor is read here. Members are initialized in the
// order the class declares them, so bridge_ must be declared before semaphore_, and settings_
// before conversations_, because the later ones read the earlier ones. The user starts as an empty
// record rather than null, which lets User and Logout dereference it without a check.
LLMHandler::LLMHandler(std::shared_ptr<agent::LLMBridgeService> bridge, std::shared_ptr<model::ModelManager> models,
                       std::shared_ptr<logging::Logger> logger, HandlerSettings settings)
    : logger_(std::move(logger)),
      bridge_(std::move(bridge)),
      semaphore_(bridge_->Executor(), settings.max_in_flight),
      model_manager_(std::move(models)),
      settings_(std::move(settings)),
      user_(std::make_shared<const UserInfo>()),
      conversations_(settings_.conversations) {}

std::shared_ptr<LLMHandler> NewChatHandler(std::shared_ptr<agent::LLMBridgeService> bridge, server::APIHandler& app,
                                           std::shared_ptr<model::ModelManager> models,
                                           std::shared_ptr<logging::Logger> logger, HandlerSettings settings) {
  // The handler must be owned by a shared_ptr before its routes are registered: weak_from_this
  // gives an empty pointer until then, and the routes would answer as if the handler were gone.
  auto h = std::make_shared<LLMHandler>(std::move(bridge), std::move(models), std::move(logger), std::move(settings));
  h->registerRoutes(app);
  // A blank key from the environment is no key: the handler refuses it like any other.
  if (!h->settings_.bootstrap_client_key.empty()) (void)h->AddKeys({h->settings_.bootstrap_client_key});
  h->Login(UserInfo{h->settings_.default_user_id, h->settings_.default_user_token});
  return h;
}

void LLMHandler::registerRoutes(server::APIHandler& app) {
  // The routes hold only a weak pointer, so they do not keep the handler alive. A call locks it
  // for as long as its coroutine runs, so a handler released elsewhere stays valid until that call
  // ends.
  std::weak_ptr<LLMHandler> weak = weak_from_this();
  auto bind = [weak](awaitable<Error> (LLMHandler::*op)(server::Context&)) {
    return [weak, op](server::Context& c) -> awaitable<Error> {
      auto self = weak.lock();
      if (!self) co_return Error("server cancel");
      co_return co_await ((*self).*op)(c);
    };
  };
  app.Get("/v1/models", server::Handler{.Name = "LLMModels", .Tags = {"openai"}, .Func = bind(&LLMHandler::models)});
  // Every route that relays a call refuses a caller without a known key from the request's head.
  const auto admit = [weak](Door door) -> server::AdmitFunc {
    return [weak, door](const server::Headers& h, std::size_t) -> std::optional<server::Refusal> {
      auto self = weak.lock();
      // With the handler gone nothing is refused here; the route's own function then answers with
      // "server cancel".
      return self ? self->Admit(door, h) : std::nullopt;
    };
  };
  const auto chat = admit(Door{&ChatDialect::Key, [](LLMHandler&) -> std::unique_ptr<Dialect> {
    return std::make_unique<ChatDialect>();
  }});
  const auto anthropic = admit(Door{&AnthropicDialect::Key, [](LLMHandler&) -> std::unique_ptr<Dialect> {
    return std::make_unique<AnthropicDialect>();
  }});
  const server::Handler completions{
      .Name = "LLMCompletions", .Tags = {"openai"}, .Func = bind(&LLMHandler::completions), .Admit = chat};
  app.Post("/v1/chat/completions", completions);
  app.Post("/v1/embedding", completions);
  // Real OpenAI clients say "embeddings"; the same relay serves both spellings.
  app.Post("/v1/embeddings", completions);
  app.Post("/v1/responses",
           server::Handler{.Name = "LLMResponses",
                           .Tags = {"openai"},
                           .Func = bind(&LLMHandler::responses),
                           .Admit = admit(Door{&ChatDialect::Key, [](LLMHandler& self) -> std::unique_ptr<Dialect> {
                             // The dialect is new for each refusal, but it is given the handler's
                             // one conversation store, the same one that the responses method
                             // uses.
                             return std::make_unique<ResponsesDialect>(self.conversations_);
                           }})});
  app.Post("/v1/messages", server::Handler{.Name = "Messages",
                                           .Tags = {"anthropic"},
                                           .Func = bind(&LLMHandler::messages),
                                           .Admit = anthropic});
  app.Post("/v1/messages/count_tokens", server::Handler{.Name = "MessagesCountTokens",
                                                        .Tags = {"anthropic"},
                                                        .Func = bind(&LLMHandler::countTokens),
                                                        .Admit = anthropic});
}

// Adds the usable keys even when others in the list are blank, and then returns the error: for
// {"k1", " "} the key "k1" is stored and the call still reports a refusal. Keys are stored under
// their digest, so adding one twice leaves a single entry, and adding one that was known by digest
// alone fills in its text.
Error LLMHandler::AddKeys(const std::vector<std::string>& keys) {
  const auto id = User().Id;
  Error refused;
  for (const auto& k : keys) {
    // A blank key would match a caller who presents none.
    if (BlankKey(k)) {
      refused = Error("a client key can not be blank");
      continue;
    }
    logger_->Info("adding key", {{"user", id}, {"key", MaskKey(k)}});
    auto digest = kept::KeyDigest(k);
    std::lock_guard lock(keys_mu_);
    client_keys_.insert_or_assign(std::move(digest), k);
  }
  return refused;
}

void LLMHandler::DelKey(const std::string& key) {
  const auto digest = kept::KeyDigest(key);
  std::lock_guard lock(keys_mu_);
  client_keys_.erase(digest);
}

std::vector<std::string> LLMHandler::ListKeys() const {
  std::vector<std::string> out;
  std::lock_guard lock(keys_mu_);
  // An entry with empty text came in through AcceptDigests: the key is accepted from callers, but
  // its text is not known and can not be listed.
  for (const auto& [digest, key] : client_keys_) {
    if (!key.empty()) out.push_back(key);
  }
  return out;
}

void LLMHandler::AcceptDigests(const std::vector<std::string>& digests) {
  std::lock_guard lock(keys_mu_);
  // try_emplace leaves an existing entry alone, so a key whose text is already known does not lose
  // it.
  for (const auto& d : digests) client_keys_.try_emplace(d);
}

void LLMHandler::ForgetKeptKeys() {
  std::lock_guard lock(keys_mu_);
  // Empty text marks the entries known by digest alone; keys added with their text stay.
  std::erase_if(client_keys_, [](const auto& entry) { return entry.second.empty(); });
}

std::vector<std::string> LLMHandler::KeyDigests() const {
  std::vector<std::string> out;
  std::lock_guard lock(keys_mu_);
  for (const auto& entry : client_keys_) out.push_back(entry.first);
  return out;
}

// An empty Error means the key is accepted, so callers read a true result as a refusal. Blank keys
// are turned away before the table is looked at.
Error LLMHandler::OnClientAuthorization(std::string_view key) const {
  if (BlankKey(key)) return Error("token validation failed");
  const auto digest = kept::KeyDigest(key);
  // Every digest is compared whole, so the answer's time tells nothing of how near a guess came.
  bool known = false;
  std::lock_guard lock(keys_mu_);
  // The comparison stands on the left of || on purpose: the other way round, a match would skip
  // the comparisons that follow it.
  for (const auto& entry : client_keys_) known = SecretEquals(entry.first, digest) || known;
  if (known) return {};
  return Error("token validation failed");
}

void LLMHandler::Login(const UserInfo& user) {
  {
    std::lock_guard lock(user_mu_);
    // The record is replaced whole and never changed in place. The bridge is told after the lock
    // is released, so its work does not hold up readers of the user.
    user_ = std::make_shared<const UserInfo>(user);
  }
  if (bridge_) bridge_->Login(user.Id);
}

void LLMHandler::Logout() {
  std::lock_guard lock(user_mu_);
  // The id survives a logout and only the token is cleared. From then on relay refuses callers
  // with the login error unless they present the bootstrap key.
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
    // A list that can not be had is still answered with status 200, with data set to null rather
    // than an empty array.
    resp["data"] = nullptr;
  }
  auto body = json::Encode(resp);
  c.SetHeader("Content-Type", "application/json");
  c.SetStatus(200);
  c.Write(body ? body.value() + "\n" : std::string());
  c.Flush();
  co_return Error();
}

namespace {

double MsSince(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration<double, std::milli>(now - t).count();
}

// The bridge's replies as the relay reads them.
class BridgeReplies final : public ReplySource {
 public:
  explicit BridgeReplies(agent::ReplyReader& r) : r_(r) {}
  awaitable<Result<agent::GatewayReply>> Next() override { return r_.Next(); }

 private:
  agent::ReplyReader& r_;
};

}  // namespace

// The record holds never the prompt, the answer, the whole key or the user's token; the bodies go
// to the recent calls, in memory only.
struct LLMHandler::Call {
  // Of the answer, at most `keep` bytes are copied for the recent calls.
  Call(server::Context& c, std::string_view key, std::size_t keep)
      : started(std::chrono::steady_clock::now()), context(c), answer(c.Reply(), keep) {
    rec.started_at = NowUnixMs();
    rec.route = c.Path();
    rec.bytes_in = static_cast<std::int64_t>(c.Body().size());
    if (!key.empty()) rec.key = MaskKey(key);
  }

  // The record once the call has ended with `o`, rendered to the caller as `out` shows.
  history::Record Finish(const Outcome& o, const server::ReplyWriter& out) {
    // Moves the record out, so it can be called once per call, and anything that still needs rec,
    // such as Keep, has to run before it.
    const auto now = std::chrono::steady_clock::now();
    rec.outcome = o.summary;
    rec.status = out.Status();
    rec.events = tally.events;
    rec.bytes_out = tally.bytes;
    if (tally.first_byte) rec.first_byte_ms = MsSince(started, *tally.first_byte);
    rec.total_ms = MsSince(started, now);
    return std::move(rec);
  }

  // The call's bodies kept in `kept`: their number, or 0 when they are too large to keep.
  std::uint64_t Keep(recent::RecentCalls& kept, std::string_view key) {
    auto bytes = std::move(answer).TakeKept();
    // The request and answer bodies count together against the limit: with a limit of 100 bytes, a
    // 60-byte request and a 50-byte answer are not kept, and 0 is returned.
    if (!bytes || context.Body().size() + bytes->size() > kept.limits().bytes) return 0;
    return kept.Keep(recent::Call{context.Target(), std::string(key), rec.stream, context.Body(), std::move(*bytes)});
  }

  std::chrono::steady_clock::time_point started;
  Tally tally;
  history::Record rec;
  const server::Context& context;
  // Whatever the caller is answered goes through here.
  recent::KeepingReply answer;
};

awaitable<Error> LLMHandler::completions(server::Context& c) {
  ChatDialect dialect;
  co_await Serve(c, dialect);
  co_return Error();
}

awaitable<Error> LLMHandler::responses(server::Context& c) {
  ResponsesDialect dialect(conversations_);
  co_await Serve(c, dialect);
  co_return Error();
}

namespace {

// How a call ended whose answer did not reach its caller: why the connection was cut.
Outcome Undelivered(const server::Context& c) {
  // Delivery can fail with no cancel reason set; that case is told as the client having gone.
  const auto why = c.CancelledBy() == server::Cancel::none ? server::Cancel::client_gone : c.CancelledBy();
  return Outcome::Failed(why == server::Cancel::caller_too_slow ? Outcome::Kind::TooSlow : Outcome::Kind::Canceled,
                         std::string(server::Text(why)));
}

}  // namespace

awaitable<void> LLMHandler::Serve(server::Context& c, Dialect& dialect) {
  // Counted however the call ends, a cancelled coroutine included.
  struct Counted {
    LLMHandler& h;
    explicit Counted(LLMHandler& handler) : h(handler) {
      ++h.serving_;
      if (h.watch_calls_) h.watch_calls_();
    }
    ~Counted() {
      --h.serving_;
      if (h.watch_calls_) h.watch_calls_();
    }
  } counted(*this);
  // The view may point into the request's headers, which the context holds until the call is over.
  const std::string_view key = dialect.PresentedKey(c.Header);
  Call call(c, key, keepLimit());
  Outcome o = co_await relay(c, dialect, call);
  // The caller left, or the program stops: the described texts, rendered like any failure.
  if (o.kind == Outcome::Kind::Canceled) o = Undelivered(c);
  // This must come before the wait for delivery, so that a failure's text is part of what is
  // waited for. An answered call has already sent its bytes in relay; AnthropicDialect, for one,
  // then renders nothing and returns 0.
  call.tally.Wrote(dialect.Render(o, call.answer, call.rec.stream), 0);
  // An answer counts as given once the caller has taken all of it.
  const bool delivered = co_await c.Reply().Delivered();
  if (!delivered && o.kind == Outcome::Kind::Answered) o = Undelivered(c);
  record(call, o, c.Reply(), key);
}

void LLMHandler::record(Call& call, const Outcome& o, const server::ReplyWriter& out, std::string_view key) {
  // Without a history the recent calls are not filled either, since a kept call is reached through
  // the number in its record.
  if (!history_) return;
  // Nobody without a key leaves a record: a stranger must not fill the person's history.
  if (o.key_refused || OnClientAuthorization(key)) {
    history_->AddRefused(call.rec.started_at);
  } else {
    const std::uint64_t kept = recent_ ? call.Keep(*recent_, key) : 0;
    auto rec = call.Finish(o, out);
    rec.call = kept;
    history_->Add(std::move(rec));
  }
}

// A limit of 0 makes the reply copy nothing, which spares the memory when there is no place to put
// the answer.
std::size_t LLMHandler::keepLimit() const { return history_ && recent_ ? recent_->limits().bytes : 0; }

// Replaces the model name in the parameters with the one Resolve chooses, which is given a test
// for whether a name is a known model. When it gives no name, the parameters and the record stay
// as they are. Otherwise the asked name is copied to the record first, because the assignment at
// the end overwrites the string it is read from.
void LLMHandler::resolveModel(bj::value& params, Call& call) const {
  if (!names_) return;
  auto* model = params.is_object() ? params.get_object().if_contains("model") : nullptr;
  if (!model || !model->is_string()) return;
  auto answering = names_->Resolve(model->get_string(), [&](std::string_view name) {
    return model_manager_->GetModel(name) != nullptr;
  });
  if (!answering) return;
  call.rec.asked_model = std::string(model->get_string());
  call.rec.model = *answering;
  *model = *answering;
}

void LLMHandler::refusedKey() {
  // Logs the keys that would have been accepted, masked, one line each; the presented key is not
  // logged, and keys known by digest alone do not appear.
  for (const auto& k : ListKeys()) logger_->Error("failed to authorize client", {{"key", MaskKey(k)}});
}

namespace {

// A reply kept whole in memory: how a dialect renders a refusal that goes out before any body.
class KeptReply final : public server::ReplyWriter {
 public:
  void SetStatus(int s) override { status_ = s; }
  void SetHeader(std::string_view n, std::string_view v) override { headers_.emplace_back(n, v); }
  void Write(std::string_view b) override { body_ += b; }
  void Flush() override {}
  int Status() const override { return status_; }
  // Stays false until body bytes arrive, so a dialect that asks takes the path that sets status
  // and headers instead of ending a stream.
  bool Written() const override { return !body_.empty(); }
  std::size_t Unsent() const override { return 0; }
  awaitable<bool> Drained(std::size_t) override { co_return true; }
  awaitable<bool> Delivered() override { co_return true; }

  server::Refusal Take(std::string reason) && {
    return server::Refusal{status_, std::move(headers_), std::move(body_), std::move(reason)};
  }

 private:
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

}  // namespace

// Returning nothing lets the request go on. For a refusal, a dialect is made only to render the
// error in the format of the route, and its Request never runs, so Render must not rely on state
// that Request sets up.
std::optional<server::Refusal> LLMHandler::Admit(const Door& door, const server::Headers& header) {
  if (!OnClientAuthorization(door.key(header))) return std::nullopt;
  refusedKey();
  if (history_) history_->AddRefused(NowUnixMs());
  KeptReply reply;
  door.dialect(*this)->Render(Outcome::Refused(Outcome::Refusal::Key, "token validation failed"), reply, false);
  return std::move(reply).Take("token validation failed");
}

// Takes one call from its raw body to its outcome: take a place, decode, check key and user,
// translate, find the gateway, connect, send, and pass the replies on. It renders no failure
// itself; each early return names an outcome that Serve turns into a reply. The checks that need
// no gateway come first, so a refused call never opens a connection.
awaitable<Outcome> LLMHandler::relay(server::Context& c, Dialect& dialect, Call& call) {
  using Kind = Outcome::Kind;
  // The place is taken before decoding, so the number of bodies being decoded is limited too.
  auto permit = co_await semaphore_.Acquire();
  if (!permit) co_return Outcome::Failed(Kind::Canceled, std::string(agent::kCanceled));

  auto decoded = DecodeBody(c.Body());
  if (!decoded) {
    logger_->Error("failed to decode request", {{"error", decoded.error()}});
    co_return Outcome::Refused(Outcome::Refusal::Body, decoded.error().Text());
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

  const std::string key(dialect.PresentedKey(c.Header));
  // Admit has already checked the headers, but the key may have been deleted while the call waited
  // for its place.
  if (auto err = OnClientAuthorization(key)) {
    refusedKey();
    co_return Outcome::Refused(Outcome::Refusal::Key, "token validation failed");
  }

  const UserInfo user = User();
  // The bootstrap key works without a login: a user with id 7 and an empty token is refused for
  // other keys, while a caller with the bootstrap key goes on with that same user data.
  const bool bootstrap = !BlankKey(settings_.bootstrap_client_key) && key == settings_.bootstrap_client_key;
  if (!((user.Id != 0 && !user.Token.empty()) || bootstrap)) {
    logger_->Error("user not logined", {{"user", user.Id}});
    co_return Outcome::Refused(Outcome::Refusal::Login, "用户未登录");
  }

  const auto* stream_value = body.get_object().if_contains("stream");
  // Only the literal true asks for a stream; "true" as text or the number 1 does not. The flag
  // must be read before the body is moved into the dialect.
  const bool stream = stream_value && stream_value->is_bool() && stream_value->get_bool();
  call.rec.stream = stream;
  auto params = dialect.Request(std::move(body));
  if (!params) co_return Outcome::Refused(Outcome::Refusal::Body, params.error().Text());
  // Runs on the translated parameters and before Lookup, so the gateway is searched for under the
  // resolved name and the same name is sent to it.
  resolveModel(*params, call);
  // Constructed around the body, which keeps its own storage rather than being copied.
  gateway::LLMRequest request{.Meta = gateway::Metadata{user.Id, user.Token, "1.0.0", key},
                              .Params = std::move(params).value()};

  const auto refuse = [&](const Error& err, Outcome::Refusal why = Outcome::Refusal::Gateway) {
    logger_->Error(stream ? "failed to handle stream request" : "failed to handle non-stream request",
                   {{"error", err}});
    return Outcome::Refused(why, err);
  };
  auto target = bridge_->Lookup(request);
  if (!target) {
    // A request that names no model is the caller's malformed body; other lookup failures are
    // reported as a model that was not found.
    const bool named = target.error().Code() != agent::Errc::model_required;
    co_return refuse(target.error(), named ? Outcome::Refusal::Model : Outcome::Refusal::Body);
  }
  call.rec.gateway = target->address;
  // Waiting for a gateway's connection holds no place: a gateway that is down must not lock out
  // the callers of every other model.
  if (!bridge_->Ready(target->address)) permit.Reset();
  auto client = co_await bridge_->Gateway(target->address);
  if (!client) {
    if (client.error().Code() == agent::Errc::canceled) co_return Outcome::Failed(Kind::Canceled, client.error().Text());
    co_return refuse(client.error());
  }
  // The place was given up if the gateway was not ready, so it is taken again before sending; this
  // may mean a second wait.
  if (!permit) {
    permit = co_await semaphore_.Acquire();
    if (!permit) co_return Outcome::Failed(Kind::Canceled, std::string(agent::kCanceled));
  }
  // A caller who left while it waited is never sent to the gateway.
  if (c.CancelledBy() != server::Cancel::none) co_return Outcome::Failed(Kind::Canceled, std::string(agent::kCanceled));
  auto replies = bridge_->Send(**client, std::move(request), *target, co_await boost::asio::this_coro::executor);
  if (!replies) co_return refuse(replies.error());
  // A whole answer has its deadline; a stream may take as long as it keeps producing.
  if (stream) {
    replies->EndAfterSilence(settings_.reply_timeout);
  } else {
    replies->EndAfter(settings_.reply_timeout);
  }
  // The source only refers to the replies, so both stay in this coroutine's frame until the relay
  // to the caller has ended.
  BridgeReplies source(*replies);
  Outcome o = co_await RelayToCaller(source, call.answer, dialect, stream, call.tally, *logger_);
  if (o.kind == Kind::Answered && stream) {
    logger_->Info("stream request handled successfully",
                  {{"session_id", replies->SessionId()}, {"request_id", replies->RequestId()}});
  }
  co_return o;
}

awaitable<Error> LLMHandler::messages(server::Context& c) {
  AnthropicDialect dialect;
  co_await Serve(c, dialect);
  co_return Error();
}

// Answers with an estimate of the input tokens. Unlike Serve, it takes no place in the semaphore,
// is not counted among the calls being served and does not wait for delivery before writing the
// record.
awaitable<Error> LLMHandler::countTokens(server::Context& c) {
  AnthropicDialect dialect;
  const std::string key(dialect.PresentedKey(c.Header));
  Call call(c, key, keepLimit());
  // The estimate, or why there is none; no gateway is asked.
  const auto count = [&]() -> std::variant<std::int64_t, Outcome> {
    using Why = Outcome::Refusal;
    auto decoded = DecodeBody(c.Body());
    if (!decoded) return Outcome::Refused(Why::Body, decoded.error().Text());
    if (OnClientAuthorization(key)) {
      refusedKey();
      return Outcome::Refused(Why::Key, "token validation failed");
    }
    const auto* model = decoded->get_object().if_contains("model");
    if (!model || !model->is_string()) return Outcome::Refused(Why::Body, Error(agent::Errc::model_required));
    call.rec.model = std::string(model->get_string());
    resolveModel(*decoded, call);
    // The record's name is the one to look up: resolveModel has just replaced it if another model
    // answers for the asked name.
    if (!model_manager_->GetModel(call.rec.model)) return Outcome::Refused(Why::Model, "model not found");
    auto tokens = translate::EstimateInputTokens(*decoded);
    if (!tokens) return Outcome::Refused(Why::Body, tokens.error().Text());
    return *tokens;
  };
  auto counted = count();
  Outcome o{Outcome::Kind::Answered, {}, std::string(history::kOk)};
  if (auto* tokens = std::get_if<std::int64_t>(&counted)) {
    auto body = json::Encode(bj::object{{"input_tokens", *tokens}});
    // Headers and status have to be set before the first write. The body goes through call.answer
    // rather than the context so that it can be copied for the recent calls.
    c.SetHeader("Content-Type", "application/json");
    c.SetStatus(200);
    call.answer.Write(body ? body.value() : std::string());
    call.tally.Wrote(body ? body->size() : 0, 0);
  } else {
    o = std::move(std::get<Outcome>(counted));
    call.tally.Wrote(dialect.Render(o, call.answer, false), 0);
  }
  record(call, o, c.Reply(), key);
  co_return Error();
}

}  // namespace pellorand::handler
