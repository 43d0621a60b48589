#include "backend/user_agent/agent/gateway_client.hpp"

#include <optional>
#include <random>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utils/id.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::agent {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The trace copy of a request shows who asked, never the credentials themselves.
std::string MaskedDump(std::string_view bytes) {
  auto decoded = gateway::Decode(bytes);
  if (!decoded) return {};
  gateway::GenericMessage copy = std::move(decoded).value();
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
GatewayReply ReadReply(const gateway::GenericMessage& reply, bool& last, logging::Logger& log) {
  last = true;
  if (reply.Command == gateway::kCommandError) {
    gateway::ErrorResponse err;
    if (auto derr = gateway::DecodePayload(reply, err)) {
      log.Error("failed to unmarshal error response",
                {{"session_id", reply.SessionId}, {"request_id", reply.RequestId}, {"error", derr}});
      err.Code = std::string(gateway::kErrorCodeInternal);
      err.Message = derr.Text();
    }
    return err;
  }
  gateway::LLMResponse resp;
  if (auto derr = gateway::DecodePayload(reply, resp)) {
    log.Error("failed to unmarshal error response",
              {{"session_id", reply.SessionId}, {"request_id", reply.RequestId}, {"error", derr}});
    return gateway::ErrorResponse{std::string(gateway::kErrorCodeInternal), derr.Text(), nullptr};
  }
  last = resp.Done || !resp.Streaming;
  return resp;
}

// What a request waiting on a connection that ended gets instead of its answer.
GatewayReply LostConnection() {
  return gateway::ErrorResponse{std::string(gateway::kErrorCodeInternal), Error(Errc::connection_lost).Text(), nullptr};
}

std::function<double()> SeededUniform() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

}  // namespace

// ---- ReplyReader ----

ReplyReader::ReplyReader(std::shared_ptr<ReplyQueue> queue, std::weak_ptr<LLMAgentClient> client, std::string session_id,
                 std::string request_id)
    : queue_(std::move(queue)),
      client_(std::move(client)),
      session_id_(std::move(session_id)),
      request_id_(std::move(request_id)) {}

ReplyReader& ReplyReader::operator=(ReplyReader&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    client_ = std::move(other.client_);
    session_id_ = std::move(other.session_id_);
    request_id_ = std::move(other.request_id_);
  }
  return *this;
}

ReplyReader::~ReplyReader() { release(); }

void ReplyReader::release() {
  if (!queue_) return;
  queue_->Stop();
  // A request the client has finished with costs no trip to its strand.
  if (!queue_->Finished()) {
    if (auto client = client_.lock()) client->release(gateway::ID(session_id_, request_id_));
  }
  queue_.reset();
}

// ---- LLMAgentClient ----

// One request waiting for its replies.
struct LLMAgentClient::Pending {
  // Null for a metrics request, whose reply is read here.
  std::shared_ptr<ReplyQueue> queue{};
  bool stream = false;  // its replies are pieces: it lives until the last one
  // Its reader has gone (or fallen too far behind): the rest of its replies are dropped quietly
  // until the last one, or until the stream has been silent for the gateway's request lifetime.
  bool abandoned = false;
  Clock::time_point touched{};
  // Lets go of an abandoned stream, or of a metrics request at the end of its lifetime.
  std::unique_ptr<asio::steady_timer> expiry{};
};

// What lives on the client's strand only.
struct LLMAgentClient::OnStrand {
  explicit OnStrand(const asio::any_io_executor& strand) : backoff(strand), ticker(strand), state_changed(strand) {
    state_changed.expires_at(Clock::time_point::max());
  }
  std::shared_ptr<websocket::Connection> conn;  // open, or being dialled
  bool closed = false;
  std::unordered_map<std::string, Pending> pending;
  // When the first dial failed since the last connection: the gateway is refusing us.
  std::optional<Clock::time_point> failing_since;
  // The waits of the dial loop and the metrics poll: Close ends each at once.
  asio::steady_timer backoff;
  asio::steady_timer ticker;
  // Never expires: cancelling it wakes every wait for the connection at once.
  asio::steady_timer state_changed;
};

