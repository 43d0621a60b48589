// The service's threads, and the HTTP server as its owners see it: a route table and a listener.
#include <algorithm>

#include "core/server/internal.hpp"

namespace pellorand::server {

namespace detail {

IoPool::IoPool(std::size_t threads, std::shared_ptr<logging::Logger> logger) : logger_(std::move(logger)) {
  threads = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < threads; ++i) {
    // One thread runs each: the hint lets Asio leave out the wake-ups it would otherwise do for
    // other threads of the same io_context.
    ios_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(*ios_.back()));
    // An io_context opens its descriptors (poller, wake-up, timers) when a socket first needs them.
    // Opened now, they cannot be missing when a connection is handed to its thread while the
    // process is out of descriptors, which would end the accepting with an exception.
    boost::asio::ip::tcp::socket opens_descriptors(*ios_.back());
  }
  for (auto& context : ios_) {
    threads_.emplace_back([this, &io = *context] {
      // A handler that throws must not take a service thread with it: the io_context goes on
      // with the next handler once run() is called again.
      for (;;) {
        try {
          io.run();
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
  work_.clear();
  for (auto& io : ios_) io->stop();
  for (auto& t : threads_) t.join();
}

boost::asio::io_context& IoPool::Next() { return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()]; }

bool IoPool::RunningHere() const {
  return std::any_of(ios_.begin(), ios_.end(), [](const auto& io) { return io->get_executor().running_in_this_thread(); });
}

}  // namespace detail

// ---- Server ----

std::size_t DefaultServiceThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxServiceThreads);
}

Server::Server(const option::Options& options, std::shared_ptr<logging::Logger> logger, ServerSettings settings)
    : opts_(options),
      logger_(logger ? std::move(logger) : logging::NewConsoleLogger(logging::Level::Info)),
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

Result<std::shared_ptr<HttpServer>> Server::NewHttpServer(HttpSettings settings) {
  const auto& path = opts_.Http.Path;
  if (!path.empty() && !path.starts_with('/')) return Error("the http.path must start with a /");
  auto routes = std::make_shared<detail::Routes>(opts_);
  routes->Use(Recovery(logger_->StandardWriter()));
  routes->Use(RequestLogMiddleware(logger_));
  if (opts_.Http.Cors) routes->Use(Cors());
  if (settings.describe) routes->RegisterOpenAPI("openapi.json");
  auto listener = std::make_shared<detail::Listener>(pool_, opts_, logger_, routes, std::move(settings));
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(routes), std::move(listener)));
}

// ---- HttpServer ----

HttpServer::HttpServer(std::shared_ptr<detail::Routes> routes, std::shared_ptr<detail::Listener> listener)
    : routes_(std::move(routes)), listener_(std::move(listener)) {}

HttpServer::~HttpServer() { listener_->Shutdown(); }

void HttpServer::Delete(std::string_view path, Handler handler) { Handle("DELETE", path, std::move(handler)); }
void HttpServer::Get(std::string_view path, Handler handler) { Handle("GET", path, std::move(handler)); }
void HttpServer::Head(std::string_view path, Handler handler) { Handle("HEAD", path, std::move(handler)); }
void HttpServer::Options(std::string_view path, Handler handler) { Handle("OPTIONS", path, std::move(handler)); }
void HttpServer::Post(std::string_view path, Handler handler) { Handle("POST", path, std::move(handler)); }
void HttpServer::Put(std::string_view path, Handler handler) { Handle("PUT", path, std::move(handler)); }
void HttpServer::Patch(std::string_view path, Handler handler) { Handle("PATCH", path, std::move(handler)); }

void HttpServer::Handle(std::string_view method, std::string_view path, Handler handler) {
  routes_->Handle(method, path, std::move(handler));
}

HttpServer& HttpServer::Use(Middleware step) {
  routes_->Use(std::move(step));
  return *this;
}

Error HttpServer::Startup() { return listener_->Startup(); }
Error HttpServer::Pause() { return listener_->Pause(); }
Error HttpServer::Status() const { return listener_->Status(); }
void HttpServer::Stop() { listener_->Stop(); }
void HttpServer::Cancel() { listener_->Cancel(); }
std::size_t HttpServer::InFlight() const { return listener_->InFlight(); }
const std::string& HttpServer::Addr() const { return listener_->Addr(); }
std::uint16_t HttpServer::Port() const { return listener_->Port(); }
boost::asio::any_io_executor HttpServer::Executor() const { return listener_->Executor(); }

}  // namespace pellorand::server
