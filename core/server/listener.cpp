// Accepting connections, keeping them under the cap, and stopping them.
#include <algorithm>
#include <future>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/server/listen_socket.hpp"
#include "core/server/internal.hpp"

namespace pellorand::server::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Tries to find an idle connection to close for a newcomer before it is refused; more than one
// fails only when requests begin on each picked connection in the instant between look and close.
constexpr int kMakeRoomAttempts = 4;

Result<tcp::endpoint> ResolveListenAddress(asio::io_context& io, const std::string& addr) {
  std::string host, port;
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    if (close == std::string::npos) return Errorf("address {}: missing ']' in address", addr);
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return Errorf("address {}: missing port in address", addr);
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) return Errorf("address {}: missing port in address", addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return Errorf("address {}: too many colons in address", addr);
  }
  unsigned long port_num = 0;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (port_num = std::stoul(port)) > 65535) {
    return Errorf("address {}: invalid port", addr);
  }
  const auto p = static_cast<std::uint16_t>(port_num);
  if (host.empty()) return tcp::endpoint(tcp::v6(), p);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, p);
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return Errorf("lookup {}: {}", host, ec ? ec.message() : "no such host");
  return results.begin()->endpoint();
}

// The peer's IP when it is not this computer's own; empty for a loopback peer (or none).
std::string StrangerAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto addr = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_loopback()) return {};
  return addr.to_string();
}

}  // namespace

Listener::Listener(std::shared_ptr<IoPool> pool, const option::Options& opts, std::shared_ptr<logging::Logger> logger,
                   std::shared_ptr<const Routes> routes, HttpSettings settings)
    : pool_(std::move(pool)),
      logger_(std::move(logger)),
      error_log_(logger_->StandardWriter()),
      routes_(std::move(routes)),
      addr_(settings.listen.empty() ? fmt::format("{}:{}", opts.Http.Address, opts.Http.Port) : settings.listen),
      acceptor_strand_(asio::make_strand(pool_->Io())) {
  const auto secs = [](std::int64_t s) { return std::chrono::steady_clock::duration(std::chrono::seconds(s)); };
  cfg_.read_timeout = secs(opts.Http.ReadTimeout);
  cfg_.write_timeout = secs(opts.Http.WriteTimeout);
  cfg_.idle_timeout = secs(opts.Http.IdleTimeout);
  cfg_.limits = std::move(settings);
}

Error Listener::Startup() {
  {
    std::lock_guard lock(mu_);
    if (listening_) return Error("http server already started");
    if (shutting_down_) return Error(Errc::stopped);
  }
  auto fail = [&](const Error& err) {
    logger_->Error("failed to listen on address", {{"addr", addr_}, {"err", err}});
    std::lock_guard lock(mu_);
    failure_ = err;
    return err;
  };
  auto ep = ResolveListenAddress(pool_->Io(), addr_);
  if (!ep) return fail(Errorf("listen tcp {}: {}", addr_, ep.error().Text()));
  tcp::acceptor acceptor(acceptor_strand_);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  if (!ec) {
    KeepFromChildren(acceptor.native_handle());
    // A system without the option still listens: the claim guards the port, it does not make it.
    if (const auto claim = ClaimAddress(acceptor.native_handle())) {
      logger_->Warn("listening address not claimed", {{"addr", addr_}, {"err", claim.message()}});
    }
  }
  if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // all interfaces means IPv4 too
  }
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Errorf("listen tcp {}: {}", addr_, ec.message()));
  port_ = acceptor.local_endpoint(ec).port();
  auto listening = std::make_shared<tcp::acceptor>(std::move(acceptor));
  logger_->Info("http server listened on", {{"addr", addr_}});
  {
    std::lock_guard lock(mu_);
    acceptor_ = listening;
    started_ = true;
    listening_ = true;
    paused_ = false;
    failure_ = Error();
    ++accepting_;
  }
  asio::co_spawn(acceptor_strand_, acceptLoop(std::move(listening)), asio::detached);
  return {};
}

Error Listener::Pause() {
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return Error(Errc::stopped);
    if (!listening_) return Error(Errc::not_listening);
    listening_ = false;
    paused_ = true;
  }
  closeAcceptor();
  port_ = 0;
  // Kept-alive callers would otherwise go on being served through the connections they hold.
  for (auto& s : sessions()) s->CloseIfNotServing();
  logger_->Info("http server paused", {{"addr", addr_}});
  return {};
}