LLMAgentClient::LLMAgentClient(asio::any_io_executor ex, const config::Config& cfg, std::int64_t user_id,
                               std::string server_addr, std::shared_ptr<model::ModelManager> models,
                               std::shared_ptr<logging::Logger> logger, AgentSettings settings)
    : strand_(asio::make_strand(ex)),
      cfg_(cfg),
      user_id_(user_id),
      server_addr_(std::move(server_addr)),
      model_manager_(std::move(models)),
      logger_(std::move(logger)),
      settings_(std::move(settings)),
      random_(settings_.random ? settings_.random : SeededUniform()),
      s_(std::make_unique<OnStrand>(strand_)) {}

LLMAgentClient::~LLMAgentClient() = default;

void LLMAgentClient::Start() {
  if (started_.exchange(true)) return;
  if (settings_.on_connection) settings_.on_connection(server_addr_, false);
  auto self = shared_from_this();
  // A fault inside one of the client's tasks is said, never swallowed.
  const auto report = [logger = logger_, addr = server_addr_](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logger->Error("gateway client fault", {{"addr", addr}, {"error", x.what()}});
    } catch (...) {
      logger->Error("gateway client fault", {{"addr", addr}, {"error", "unknown exception"}});
    }
  };
  asio::co_spawn(strand_, [self]() { return self->run(); }, report);
  asio::co_spawn(strand_, [self]() { return self->fetchMetrics(); }, report);
}

void LLMAgentClient::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    auto& s = *self->s_;
    if (s.closed) return;
    s.closed = true;
    if (s.conn) s.conn->Close();
    s.backoff.cancel();
    s.ticker.cancel();
    self->setState(State::Closed);
  });
}

void LLMAgentClient::setState(State st) {
  bool was = false;
  {
    std::lock_guard lock(state_mu_);
    was = state_ == State::Connected;
    state_ = st;
  }
  s_->state_changed.cancel();
  const bool now = st == State::Connected;
  if (was != now && settings_.on_connection) settings_.on_connection(server_addr_, now);
}

std::string LLMAgentClient::SessionId() const {
  std::lock_guard lock(state_mu_);
  return session_id_;
}

bool LLMAgentClient::IsConnected() const {
  std::lock_guard lock(state_mu_);
  return state_ == State::Connected;
}

