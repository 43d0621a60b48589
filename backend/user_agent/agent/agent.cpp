#include "backend/user_agent/agent/agent.hpp"

#include <optional>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utils/id.hpp"
#include "core/utils/json.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::agent {

namespace asio = boost::asio;
namespace bj = boost::json;
using asio::awaitable;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the pending table hands a waiting request: a completion's reply, or a metrics answer.
using Delivered = std::variant<message::LLMResponse, message::ErrorResponse, message::MetricResponse>;

std::size_t SizeOf(const Delivered& d) {
  if (const auto* r = std::get_if<message::LLMResponse>(&d)) return r->Content.size() + r->Chunk.size();
  if (const auto* e = std::get_if<message::ErrorResponse>(&d)) return e->Message.size();
  return 0;
}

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

std::function<double()> SeededUniform() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

}  // namespace

// Everything of one request that its reader (the coroutine that sent it) and the gateway's reader
// share. The channel and the atomics are safe from any thread; the rest belongs to the reader's strand.
struct ReplyQueue {
  ReplyQueue(asio::any_io_executor ex, const AgentSettings& s)
      : channel(ex, s.reply_queue_count), bytes_limit(s.reply_queue_bytes), timer(ex) {}

  // From the gateway's reader: never waits. False when the reader has fallen too far behind.
  bool Push(Delivered d) {
    const auto size = SizeOf(d);
    arrived = Clock::now().time_since_epoch().count();
    // The bound is on what waits behind unread replies: a reply alone in the queue is taken at any
    // size (the connection's message limit bounds it), or a large answer would fail a reader who
    // was waiting for it.
    const auto behind = bytes.fetch_add(size);
    if ((behind > 0 && behind + size > bytes_limit) || !channel.try_send(error_code{}, std::move(d))) {
      overflowed = true;
      channel.cancel();
      return false;
    }
    ++queued;
    return true;
  }

  // On the reader's strand.
  awaitable<Result<Delivered>> Next() {
    arm();
    if (overflowed) co_return Error(std::string(kCallerTooSlow));
    if (ended) co_return *ended;
    // A cancellation that came while the reader awaited something else must not be slept through.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Error(std::string(kCanceled));
    }
    auto [ec, d] = co_await channel.async_receive(kTuple);
    if (!ec) {
      bytes -= SizeOf(d);
      --queued;
      co_return std::move(d);
    }
    if (overflowed) co_return Error(std::string(kCallerTooSlow));
    if (ended) co_return *ended;
    co_return Error(std::string(kCanceled));
  }

  // When the gateway's last reply arrived, whether or not its reader has taken it yet: silence is
  // the gateway's, not a slow reader's.
  Clock::time_point Last() const { return Clock::time_point(Clock::duration(arrived.load())); }

  // One timer for the deadline and the silence limit, armed once; it looks again when it fires
  // early, so that each reply costs only a time stamp.
  void arm() {
    if (armed || ended) return;
    auto at = deadline;
    if (silence != Clock::duration::max()) {
      auto check = Last() + silence;
      // While replies wait for their reader, the gateway cannot be called silent before another whole
      // stretch has passed.
      if (queued > 0) check = std::max(check, Clock::now() + silence);
      at = std::min(at, check);
    }
    if (at == Clock::time_point::max()) return;
    armed = true;
    timer.expires_at(at);
    std::weak_ptr<ReplyQueue> weak = self;
    timer.async_wait([weak](const error_code& ec) {
      auto q = weak.lock();
      if (!q) return;
      q->armed = false;
      if (ec) return;
      const auto now = Clock::now();
      // Replies waiting for a slow reader are no silence of the gateway's.
      const bool silent = q->silence != Clock::duration::max() && q->queued == 0 && now - q->Last() >= q->silence;
      if (q->overflowed) return;
      if (now >= q->deadline || silent) {
        q->ended = Error(std::string(kTimeout));
        q->channel.cancel();
        return;
      }
      q->arm();
    });
  }

  asio::experimental::concurrent_channel<void(error_code, Delivered)> channel;
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> queued{0};
  std::atomic<Clock::rep> arrived{Clock::now().time_since_epoch().count()};
  const std::size_t bytes_limit;
  std::atomic<bool> overflowed{false};

  asio::steady_timer timer;
  bool armed = false;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::duration silence = Clock::duration::max();
  std::optional<Error> ended;
  std::weak_ptr<ReplyQueue> self;

  std::weak_ptr<LLMAgentClient> client;
  std::string session_id;
  std::string request_id;
  std::string key;
};