Error Listener::Status() const {
  std::lock_guard lock(mu_);
  if (listening_) return {};
  if (shutting_down_) return Error(Errc::stopped);
  if (paused_) return Error(Errc::paused);
  if (failure_) return failure_;
  return Error(Errc::not_listening);
}

void Listener::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  endListening();
  closeAcceptor();
  for (auto& s : sessions()) s->CloseIfNotServing();
  if (onOwnThread()) return;
  std::unique_lock lock(mu_);
  // The accept loop runs on the listener too: it must have ended before the listener may go.
  if (cv_.wait_for(lock, cfg_.limits.stop_wait, [&] { return live_ == 0 && accepting_ == 0; })) return;
  lock.unlock();
  logger_->Error("shutdown http server", {{"err", "requests still in flight after the stop's wait"}});
  Cancel();
  lock.lock();
  cv_.wait(lock, [&] { return live_ == 0 && accepting_ == 0; });
}

void Listener::endListening() {
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  listening_ = false;
}

void Listener::Cancel() {
  endListening();
  closeAcceptor();
  for (auto& s : sessions()) s->Cancel(server::Cancel::server_cancel);
}

void Listener::Shutdown() {
  endListening();
  closeAcceptor();
  for (auto& s : sessions()) s->Cancel(server::Cancel::server_cancel);
  if (onOwnThread()) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return live_ == 0 && accepting_ == 0; });
}

std::size_t Listener::InFlight() const {
  std::size_t n = 0;
  for (const auto& s : sessions()) n += s->State().phase == Phase::Serving ? 1 : 0;
  return n;
}

asio::any_io_executor Listener::Executor() const { return pool_->Io().get_executor(); }

bool Listener::ReserveBody(std::size_t bytes) {
  std::size_t held = body_bytes_.load();
  do {
    if (held + bytes > cfg_.limits.max_body_bytes_in_flight && held > 0) return false;
  } while (!body_bytes_.compare_exchange_weak(held, held + bytes));
  return true;
}

void Listener::ReleaseBody(std::size_t bytes) { body_bytes_ -= bytes; }

// Holds no reference to the listener: its owner waits (Shutdown) until the loop has ended, and the
// last reference must never go on one of the service's own threads.
asio::awaitable<void> Listener::acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto strand = asio::make_strand(pool_->Next());
    auto [ec, socket] =
        co_await acceptor->async_accept(asio::any_io_executor(strand), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!acceptor->is_open() || ec == asio::error::operation_aborted) break;
      // Out of descriptors and the like: said once while it lasts, and a pause rather than a spin.
      if (ec != accept_failure_) {
        accept_failure_ = ec;
        error_log_(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}ms", addr_, ec.message(),
                               cfg_.limits.accept_retry.count()));
      }
      asio::steady_timer pause(acceptor_strand_, cfg_.limits.accept_retry);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    accept_failure_.clear();
    KeepFromChildren(socket.native_handle());
    // Events of a stream are small writes: with Nagle's algorithm each one after the first
    // would wait for the caller's delayed acknowledgement (about 40 ms).
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    adopt(std::move(socket), std::move(strand));
  }
  std::lock_guard lock(mu_);
  --accepting_;
  cv_.notify_all();
}

void Listener::adopt(tcp::socket socket, Strand strand) {
  boost::system::error_code ec;
  if (shutting_down_ || paused_) {
    socket.close(ec);
    return;
  }
  // Decided by the socket's own peer, never by what a request says of itself.
  const std::string address = StrangerAddress(socket);
  if (!withinShare(address)) {
    socket.close(ec);
    return;
  }
  if (!makeRoom()) {
    if (!refusing_) {
      refusing_ = true;
      error_log_(fmt::format("http: refused the connection from {}: all {} connections are busy; refusing "
                             "newcomers until one is free",
                             RemoteText(socket), cfg_.limits.max_connections));
    }
    socket.close(ec);
    return;
  }
  refusing_ = false;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    ++live_;
    ++held_;
    sessions_[id].address = address;
    if (!address.empty()) ++per_address_[address];
  }
  // The session may outlive a listener that is being destroyed only until Shutdown has seen it go.
  auto handle = StartSession(*this, std::move(socket), std::move(strand), [this, id] {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (!it->second.made_room) --held_;
      if (const auto& a = it->second.address; !a.empty()) {
        if (auto pa = per_address_.find(a); pa != per_address_.end() && --pa->second == 0) per_address_.erase(pa);
      }
      sessions_.erase(it);
    }
    --live_;
    cv_.notify_all();
  });
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) it->second.handle = handle;
  }
  // A stop that listed the sessions before this one was stored has missed it.
  if (shutting_down_) handle->CloseIfNotServing();
}