// The dial loop: a connection that ends is dialled again at once, a failed dial after a back-off.
// Each connection is read here to its end, and every reply handed on as it comes.
awaitable<void> LLMAgentClient::run() {
  auto& s = *s_;
  int failures = 0;
  websocket::DialSettings dial;
  // The gateway learns who is asking from the handshake; it stays the user of the moment the client was made.
  dial.header = {{"X-Client-Id", std::to_string(user_id_)}};
  dial.tls.CAFile = settings_.ca_file;
  dial.dial_timeout = settings_.dial_timeout;
  dial.ping_interval = settings_.ping_interval;
  while (!s.closed) {
    setState(State::Connecting);
    logger_->Info("connecting", {{"addr", server_addr_}});
    Error err;
    auto made = websocket::NewConnection(strand_, server_addr_, dial, logger_);
    if (made) {
      s.conn = *made;
      err = co_await s.conn->Open();
    } else {
      err = made.error();
    }
    if (s.closed) break;
    if (err) {
      s.conn.reset();
      if (!s.failing_since) s.failing_since = Clock::now();
      const auto& rc = settings_.reconnect;
      if (!rc.Enable) {
        logger_->Error("connection failed", {{"addr", server_addr_}, {"error", err}});
        break;
      }
      ++failures;
      if (rc.MaxRetries > 0 && failures > rc.MaxRetries) {
        logger_->Error("max reconnect attempts reached", {{"addr", server_addr_}, {"attempts", failures}});
        break;
      }
      const auto wait = websocket::calculateBackoffInterval(rc, failures, random_);
      logger_->Warn("connection failed, retrying", {{"attempt", failures}, {"interval", wait}, {"error", err}});
      setState(State::Reconnecting);
      s.backoff.expires_after(wait);
      co_await s.backoff.async_wait(kTuple);
      continue;
    }
    failures = 0;
    s.failing_since.reset();
    const std::string session = NewId();
    {
      std::lock_guard lock(state_mu_);
      session_id_ = session;
      ++connection_;
    }
    setState(State::Connected);
    logger_->Info("connected", {{"addr", server_addr_}});
    for (;;) {
      auto msg = co_await s.conn->Read();
      if (!msg) {
        if (!s.closed) {
          if (msg.error().Code() != websocket::Errc::connection_closed) {
            logger_->Error("read message failed",
                           {{"side", "client"}, {"remote", s.conn->RemoteAddr()}, {"error", msg.error()}});
          }
          logger_->Error("handle connection failed", {{"error", msg.error()}});
        }
        break;
      }
      // A reply that cannot be handled ends the connection, and with it every request on it, with
      // the lost-connection record: nothing of a failure passes for an answer.
      std::shared_ptr<ReplyQueue> behind;
      try {
        behind = onMessage(*msg);
      } catch (const std::exception& e) {
        logger_->Error("handle connection failed", {{"error", e.what()}});
        break;
      }
      if (behind) co_await behind->Room(settings_.reply_patience);
    }
    s.conn->Close();
    s.conn.reset();
    setState(s.closed ? State::Closed : State::Disconnected);
    // Replies to requests sent on a connection that has ended can never arrive on the next one.
    failPending(session);
  }
  setState(State::Closed);
  // Nothing can answer them any more.
  failPending({});
}

awaitable<Error> LLMAgentClient::WaitConnected(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
  if (IsConnected()) co_return Error{};
  co_return co_await asio::co_spawn(strand_, waitConnected(limit, grace), asio::use_awaitable);
}

awaitable<Error> LLMAgentClient::waitConnected(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto start = Clock::now();
  const auto deadline = start + limit;
  asio::steady_timer timer(strand_);
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Error(Errc::canceled);
    }
    State st;
    {
      std::lock_guard lock(state_mu_);
      st = state_;
    }
    if (st == State::Connected) co_return Error{};
    if (st == State::Closed) co_return Error(Errc::not_connected);
    const auto now = Clock::now();
    if (now >= deadline) co_return Error(Errc::timeout_waiting_for_connection);
    auto wake = deadline;
    // Once the gateway has refused a dial, the wait is the grace, counted from then or from the
    // wait's start, whichever is later: redials in between do not prolong it.
    if (const auto& since = s_->failing_since) {
      const auto give_up = std::max(start, *since) + grace;
      if (now >= give_up) co_return Error(Errc::not_connected);
      wake = std::min(wake, give_up);
    }
    timer.expires_at(wake);
    co_await (s_->state_changed.async_wait(kTuple) || timer.async_wait(kTuple));
  }
}

Result<ReplyReader> LLMAgentClient::SendRequest(const gateway::LLMRequest& request, bool stream,
                                            const Announce& announce, asio::any_io_executor reader) {
  bool connected;
  std::string session;
  std::uint64_t connection;
  {
    std::lock_guard lock(state_mu_);
    connected = state_ == State::Connected;
    session = session_id_;
    connection = connection_;
  }
  std::string request_id = NewId();
  if (announce) announce(session, request_id);
  std::string bytes;
  if (auto err = gateway::AppendLLMEnvelope(bytes, session, request_id, NowUnix(), request)) {
    logger_->Error("failed to marshal request", {{"error", err}});
    return err;
  }
  if (logger_->IsTrace()) {
    logger_->Trace("sending request", {{"cmd", gateway::kCommandLLM}, {"request", MaskedDump(bytes)}});
  } else {
    logger_->Debug("sending request",
                   {{"cmd", gateway::kCommandLLM}, {"session_id", session}, {"request_id", request_id}});
  }
  if (!connected) {
    Error err(Errc::connection_not_available);
    logger_->Error("failed to write frame", {{"error", err}});
    return err;
  }
  auto queue = ReplyQueue::Make(std::move(reader), settings_.reply_queue_bytes, settings_.reply_queue_count);
  asio::post(strand_, [self = shared_from_this(), key = gateway::ID(session, request_id), bytes = std::move(bytes),
                       queue, stream, connection]() mutable {
    self->put(std::move(key), std::move(bytes), std::move(queue), stream, connection);
  });
  return ReplyReader(std::move(queue), weak_from_this(), std::move(session), std::move(request_id));
}