// ---- Replies ----

Replies::Replies(std::shared_ptr<ReplyQueue> q) : q_(std::move(q)) {}
Replies::Replies(Replies&&) noexcept = default;
Replies& Replies::operator=(Replies&&) noexcept = default;

Replies::~Replies() {
  if (!q_) return;
  q_->timer.cancel();
  if (auto client = q_->client.lock()) client->release(q_->key);
}

const std::string& Replies::SessionId() const { return q_->session_id; }
const std::string& Replies::RequestId() const { return q_->request_id; }

awaitable<Result<Reply>> Replies::Next() {
  auto d = co_await q_->Next();
  if (!d) co_return d.error();
  if (auto* r = std::get_if<message::LLMResponse>(&*d)) co_return Reply(std::move(*r));
  if (auto* e = std::get_if<message::ErrorResponse>(&*d)) co_return Reply(std::move(*e));
  co_return Error("unexpected reply");
}

void Replies::EndAfter(Clock::duration d) { q_->deadline = std::min(q_->deadline, Clock::now() + d); }

void Replies::EndAfterSilence(Clock::duration d) { q_->silence = std::min(q_->silence, d); }

// ---- LLMAgentClient ----

// One request waiting for its replies.
struct LLMAgentClient::Pending {
  std::shared_ptr<ReplyQueue> queue;
  bool stream = false;  // its replies are pieces: it lives until the last one
  bool metric = false;
  // Its reader has gone (or fallen too far behind): the rest of its replies are dropped quietly.
  bool abandoned = false;
  Clock::time_point touched = Clock::now();
};

// What lives on the client's strand only.
struct LLMAgentClient::Strands {
  explicit Strands(asio::any_io_executor strand) : backoff(strand), ticker(strand), sweeper(strand), changed(strand, 0) {}
  std::shared_ptr<websocket::Connection> conn;  // open, or being dialled
  bool closed = false;
  std::unordered_map<std::string, Pending> pending;
  // When the first dial failed since the last connection: the gateway is refusing us.
  std::optional<Clock::time_point> failing_since;
  // The waits of the dial loop, the metrics poll and the sweep: Close ends each at once.
  asio::steady_timer backoff;
  asio::steady_timer ticker;
  asio::steady_timer sweeper;
  // Wakes every waiter for the connection when the state changes.
  asio::experimental::channel<void(error_code)> changed;
};

std::string LLMAgentClient::generateRequestId() { return NewId(); }

LLMAgentClient::LLMAgentClient(asio::any_io_executor ex, const config::Config& cfg, std::int64_t user_id,
                               std::string server_addr, std::shared_ptr<model::ModelManager> models,
                               std::shared_ptr<logging::Logger> logger, AgentSettings settings)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      cfg_(cfg),
      user_id_(user_id),
      server_addr_(std::move(server_addr)),
      model_manager_(std::move(models)),
      logger_(std::move(logger)),
      settings_(std::move(settings)),
      random_(settings_.random ? settings_.random : SeededUniform()),
      s_(std::make_unique<Strands>(strand_)) {}

LLMAgentClient::~LLMAgentClient() = default;

void LLMAgentClient::Start() {
  if (started_.exchange(true)) return;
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
  asio::co_spawn(strand_, [self]() { return self->sweep(); }, report);
}

void LLMAgentClient::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    auto& s = *self->s_;
    if (s.closed) return;
    s.closed = true;
    if (s.conn) s.conn->Close();
    s.backoff.cancel();
    s.ticker.cancel();
    s.sweeper.cancel();
    self->setState(State::Closed);
  });
}

void LLMAgentClient::setState(State st) {
  {
    std::lock_guard lock(state_mu_);
    state_ = st;
  }
  while (s_->changed.try_send(error_code{})) {
  }
}

std::string LLMAgentClient::SessionId() const {
  std::lock_guard lock(state_mu_);
  return session_id_;
}

bool LLMAgentClient::IsConnected() const {
  std::lock_guard lock(state_mu_);
  return state_ == State::Connected;
}