bool Listener::withinShare(const std::string& address) {
  if (address.empty()) return true;
  std::size_t held = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = per_address_.find(address); it != per_address_.end()) held = it->second;
  }
  if (held < std::max<std::size_t>(cfg_.limits.max_connections_per_address, 1)) {
    over_share_ = false;
    return true;
  }
  if (!over_share_) {
    over_share_ = true;
    error_log_(fmt::format("http: refused the connection from {}: it holds {} connections, the most one address "
                           "may; refusing its newcomers until it closes some",
                           address, held));
  }
  return false;
}

// On the acceptor's strand: true when a newcomer fits under the connection cap, if need be by
// closing a connection that is not serving: one lingering after a refusal, else the one whose head
// or body has arrived for longest, else the one idle longest.
bool Listener::makeRoom() {
  struct Candidate {
    std::uint64_t id;
    std::shared_ptr<SessionHandle> handle;
    SessionState state;
  };
  // Lower goes first; requests in flight never go.
  const auto rank = [](Phase p) {
    switch (p) {
      case Phase::Lingering: return 0;
      case Phase::Head:
      case Phase::Body: return 1;
      case Phase::Waiting: return 2;
      case Phase::Serving:
      case Phase::Closed: break;
    }
    return 3;
  };
  // Each failed try saw the connection it picked move on: a new look sees that.
  for (int attempt = 0; attempt < kMakeRoomAttempts; ++attempt) {
    // Handles are released outside the lock: the last one of a session runs its `gone`, which locks.
    std::vector<Candidate> held;
    {
      std::lock_guard lock(mu_);
      if (held_ < std::max<std::size_t>(cfg_.limits.max_connections, 1)) {
        crowded_ = false;
        return true;
      }
      held.reserve(sessions_.size());
      for (auto& [id, entry] : sessions_) {
        if (entry.made_room) continue;
        if (auto h = entry.handle.lock()) held.push_back({id, std::move(h), {}});
      }
    }
    const Candidate* pick = nullptr;
    for (auto& c : held) {
      c.state = c.handle->State();
      if (rank(c.state.phase) > 2) continue;
      if (!pick || std::pair(rank(c.state.phase), c.state.since) < std::pair(rank(pick->state.phase), pick->state.since)) {
        pick = &c;
      }
    }
    if (!pick) return false;
    if (!pick->handle->CloseIfStill(pick->state)) continue;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(pick->id); it != sessions_.end() && !it->second.made_room) {
        it->second.made_room = true;
        --held_;
      }
    }
    if (!crowded_) {
      crowded_ = true;
      error_log_(fmt::format("http: {} connections open, the limit: closing the longest idle ones to make room "
                             "for newcomers",
                             cfg_.limits.max_connections));
    }
    return true;
  }
  std::lock_guard lock(mu_);
  return held_ < std::max<std::size_t>(cfg_.limits.max_connections, 1);
}

std::vector<std::shared_ptr<SessionHandle>> Listener::sessions() const {
  std::vector<std::shared_ptr<SessionHandle>> out;
  std::lock_guard lock(mu_);
  out.reserve(sessions_.size());
  for (const auto& [id, entry] : sessions_) {
    if (auto h = entry.handle.lock()) out.push_back(std::move(h));
  }
  return out;
}

void Listener::closeAcceptor() {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    std::lock_guard lock(mu_);
    acceptor = std::exchange(acceptor_, nullptr);
  }
  if (!acceptor) return;
  // Holds the acceptor, not the listener: the owner may let go of the listener before this runs.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(acceptor_strand_, [acceptor, closed] {
    boost::system::error_code ec;
    acceptor->close(ec);
    closed->set_value();
  });
  if (!onOwnThread()) done.wait();
}

bool Listener::onOwnThread() const { return pool_->RunningHere(); }

}  // namespace pellorand::server::detail