// The request is in the table before anything is written, so that no reply can come too early, and
// it goes out on the connection whose session id it carries or not at all.
void LLMAgentClient::put(std::string key, std::string bytes, std::shared_ptr<ReplyQueue> queue, bool stream,
                         std::uint64_t connection) {
  auto& s = *s_;
  // The strand writes the state: it reads it without the lock.
  if (s.closed || state_ != State::Connected || connection_ != connection) {
    queue->Finish();
    queue->Push(LostConnection());
    return;
  }
  s.pending.emplace(std::move(key), Pending{.queue = std::move(queue), .stream = stream});
  pending_count_ = s.pending.size();
  // A connection that cannot take it is closing: its end fails the request with the others on it.
  if (auto err = s.conn->Send(std::move(bytes))) logger_->Error("failed to write frame", {{"error", err}});
}

std::shared_ptr<ReplyQueue> LLMAgentClient::onMessage(std::string_view payload) {
  auto& s = *s_;
  if (logger_->IsTrace()) logger_->Trace("received binary message", {{"buffer", payload}});
  auto decoded = gateway::Decode(payload);
  if (!decoded) {
    logger_->Error("failed to unmarshal response", {{"error", decoded.error()}});
    return nullptr;
  }
  const gateway::GenericMessage& reply = decoded.value();
  const std::string key = reply.ID();
  auto it = s.pending.find(key);
  if (it == s.pending.end()) {
    logger_->Error("response not found", {{"id", key}});
    return nullptr;
  }
  Pending& p = it->second;
  if (!p.queue) {
    // A metrics answer. The reply's command is not looked at: an "error" record reads as no
    // metrics at all.
    gateway::MetricResponse metrics;
    (void)gateway::DecodePayload(reply, metrics);
    s.pending.erase(it);
    pending_count_ = s.pending.size();
    for (const auto& m : metrics.Metrics) {
      for (const auto& rec : model_manager_->FetchModels(m.ModelName)) {
        if (rec->Name == m.ModelName && rec->Provider == m.Provider) rec->UpdateMetric(m.Latency, m.HealthScore);
      }
    }
    return nullptr;
  }
  bool last = false;
  GatewayReply r = ReadReply(reply, last, *logger_);
  if (p.abandoned) {
    p.touched = Clock::now();
  } else {
    if (last) p.queue->Finish();
    if (!p.queue->Push(std::move(r))) {
      logger_->Error("reply dropped: the caller reads too slowly, its request ends",
                     {{"session_id", reply.SessionId}, {"request_id", reply.RequestId}});
      p.abandoned = true;
      p.touched = Clock::now();
      if (!last) expireAt(key, p, p.touched + stream_silence_.load());
    }
  }
  // Finished: nothing more is matched to it.
  if (last) {
    s.pending.erase(it);
    pending_count_ = s.pending.size();
    return nullptr;
  }
  return p.abandoned || !p.queue->Behind() ? nullptr : p.queue;
}

// Ends the requests sent on the connection of `session_id` (or on any, when empty) with the
// lost-connection record instead of letting them wait for their deadlines.
void LLMAgentClient::failPending(const std::string& session_id) {
  auto& s = *s_;
  const std::string prefix = session_id.empty() ? std::string() : session_id + ":";
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    if (!it->first.starts_with(prefix)) {
      ++it;
      continue;
    }
    auto& p = it->second;
    if (p.queue && !p.abandoned) {
      p.queue->Finish();
      p.queue->Push(LostConnection());
    }
    it = s.pending.erase(it);
  }
  pending_count_ = s.pending.size();
}