std::size_t LLMAgentClient::PendingCount() const { return pending_count_.load(); }

// The dial loop: a connection that ends is dialled again at once, a failed dial after a back-off.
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
    }
    setState(State::Connected);
    logger_->Info("connected", {{"addr", server_addr_}});
    for (;;) {
      auto msg = co_await s.conn->Read();
      if (!msg) {
        if (!s.closed) {
          if (msg.error().Text() != websocket::kConnectionClosed) {
            logger_->Error("read message failed",
                           {{"side", "client"}, {"remote", s.conn->RemoteAddr()}, {"error", msg.error()}});
          }
          logger_->Error("handle connection failed", {{"error", msg.error()}});
        }
        break;
      }
      // A reply that cannot be handled ends the connection, and with it every request on it, with
      // the lost-connection record: nothing of a failure passes for an answer.
      try {
        onMessage(*msg);
      } catch (const std::exception& e) {
        logger_->Error("handle connection failed", {{"error", e.what()}});
        break;
      }
    }
    s.conn->Close();
    s.conn.reset();
    setState(s.closed ? State::Closed : State::Disconnected);
    failConnection(session);
  }
  setState(State::Closed);
  // Nothing can answer them any more.
  for (auto& [key, p] : s.pending) {
    if (!p.abandoned) p.queue->Push(message::ErrorResponse{std::string(message::kErrorCodeInternal), std::string(kConnectionLost), nullptr});
  }
  s.pending.clear();
  pending_count_ = 0;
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
      co_return Error(std::string(kCanceled));
    }
    State st;
    {
      std::lock_guard lock(state_mu_);
      st = state_;
    }
    if (st == State::Connected) co_return Error{};
    if (st == State::Closed) co_return Error(std::string(kNotConnected));
    const auto now = Clock::now();
    if (now >= deadline) co_return Error(std::string(kTimeoutWaitingForConnection));
    auto wake = deadline;
    // Once the gateway has refused a dial, the wait is the grace, counted from then or from the
    // wait's start, whichever is later: redials in between do not prolong it.
    if (const auto& since = s_->failing_since) {
      const auto give_up = std::max(start, *since) + grace;
      if (now >= give_up) co_return Error(std::string(kNotConnected));
      wake = std::min(wake, give_up);
    }
    timer.expires_at(wake);
    co_await (s_->changed.async_receive(kTuple) || timer.async_wait(kTuple));
  }
}

awaitable<Result<Replies>> LLMAgentClient::SendRequest(
    const message::LLMRequest& request, bool stream,
    std::function<void(const std::string& session_id, const std::string& request_id)> announce) {
  auto caller = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(strand_, send(request, stream, std::move(announce), caller), asio::use_awaitable);
}

awaitable<Result<Replies>> LLMAgentClient::send(const message::LLMRequest& request, bool stream,
                                                std::function<void(const std::string&, const std::string&)> announce,
                                                asio::any_io_executor caller) {
  const std::string session = SessionId();
  const std::string request_id = generateRequestId();
  if (announce) announce(session, request_id);
  std::string bytes;
  if (auto err = message::AppendLLMEnvelope(bytes, session, request_id, NowUnix(), request)) {
    logger_->Error("failed to marshal request", {{"error", err}});
    co_return err;
  }
  const std::string cmd(message::kCommandLLM);
  if (logger_->IsTrace()) {
    logger_->Trace("sending request", {{"cmd", cmd}, {"request", MaskedDump(bytes)}});
  } else {
    logger_->Debug("sending request", {{"cmd", cmd}, {"session_id", session}, {"request_id", request_id}});
  }
  co_return registerAndSend(message::ID(session, request_id), std::move(bytes), stream, false, caller);
}

// On the strand: the request is in the table before anything is written, so that no reply can
// come too early, and it goes out on the connection whose session id it carries.
Result<Replies> LLMAgentClient::registerAndSend(std::string key, std::string bytes, bool stream, bool metric,
                                                asio::any_io_executor consumer) {
  auto& s = *s_;
  if (!s.conn || !IsConnected()) {
    logger_->Error("failed to write frame", {{"error", kConnectionNotAvailable}});
    return Error(std::string(kConnectionNotAvailable));
  }
  auto queue = std::make_shared<ReplyQueue>(consumer, settings_);
  queue->self = queue;
  queue->client = weak_from_this();
  queue->key = key;
  const auto colon = key.find(':');
  queue->session_id = key.substr(0, colon);
  queue->request_id = key.substr(colon + 1);
  if (auto err = s.conn->Send(std::move(bytes))) {
    logger_->Error("failed to write frame", {{"error", err}});
    return err;
  }
  s.pending[std::move(key)] = Pending{queue, stream, metric};
  pending_count_ = s.pending.size();
  return Replies(std::move(queue));
}

