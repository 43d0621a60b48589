// Routing, the service's threads, listening and stopping.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/logging/process_log.hpp"
#include "core/server/listen_socket.hpp"
#include "core/server/wire.hpp"
#include "core/utils/async.hpp"
#include "core/utils/shutdown.hpp"

namespace pellorand::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace detail {

IoPool::IoPool(std::size_t threads, std::shared_ptr<logging::Logger> logger)
    : logger_(std::move(logger)), work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not take a service thread with it: the io_context goes on
      // with the next handler once run() is called again.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          logger_->Error("service thread fault", {{"err", e.what()}});
        } catch (...) {
          logger_->Error("service thread fault", {{"err", "unknown exception"}});
        }
      }
    });
  }
}

IoPool::~IoPool() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

namespace {

// Cleans a rooted URL path: no empty or "." segments, ".." resolved.
std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> segs;
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto slash = p.find('/', start);
    const auto seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// Time-constant comparison, so that the secret cannot be guessed byte by byte from reply times.
bool SecretEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The route step: calls the route and answers a returned failure with 400 and its text.
Middleware RouteStep(RouteFunc func) {
  return [func = std::move(func)](Context& c) -> asio::awaitable<void> {
    Error err = co_await func(c);
    if (!err) co_return;
    // A route that already wrote keeps its status; the text follows what it wrote.
    if (!c.Written()) {
      c.SetStatus(400);
      c.SetHeader("Content-Type", "text/plain; charset=utf-8");
    }
    c.Write(err.Text());
  };
}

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

}  // namespace

std::string JoinPaths(std::string_view base, std::string_view rel) {
  std::string joined = "/";
  joined += base;
  joined += '/';
  joined += rel;
  std::string out = CleanRooted(joined);
  if (rel.ends_with('/') && !out.ends_with('/')) out += '/';
  return out;
}

class Router final : public ConnectionHost, public std::enable_shared_from_this<Router> {
 public:
  Router(std::shared_ptr<IoPool> pool, SignalPtr ctx, const option::Options& opts,
         std::shared_ptr<logging::Logger> logger, std::shared_ptr<authorities::Authorization> auth,
         HttpSettings settings)
      : pool_(std::move(pool)),
        ctx_(std::move(ctx)),
        logger_(std::move(logger)),
        error_log_(logger_->StandardWriter()),
        auth_(std::move(auth)),
        addr_(settings.listen.empty() ? fmt::format("{}:{}", opts.Http.Address, opts.Http.Port) : settings.listen),
        path_(opts.Http.Path),
        doc_(opts.Application + " API"),
        acceptor_strand_(asio::make_strand(pool_->Io())) {
    const auto secs = [](std::int64_t s) { return std::chrono::steady_clock::duration(std::chrono::seconds(s)); };
    cfg_.read_timeout = secs(opts.Http.ReadTimeout);
    cfg_.write_timeout = secs(opts.Http.WriteTimeout);
    cfg_.idle_timeout = secs(opts.Http.IdleTimeout);
    cfg_.limits = settings;
    not_found_ = [](Context& c) -> asio::awaitable<void> {
      c.SetStatus(404);
      c.SetHeader("Content-Type", "text/plain; charset=utf-8");
      c.Write("404 page not found");
      co_return;
    };
  }

  void Use(Middleware step) {
    std::unique_lock lock(routes_mu_);
    middleware_.push_back(std::move(step));
  }

  void Handle(std::string_view method, std::string_view path, Handler handler, bool internal) {
    const std::string full = internal ? JoinPaths(JoinPaths(path_, "internal"), path) : JoinPaths(path_, path);
    Middleware step = RouteStep(handler.Func);
    if (internal) {
      step = [this, inner = std::move(step)](Context& c) -> asio::awaitable<void> {
        const std::string& secret = auth_->Settings().InternalSecret;
        // An empty configured secret would otherwise admit anyone who sends an empty header.
        if (secret.empty() || !SecretEquals(c.GetHeader("X-Internal-Secret"), secret)) {
          c.WriteFail(401, "Internal secret key required");
          co_return;
        }
        co_await inner(c);
      };
    }
    {
      std::unique_lock lock(routes_mu_);
      routes_[std::string(method) + " " + full] = std::move(step);
    }
    doc_.Add(method, full, handler);
  }

  void RegisterOpenAPI(std::string_view name) {
    std::unique_lock lock(routes_mu_);
    routes_["GET " + JoinPaths(path_, name)] = [this](Context& c) -> asio::awaitable<void> {
      auto text = doc_.Encode();
      if (!text) {
        // The document holds only what route records put in it: failing to encode it is a bug.
        logging::Fatal(fmt::format("encode api description: {}", text.error().Text()));
      }
      c.SetHeader("content-type", "application/json");
      c.Write(*text);
      co_return;
    };
  }

