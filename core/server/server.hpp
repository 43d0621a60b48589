#pragma once
// The HTTP service frame: the service (its threads) and the HTTP server with routing, middleware
// and its OpenAPI description.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/logging/logger.hpp"
#include "core/option/options.hpp"
#include "core/server/context.hpp"
#include "core/server/handler.hpp"
#include "core/utils/error.hpp"

namespace pellorand::server {

// The process's soft limit on open descriptors before and after RaiseOpenFileLimit; both 0 where
// the system has no such limit (Windows).
struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};

// Raises the soft open-file limit to the hard one. A desktop session starts programs with a soft
// limit of 1024 (kept low for old select() users) under a far higher hard one; a server holds a
// descriptor per caller and lifts its own, as many server runtimes do.
Result<OpenFileLimit> RaiseOpenFileLimit();

// Why a listener does not take callers (HttpServer::Status).
enum class Errc {
  paused = 1,     // Pause was asked for; Startup listens again
  not_listening,  // it has not listened yet
  stopped,        // Stop or Cancel: it will not listen again
};
std::error_code make_error_code(Errc e) noexcept;

// The most service threads a server starts, however many cores there are: a desktop program that
// relays for the person's own tools has no use for more, and each one costs its wake-ups.
inline constexpr std::size_t kMaxServiceThreads = 4;

// One service thread per core, at most kMaxServiceThreads.
std::size_t DefaultServiceThreads();

struct ServerSettings {
  // Threads running all I/O and route coroutines, each with connections of its own; routes never
  // hold a thread while they wait.
  std::size_t threads = DefaultServiceThreads();
};