void LLMAgentClient::onMessage(std::string_view payload) {
  auto& s = *s_;
  if (logger_->IsTrace()) logger_->Trace("received binary message", {{"buffer", payload}});
  auto decoded = message::Decode(payload);
  if (!decoded) {
    logger_->Error("failed to unmarshal response", {{"error", decoded.error()}});
    return;
  }
  const message::GenericMessage& reply = decoded.value();
  const std::string key = reply.ID();
  auto it = s.pending.find(key);
  if (it == s.pending.end()) {
    logger_->Error("response not found", {{"id", key}});
    return;
  }
  Pending& p = it->second;
  p.touched = Clock::now();
  if (p.metric) {
    // The reply's command is not looked at: an "error" record reads as no metrics at all.
    message::MetricResponse metrics;
    (void)message::DecodePayload(reply, metrics);
    p.queue->Push(std::move(metrics));
    s.pending.erase(it);
    pending_count_ = s.pending.size();
    return;
  }
  bool last = false;
  Reply r = ReadReply(reply, last, *logger_);
  if (!p.abandoned) {
    const bool taken = std::visit([&](auto&& v) { return p.queue->Push(Delivered(std::move(v))); }, std::move(r));
    if (!taken) {
      logger_->Error("reply dropped: the caller reads too slowly, its request ends",
                     {{"session_id", reply.SessionId}, {"request_id", reply.RequestId}});
      p.abandoned = true;
    }
  }
  // Finished: nothing more is matched to it.
  if (last) {
    s.pending.erase(it);
    pending_count_ = s.pending.size();
  }
}

void LLMAgentClient::failConnection(const std::string& session_id) {
  // Replies to requests sent on a connection that has ended can never arrive on the next one:
  // each such request ends now with an error record instead of waiting for its deadline.
  auto& s = *s_;
  const std::string prefix = session_id + ":";
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    if (!it->first.starts_with(prefix)) {
      ++it;
      continue;
    }
    if (!it->second.abandoned) {
      it->second.queue->Push(
          message::ErrorResponse{std::string(message::kErrorCodeInternal), std::string(kConnectionLost), nullptr});
    }
    it = s.pending.erase(it);
  }
  pending_count_ = s.pending.size();
}

// The reader of a request has let go of it: a whole answer is given up (a late reply is "response
// not found"); a stream still running is kept so that its remaining pieces are dropped quietly.
void LLMAgentClient::release(const std::string& key) {
  asio::post(strand_, [self = shared_from_this(), key] {
    auto& s = *self->s_;
    auto it = s.pending.find(key);
    if (it == s.pending.end()) return;
    if (it->second.stream) {
      it->second.abandoned = true;
      return;
    }
    s.pending.erase(it);
    self->pending_count_ = s.pending.size();
  });
}

awaitable<void> LLMAgentClient::sweep() {
  auto& timer = s_->sweeper;
  while (!s_->closed) {
    timer.expires_after(settings_.pending_sweep_interval);
    co_await timer.async_wait(kTuple);
    const auto now = Clock::now();
    const auto silence = stream_silence_.load();
    std::erase_if(s_->pending, [&](const auto& kv) { return kv.second.abandoned && now - kv.second.touched >= silence; });
    pending_count_ = s_->pending.size();
  }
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
    asio::co_spawn(strand_, fetchMetricsOnce(), asio::detached);
  }
}