// The reader of a request has let go of it: a whole answer is given up (a late reply is "response
// not found"); a stream still running is kept so that its remaining pieces are dropped quietly.
void LLMAgentClient::release(std::string key) {
  asio::post(strand_, [self = shared_from_this(), key = std::move(key)] {
    auto& s = *self->s_;
    auto it = s.pending.find(key);
    if (it == s.pending.end()) return;
    auto& p = it->second;
    if (p.stream) {
      if (p.abandoned) return;
      p.abandoned = true;
      p.touched = p.queue->LastArrival();
      self->expireAt(key, p, p.touched + self->stream_silence_.load());
      return;
    }
    s.pending.erase(it);
    self->pending_count_ = s.pending.size();
  });
}

void LLMAgentClient::expireAt(const std::string& key, Pending& p, Clock::time_point at) {
  if (!p.expiry) p.expiry = std::make_unique<asio::steady_timer>(strand_);
  p.expiry->expires_at(at);
  p.expiry->async_wait([weak = weak_from_this(), key](const error_code& ec) {
    auto self = weak.lock();
    if (!ec && self) self->expired(key);
  });
}

// An abandoned stream is let go once it has been silent for the gateway's request lifetime (each
// of its pieces pushes that further); a metrics request at the end of its own.
void LLMAgentClient::expired(const std::string& key) {
  auto& s = *s_;
  auto it = s.pending.find(key);
  if (it == s.pending.end()) return;
  auto& p = it->second;
  if (p.abandoned) {
    const auto until = p.touched + stream_silence_.load();
    if (Clock::now() < until) {
      expireAt(key, p, until);
      return;
    }
  }
  s.pending.erase(it);
  pending_count_ = s.pending.size();
}

awaitable<void> LLMAgentClient::fetchMetrics() {
  auto interval = std::chrono::seconds(cfg_.Models.UpdateInterval);
  if (interval.count() <= 0) {
    logger_->Warn("update_interval is not positive, using the default",
                  {{"update_interval", cfg_.Models.UpdateInterval},
                   {"interval", std::chrono::duration_cast<std::chrono::seconds>(settings_.fallback_update_interval)}});
    interval = settings_.fallback_update_interval;
  }
  auto& ticker = s_->ticker;
  auto next = Clock::now() + interval;
  while (!s_->closed) {
    ticker.expires_at(next);
    co_await ticker.async_wait(kTuple);
    if (s_->closed) co_return;
    next += interval;
    sendMetricRequest();
  }
}

// A failure is logged where it happens; the poll goes on at the next tick.
void LLMAgentClient::sendMetricRequest() {
  auto& s = *s_;
  gateway::GenericMessage env;
  env.Command = std::string(gateway::kCommandMetric);
  env.RequestId = NewId();
  env.SessionId = SessionId();
  env.Timestamp = NowUnix();
  env.Payload = gateway::ToJson(gateway::MetricRequest{});
  auto bytes = gateway::Encode(env);
  if (!bytes) {
    logger_->Error("failed to marshal request", {{"error", bytes.error()}});
    return;
  }
  logger_->Debug("sending request", {{"cmd", env.Command}, {"session_id", env.SessionId}, {"request_id", env.RequestId}});
  if (!s.conn || !IsConnected()) {
    logger_->Error("failed to write frame", {{"error", Error(Errc::connection_not_available)}});
    return;
  }
  if (auto err = s.conn->Send(std::move(bytes).value())) {
    logger_->Error("failed to write frame", {{"error", err}});
    return;
  }
  const std::string key = env.ID();
  auto& p = s.pending[key];
  pending_count_ = s.pending.size();
  expireAt(key, p, Clock::now() + settings_.metric_timeout);
}

}  // namespace pellorand::agent