  Error Authorization(Context& c) {
    std::string path = c.Path();
    if (!path_.empty() && path.starts_with(path_)) path.erase(0, path_.size());
    const auto& anon = auth_->Settings().AnonEndpoints;
    const bool contained = std::find(anon.begin(), anon.end(), path) != anon.end();
    logger_->Debug("auth", {{"path", path}, {"contained", contained}});
    if (contained) return {};
    const std::string_view token = c.GetHeader("Authorization");
    if (token.empty()) return Error("authorization token required");
    auto who = auth_->Authentication(nullptr, token);
    if (!who) return Error("invalid token");
    c.Authorized = std::move(who).value();
    return {};
  }

  bool Permission(std::string_view permission, const authorities::Authorized* principal) const {
    const auto& anon = auth_->Settings().AnonEndpoints;
    if (std::find(anon.begin(), anon.end(), permission) != anon.end()) return true;
    return principal && principal->HasPermissions(permission);
  }

  Error Startup() {
    {
      std::lock_guard lock(mu_);
      if (started_) return Error("http server already started");
    }
    auto fail = [&](const Error& err) {
      logger_->Error("failed to listen on address", {{"addr", addr_}, {"err", err}});
      return err;
    };
    auto ep = ResolveListenAddress(pool_->Io(), addr_);
    if (!ep) return fail(Errorf("listen tcp {}: {}", addr_, ep.error().Text()));
    tcp::acceptor acceptor(acceptor_strand_);
    boost::system::error_code ec;
    acceptor.open(ep->protocol(), ec);
    if (!ec) KeepFromChildren(acceptor.native_handle());
    if (!ec && ReuseListenAddress()) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep->address().is_v6() && ep->address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);  // all interfaces means IPv4 too
    }
    if (!ec) acceptor.bind(*ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Errorf("listen tcp {}: {}", addr_, ec.message()));
    port_ = acceptor.local_endpoint(ec).port();
    acceptor_ = std::make_shared<tcp::acceptor>(std::move(acceptor));
    logger_->Info("http server listened on", {{"addr", addr_}});
    {
      std::lock_guard lock(mu_);
      started_ = true;
      accepting_ = true;
    }
    asio::co_spawn(acceptor_strand_, acceptLoop(), asio::detached);
    std::weak_ptr<Router> weak = shared_from_this();
    watch_id_ = ctx_->OnRaise([weak] {
      if (auto self = weak.lock()) self->onCancelled();
    });
    return {};
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (!started_) return;
    }
    shutting_down_ = true;
    closeAcceptor();
    for (auto& conn : connections()) conn->CloseIfIdle();
    if (onOwnThread()) return;
    std::unique_lock lock(mu_);
    // The accept loop runs on the router too: it must have ended before the router may go.
    cv_.wait(lock, [&] { return (live_ == 0 && !accepting_) || ctx_->Raised(); });
    if (live_ > 0) {
      lock.unlock();
      logger_->Error("shutdown http server", {{"err", "context canceled"}});
    }
  }

  // Everything ends now; waits (off the service's threads) until no connection refers to us.
  void Shutdown() {
    ctx_->Remove(watch_id_);
    shutting_down_ = true;
    closeAcceptor();
    for (auto& conn : connections()) conn->Abort();
    if (onOwnThread()) return;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return live_ == 0 && !accepting_; });
  }

  const std::string& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  asio::any_io_executor Executor() const { return pool_->Io().get_executor(); }

  // ConnectionHost.
  const ServeConfig& Config() const override { return cfg_; }
  bool ShuttingDown() const override { return shutting_down_; }
  void ErrorLog(std::string_view line) override { error_log_(line); }
  logging::Logger& Log() override { return *logger_; }

  asio::awaitable<void> Serve(Context& c) override {
    const Middleware* last = &not_found_;
    {
      std::shared_lock lock(routes_mu_);
      if (auto it = routes_.find(c.Method() + " " + c.Path()); it != routes_.end()) last = &it->second;
      c.chain_.clear();
      for (const auto& step : middleware_) c.chain_.push_back(&step);
    }
    c.chain_.push_back(last);
    c.index_ = 0;
    co_await c.Next();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto strand = asio::make_strand(pool_->Io());
      auto [ec, socket] =
          co_await acceptor_->async_accept(asio::any_io_executor(strand), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!acceptor_->is_open() || ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like: said once while it lasts, and a pause rather than a spin.
        if (ec != accept_failure_) {
          accept_failure_ = ec;
          error_log_(fmt::format("http: Accept error: accept tcp {}: {}; retrying in {}ms", addr_, ec.message(),
                                 cfg_.limits.accept_retry.count()));
        }
        co_await SleepFor(cfg_.limits.accept_retry);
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
    accepting_ = false;
    cv_.notify_all();
  }

  void adopt(tcp::socket socket, Strand strand) {
    boost::system::error_code ec;
    if (shutting_down_) {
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
      conns_[id];
    }
    auto handle = StartConnection(*this, std::move(socket), std::move(strand), [this, id] {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(id); it != conns_.end()) {
        if (!it->second.made_room) --held_;
        conns_.erase(it);
      }
      --live_;
      cv_.notify_all();
    });
    {
      std::lock_guard lock(mu_);
      if (auto it = conns_.find(id); it != conns_.end()) it->second.handle = handle;
    }
    // A stop or cancellation that listed the connections before this one was stored has missed it.
    if (ctx_->Raised()) {
      handle->Abort();
    } else if (shutting_down_) {
      handle->CloseIfIdle();
    }
  }

  // On the acceptor's strand: true when a newcomer fits under the connection cap, if need be by
  // closing the connection idle longest.
  bool makeRoom() {
    using TimePoint = ConnectionHandle::TimePoint;
    struct Candidate {
      std::uint64_t id;
      std::shared_ptr<ConnectionHandle> handle;
    };
    // Each failed try saw a request begin on the connection it picked: a new look sees that.
    for (int attempt = 0; attempt < kMakeRoomAttempts; ++attempt) {
      // Handles are released outside the lock: the last one of a connection runs its `gone`, which locks.
      std::vector<Candidate> held;
      {
        std::lock_guard lock(mu_);
        if (held_ < std::max<std::size_t>(cfg_.limits.max_connections, 1)) {
          crowded_ = false;
          return true;
        }
        held.reserve(conns_.size());
        for (auto& [id, entry] : conns_) {
          if (entry.made_room) continue;
          if (auto h = entry.handle.lock()) held.push_back({id, std::move(h)});
        }
      }
      const Candidate* oldest = nullptr;
      TimePoint oldest_since = TimePoint::max();
      for (const auto& c : held) {
        if (auto since = c.handle->IdleSince(); since && *since < oldest_since) {
          oldest = &c;
          oldest_since = *since;
        }
      }
      if (!oldest) return false;
      if (!oldest->handle->CloseIdleSince(oldest_since)) continue;
      {
        std::lock_guard lock(mu_);
        if (auto it = conns_.find(oldest->id); it != conns_.end() && !it->second.made_room) {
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

  std::vector<std::shared_ptr<ConnectionHandle>> connections() {
    std::vector<std::shared_ptr<ConnectionHandle>> out;
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : conns_) {
      if (auto h = entry.handle.lock()) out.push_back(std::move(h));
    }
    return out;
  }

  void closeAcceptor() {
    // Holds the acceptor, not the router: the owner may let go of the router before this runs.
    asio::post(acceptor_strand_, [acceptor = acceptor_] {
      boost::system::error_code ec;
      if (acceptor) acceptor->close(ec);
    });
  }

  // The service's context ended: stop at once, cutting whatever is still served.
  void onCancelled() {
    shutting_down_ = true;
    std::size_t live = 0;
    {
      std::lock_guard lock(mu_);
      live = live_;
      cv_.notify_all();
    }
    if (live > 0) logger_->Error("shutdown http server", {{"err", "context canceled"}});
    closeAcceptor();
    for (auto& conn : connections()) conn->Abort();
  }

  bool onOwnThread() const { return pool_->Io().get_executor().running_in_this_thread(); }

  // Tries to find an idle connection to close for a newcomer before it is refused; more than one
  // fails only when requests begin on each picked connection in the instant between look and close.
  static constexpr int kMakeRoomAttempts = 4;

  struct Entry {
    std::weak_ptr<ConnectionHandle> handle;
    bool made_room = false;  // closed for a newcomer: no longer counted, though not yet gone
  };

  std::shared_ptr<IoPool> pool_;
  SignalPtr ctx_;
  std::shared_ptr<logging::Logger> logger_;
  std::function<void(std::string_view)> error_log_;  // the service's own complaints
  std::shared_ptr<authorities::Authorization> auth_;
  const std::string addr_;
  const std::string path_;
  ServeConfig cfg_;

  std::shared_mutex routes_mu_;
  std::deque<Middleware> middleware_;  // a deque: requests hold pointers to its steps
  std::map<std::string, Middleware, std::less<>> routes_;
  Middleware not_found_;
  ApiDoc doc_;

  Strand acceptor_strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> shutting_down_{false};
  std::uint64_t watch_id_ = 0;
  // On the acceptor's strand: the accept failure being retried, and whether the cap is being met by
  // closing idle connections or by refusing newcomers (each said once while it lasts).
  boost::system::error_code accept_failure_;
  bool crowded_ = false;
  bool refusing_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool accepting_ = false;
  std::uint64_t next_id_ = 1;
  std::size_t live_ = 0;  // connections not yet gone
  std::size_t held_ = 0;  // of those, the ones not closed to make room: what the cap counts
  std::map<std::uint64_t, Entry> conns_;
};

}  // namespace detail

// ---- Server ----

Server::Server(const option::Options& options, std::shared_ptr<logging::Logger> logger, ServerSettings settings)
    : opts_(options),
      logger_(logger ? std::move(logger) : logging::NewConsoleLogger(logging::Level::Info)),
      settings_(settings),
      pool_(std::make_shared<detail::IoPool>(settings.threads, logger_)) {
  auto limit = RaiseOpenFileLimit();
  if (!limit) {
    logger_->Warn("open file limit not raised", {{"err", limit.error()}});
  } else if (limit->after != limit->before) {
    logger_->Info("open file limit raised", {{"from", limit->before}, {"to", limit->after}});
  }
}

Server::~Server() = default;

boost::asio::any_io_executor Server::Executor() const { return pool_->Io().get_executor(); }

Result<std::shared_ptr<Server>> NewServer(const option::Options& options, std::shared_ptr<logging::Logger> logger,
                                          ServerSettings settings) {
  return std::make_shared<Server>(options, std::move(logger), settings);
}

Result<std::shared_ptr<HttpServer>> Server::NewHttpServer(std::shared_ptr<authorities::Authorization> authorization,
                                                          HttpSettings settings) {
  if (!authorization) return Error("authorization can not be nil");
  const auto& path = opts_.Http.Path;
  if (!path.empty() && !path.starts_with('/')) return Error("the http.path must start with a /");
  auto router = std::make_shared<detail::Router>(pool_, ctx_, opts_, logger_, std::move(authorization), settings);
  router->Use(Recovery(logger_->StandardWriter()));
  router->Use(RequestLogMiddleware(logger_));
  if (opts_.Http.Cors) router->Use(Cors(opts_));
  router->RegisterOpenAPI("openapi.json");
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(router)));
}