awaitable<void> LLMAgentClient::fetchMetricsOnce() {
  auto self = shared_from_this();
  message::GenericMessage env;
  env.Command = std::string(message::kCommandMetric);
  env.RequestId = generateRequestId();
  env.SessionId = SessionId();
  env.Timestamp = NowUnix();
  env.Payload = message::ToJson(message::MetricRequest{});
  auto bytes = message::Encode(env);
  if (!bytes) {
    logger_->Error("failed to marshal request", {{"error", bytes.error()}});
    co_return;
  }
  logger_->Debug("sending request", {{"cmd", env.Command}, {"session_id", env.SessionId}, {"request_id", env.RequestId}});
  // A failure is logged where it happens; the poll goes on at the next tick.
  auto replies = registerAndSend(env.ID(), std::move(bytes).value(), false, true, strand_);
  if (!replies) co_return;
  replies->EndAfter(settings_.metric_timeout);
  auto answer = co_await replies->q_->Next();
  if (!answer) co_return;
  const auto* metrics = std::get_if<message::MetricResponse>(&*answer);
  if (!metrics) co_return;
  for (const auto& m : metrics->Metrics) {
    for (const auto& rec : model_manager_->FetchModels(m.ModelName)) {
      if (rec->Name == m.ModelName && rec->Provider == m.Provider) rec->UpdateMetric(m.Latency, m.HealthScore);
    }
  }
}

// ---- LLMBridgeService ----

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

std::int64_t LLMBridgeService::UserId() const {
  std::shared_lock lock(mu_);
  return user_id_;
}

void LLMBridgeService::Close() {
  std::unordered_map<std::string, std::shared_ptr<LLMAgentClient>> clients;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    clients.swap(clients_);
  }
  for (auto& [addr, client] : clients) client->Close();
}

Result<Target> LLMBridgeService::Lookup(const message::LLMRequest& request) const {
  const bj::value* model_value = nullptr;
  if (const auto* params = request.Params.if_object()) model_value = params->if_contains("model");
  if (!model_value || !model_value->is_string()) return Error("model is required");
  const std::string name(model_value->get_string());
  auto entry = model_manager_->GetModel(name);
  if (!entry) {
    bj::array current;
    if (auto list = model_manager_->ListModel()) {
      for (const auto& m : *list) current.push_back(model::ToJson(m));
    }
    auto text = json::Encode(current);
    logger_->Error("model not found", {{"model", name}, {"current", text ? text.value() : std::string()}});
    return Error("model not found");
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
  bool made = false;
  {
    std::unique_lock lock(mu_);
    if (closed_) co_return Error(std::string(kNotConnected));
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
  if (made) client->Start();
  if (client->IsConnected()) co_return client;
  auto err = co_await client->WaitConnected(made ? settings_.connect_timeout : settings_.existing_connect_timeout,
                                            settings_.connect_grace);
  if (!err) co_return client;
  if (err.Text() == kCanceled) co_return err;
  // A client whose first connection is late stays and goes on dialling; the send then reports it.
  if (made) {
    logger_->Warn("gateway not connected yet", {{"addr", address}, {"error", err}});
    co_return client;
  }
  co_return Error(std::string(kNotConnected));
}

awaitable<Result<Replies>> LLMBridgeService::Send(LLMAgentClient& client, message::LLMRequest request,
                                                  const Target& target) {
  request.ModelId = target.model_id;
  request.Provider = target.provider;
  std::string stream_text = "<nil>";
  bool stream = false;
  if (const auto* s = request.Params.get_object().if_contains("stream")) {
    if (auto t = json::Encode(*s)) stream_text = t.value();
    stream = s->is_bool() && s->get_bool();
  }
  const auto* model = request.Params.get_object().if_contains("model");
  logger_->Info("HandleLLMRequest",
                {{"addr", target.address}, {"model", model ? std::string(model->get_string()) : ""}, {"stream", stream_text}});
  auto replies = co_await client.SendRequest(request, stream, [this](const std::string& session, const std::string& id) {
    logger_->Info("HandleLLMRequest", {{"session_id", session}, {"request_id", id}});
  });
  if (replies && stream) replies->EndAfterSilence(timeout_);
  co_return replies;
}

awaitable<Result<Replies>> LLMBridgeService::HandleLLMRequest(message::LLMRequest request, std::string* gateway) {
  auto target = Lookup(request);
  if (!target) co_return target.error();
  if (gateway) *gateway = target->address;
  auto client = co_await Gateway(target->address);
  if (!client) co_return client.error();
  co_return co_await Send(**client, std::move(request), *target);
}

}  // namespace pellorand::agent
