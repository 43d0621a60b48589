#pragma once
// Internal to core/server: the pieces shared by the router, the reply state and the connection.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>

#include "core/server/context.hpp"
#include "core/server/server.hpp"

namespace pellorand::server::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The io_context of the service and the threads that run it.
class IoPool {
 public:
  // A handler that throws is a fault: logged at error, and the thread runs on.
  IoPool(std::size_t threads, std::shared_ptr<logging::Logger> logger);
  ~IoPool();  // stops the io_context and joins its threads
  boost::asio::io_context& Io() { return io_; }

 private:
  std::shared_ptr<logging::Logger> logger_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Splits a request target into its percent-decoded path and its raw query. False for a target
// that is neither a path (origin form), "*", nor an absolute URL, or whose path does not decode.
bool ParseTarget(std::string_view target, std::string& path, std::string& query);

// "Not Found" for 404; "status code N" for codes without a text.
std::string StatusText(int status);

// An HTTP date for the "Date" header.
std::string HttpDate(std::chrono::system_clock::time_point t);

// Where a reply's bytes go: the connection's outbound queue. Used on the connection's strand only.
class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual void Send(std::string bytes) = 0;
  // The caller is gone or the connection was cut: sends are dropped.
  virtual bool Broken() const = 0;
  // The server is stopping: the connection closes after this reply.
  virtual bool Closing() const = 0;
};

struct ReplyShape {
  int version = 11;        // of the request
  bool keep_alive = true;  // what the request asked for
  bool head_only = false;  // a HEAD request: no body bytes
};

class ReplyState;

std::shared_ptr<ReplyState> NewReplyState(Strand strand, std::weak_ptr<Outbound> out, ReplyShape shape,
                                          SignalPtr disconnected);
std::shared_ptr<ReplyWriter> AsWriter(const std::shared_ptr<ReplyState>& state);
// On the connection's strand, once the route chain has returned and the writes queued before have
// run: sends what is left (the whole reply, or the end of the chunked stream) and closes the
// writer. True when the connection may serve another request.
bool FinishReply(ReplyState& state);

// What a connection needs to know.
struct ServeConfig {
  // Zero means no limit.
  std::chrono::steady_clock::duration read_timeout{};
  std::chrono::steady_clock::duration write_timeout{};
  std::chrono::steady_clock::duration idle_timeout{};
  HttpSettings limits;
};

// The server as its connections see it.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ServeConfig& Config() const = 0;
  // Runs the middleware chain and the route for one request.
  virtual boost::asio::awaitable<void> Serve(Context& c) = 0;
  virtual bool ShuttingDown() const = 0;
  // The service's own complaints (a refused request, say): each line one info entry.
  virtual void ErrorLog(std::string_view line) = 0;
  virtual logging::Logger& Log() = 0;
};

class ConnectionHandle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ConnectionHandle() = default;
  // Closes the connection when it is waiting for its next request (graceful stop).
  virtual void CloseIfIdle() = 0;
  // Cuts the connection whatever it is doing.
  virtual void Abort() = 0;
  // From any thread: since when the connection has waited for a request (its next one, or the rest
  // of a head that has not arrived whole); nullopt while a request is in flight.
  virtual std::optional<TimePoint> IdleSince() const = 0;
  // From any thread: closes the connection if it is still idle since `since`; false when a request
  // began meanwhile, which then goes on undisturbed.
  virtual bool CloseIdleSince(TimePoint since) = 0;
};

// The peer's address as "ip:port" ("[ip]:port" for IPv6); empty when the socket has none.
std::string RemoteText(const boost::asio::ip::tcp::socket& socket);

// Serves an accepted socket (whose executor is `strand`) until the connection ends; `gone` runs
// when the connection's last state is released. The host must outlive the connection.
std::shared_ptr<ConnectionHandle> StartConnection(ConnectionHost& host, boost::asio::ip::tcp::socket socket,
                                                  Strand strand, std::function<void()> gone);

// The OpenAPI document, grown as routes are registered and read by every request for it.
class ApiDoc {
 public:
  explicit ApiDoc(std::string title);
  // Records the route's operation (summary, tags, request and reply schemas) under path and method.
  void Add(std::string_view method, std::string_view path, const Handler& handler);
  Result<std::string> Encode() const;

 private:
  mutable std::shared_mutex mu_;
  boost::json::object doc_;
};

// The schema of a sample value.
boost::json::value SchemaOf(const boost::json::value& sample);

// Joins URL paths: one "/" between segments, "." and ".." resolved, the trailing "/" of the last
// part kept, anchored at "/".
std::string JoinPaths(std::string_view base, std::string_view rel);

}  // namespace pellorand::server::detail