struct HttpSettings {
  // "host:port" to listen on instead of the options' http address and port: a second server of the
  // program (the page's own listener in a browser) binds elsewhere than the local API.
  std::string listen;
  // Larger bodies are refused with 413 before they are read: a completion request is far smaller,
  // and reading one whole would let any caller exhaust memory.
  std::size_t max_body_bytes = 32u << 20;
  // Request heads and bodies held in memory at once, all connections together (a head arriving
  // counts as max_header_bytes, a body as what its head announces): beyond it a request is refused
  // with 503 before its body is read, so that many large or unfinished senders cannot exhaust memory.
  std::size_t max_body_bytes_in_flight = 256u << 20;
  // A body must arrive within this plus a second for every `body_min_rate` bytes it announces; a
  // caller that sends slower (or stops) is cut, so that it cannot hold its connection for ever.
  std::chrono::milliseconds body_grace{30'000};
  std::size_t body_min_rate = 16u << 10;
  // Request line plus headers; larger heads are refused with 431. Callers send a few hundred bytes;
  // browsers and proxies refuse heads beyond 8 to 64 KiB.
  std::size_t max_header_bytes = 32u << 10;
  // Once its first byte came, a head must be whole within this (or the read timeout, when shorter),
  // even when the options set no timeout: a head that never ends would hold its memory for ever.
  std::chrono::milliseconds head_timeout{30'000};
  // Read ahead while a route runs, to notice a caller that leaves; pipelined input beyond it waits.
  std::size_t read_ahead_bytes = 64u << 10;
  // After a refusal the peer's unread input is drained this long, so the refusal is not lost to a reset.
  std::chrono::milliseconds linger{500};
  // Reply bytes waiting for a caller, beyond the piece being written: a writer that queues more
  // while this much waits has its connection cut rather than hold unbounded memory. One piece (a
  // whole answer of any size) is written as the caller reads it.
  std::size_t max_pending_write_bytes = 16u << 20;
  // A caller that takes nothing of its waiting reply for this long is cut: a reader that stopped
  // would otherwise hold its connection and its answer for ever. A slow reader takes something.
  std::chrono::milliseconds write_stall{60'000};
  // Pause after a failed accept (out of descriptors, say) before trying again, instead of spinning.
  std::chrono::milliseconds accept_retry{100};
  // Connections held open at once. A caller arriving beyond it makes room: a connection that
  // lingers after a refusal, else the one whose head or body has been arriving longest (its key is
  // unchecked, or its body not yet read), else the one idle longest is closed; one whose request is
  // in flight never is, and when every connection is busy the newcomer is refused.
  // Half the usual soft open-file limit of 1024, so that idle connections anyone on the network can
  // open never take the descriptors the gateways, the log files and the window need, even where
  // that limit cannot be raised; still ten times the completions the relay admits at once.
  std::size_t max_connections = 512;
  // Connections one address other than this computer's own may hold at once: a stranger on the
  // network never takes more than this share of the places. Newcomers beyond it are refused.
  std::size_t max_connections_per_address = 64;
  // Serve the API description at openapi.json under the prefix; listeners that are not the local
  // API (the page's own, the one a second start asks) have no API to describe.
  bool describe = true;
  // The longest a graceful Stop waits for requests in flight before it cancels them: a relayed
  // request ends by itself within its 300 s deadline, with room to write its end.
  std::chrono::milliseconds stop_wait{330'000};
};

class HttpServer;

namespace detail {
class IoPool;
class Listener;
class Routes;
}  // namespace detail

class Server {
 public:
  // Starts the service's threads and raises the process's open-file limit (RaiseOpenFileLimit).
  Server(const option::Options& options, std::shared_ptr<logging::Logger> logger, ServerSettings settings = {});
  ~Server();  // stops the service's threads (after every HttpServer made here is gone)
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The first service thread's executor, for what the whole service shares (the gateway clients,
  // one per address whichever thread serves the caller).
  boost::asio::any_io_executor Executor() const;
  const option::Options& Opts() const { return opts_; }
  const std::shared_ptr<logging::Logger>& Log() const { return logger_; }

  // Fails with "the http.path must start with a /".
  Result<std::shared_ptr<HttpServer>> NewHttpServer(HttpSettings settings = {});

 private:
  option::Options opts_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<detail::IoPool> pool_;
};

// Never fails.
Result<std::shared_ptr<Server>> NewServer(const option::Options& options, std::shared_ptr<logging::Logger> logger,
                                          ServerSettings settings = {});

// Logs each request at info ("request": path, method, status, latency, client_ip, user_agent),
// except those whose path ends in "json".
Middleware RequestLogMiddleware(std::shared_ptr<logging::Logger> logger);
// Answers cross-origin requests for any origin; preflights end here with 204.
Middleware Cors();
// An exception from the rest of the chain is reported through `report` and answered with 500
// (no status when the caller is already gone); the server serves on.
Middleware Recovery(std::function<void(std::string_view)> report);

class HttpServer : public APIHandler {
 public:
  ~HttpServer() override;  // cuts every connection and waits until they are gone

  void Delete(std::string_view path, Handler handler) override;
  void Get(std::string_view path, Handler handler) override;
  // Registers before Startup; the route answers at the path prefix joined with path.
  void Handle(std::string_view method, std::string_view path, Handler handler) override;
  void Head(std::string_view path, Handler handler) override;
  void Options(std::string_view path, Handler handler) override;
  void Post(std::string_view path, Handler handler) override;
  void Put(std::string_view path, Handler handler) override;
  void Patch(std::string_view path, Handler handler);
  // Appends steps to the middleware chain (before Startup).
  HttpServer& Use(Middleware step);

  // Binds the listen address and returns at once; requests are served by the service's threads.
  // A failure is logged ("failed to listen on address") and returned. After a Pause, or after a
  // failure, it tries again.
  Error Startup();
  // Stops taking callers and lets go of the port (free for others when this returns); requests in
  // flight are answered, and every connection closes once it serves none. Fails with
  // Errc::not_listening when it does not listen, Errc::stopped after a stop.
  Error Pause();
  // Why it does not take callers now: Errc::paused, Errc::stopped, the last Startup's failure or
  // Errc::not_listening; no failure while it listens.
  Error Status() const;
  // The graceful stop: stops accepting, closes every connection that is not serving a request
  // (idle, or with a request only partly sent), and waits until the requests in flight are
  // answered, at most HttpSettings::stop_wait; those left then are cancelled as by Cancel. Safe to
  // call more than once and from several threads; on one of the service's own threads it does not
  // wait.
  void Stop();
  // Ends every request in flight at once (its waits are cancelled with kServerCancel, so that each
  // caller gets its error end) and closes every connection. From any thread.
  void Cancel();
  // Requests being served at this moment.
  std::size_t InFlight() const;

  // "host:port" as configured.
  const std::string& Addr() const;
  // The port bound by Startup (the one the system chose for port 0); 0 before.
  std::uint16_t Port() const;
  boost::asio::any_io_executor Executor() const;

 private:
  friend class Server;
  HttpServer(std::shared_ptr<detail::Routes> routes, std::shared_ptr<detail::Listener> listener);
  std::shared_ptr<detail::Routes> routes_;
  std::shared_ptr<detail::Listener> listener_;
};

}  // namespace pellorand::server

template <>
struct std::is_error_code_enum<pellorand::server::Errc> : std::true_type {};