void Server::HandleSignal(const std::function<void()>& callback) { HandleSignal(callback, MakeShutdownCh()); }

void Server::HandleSignal(const std::function<void()>& callback, const SignalPtr& done) {
  done->Wait();
  if (callback) callback();
  Cancel();
  std::this_thread::sleep_for(settings_.shutdown_grace);
  logger_->Info("server shutting...");
  logger_->Info("server shutdown completed");
  logger_->Cleanup();
}

// ---- HttpServer ----

HttpServer::~HttpServer() { router_->Shutdown(); }

void HttpServer::Delete(std::string_view path, Handler handler) { Handle("DELETE", path, std::move(handler)); }
void HttpServer::Get(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
void HttpServer::Head(std::string_view path, Handler handler) { Handle("HEAD", path, std::move(handler)); }
void HttpServer::Options(std::string_view path, Handler handler) { Handle("OPTIONS", path, std::move(handler)); }
void HttpServer::Post(std::string_view path, Handler handler) { Handle("POST", path, std::move(handler)); }
void HttpServer::Put(std::string_view path, Handler handler) { Handle("PUT", path, std::move(handler)); }
void HttpServer::Patch(std::string_view path, Handler handler) { Handle("PATCH", path, std::move(handler)); }

void HttpServer::Handle(std::string_view method, std::string_view path, Handler handler) {
  router_->Handle(method, path, std::move(handler), false);
}

void HttpServer::Internal(std::string_view method, std::string_view path, Handler handler) {
  router_->Handle(method, path, std::move(handler), true);
}

HttpServer& HttpServer::Use(Middleware step) {
  router_->Use(std::move(step));
  return *this;
}

Error HttpServer::Authorization(Context& c) { return router_->Authorization(c); }

bool HttpServer::Permission(std::string_view permission, const authorities::Authorized* principal) const {
  return router_->Permission(permission, principal);
}

Error HttpServer::Startup() { return router_->Startup(); }
void HttpServer::Stop() { router_->Stop(); }
const std::string& HttpServer::Addr() const { return router_->Addr(); }
std::uint16_t HttpServer::Port() const { return router_->Port(); }
boost::asio::any_io_executor HttpServer::Executor() const { return router_->Executor(); }

}  // namespace pellorand::server
