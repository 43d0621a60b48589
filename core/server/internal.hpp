#pragma once
// Internal to core/server: the pieces shared by the listener, the sessions, the route table and the
// reply writer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// The service's threads, each running an io_context of its own: a connection lives on one of them
// from its acceptance to its end, so that its own work never crosses threads; what all connections
// share (a gateway's client) lives on the first, and a request crosses to it once each way.
class IoPool {
 public:
  // A handler that throws is a fault: logged at error, and the thread runs on.
  IoPool(std::size_t threads, std::shared_ptr<logging::Logger> logger);
  ~IoPool();  // stops the io_contexts and joins their threads
  // The first thread's: the acceptor's, and that of owners of one thing for the whole service.
  boost::asio::io_context& Io() { return *ios_.front(); }
  // The io_context of the next connection: the threads take turns.
  boost::asio::io_context& Next();
  // Whether the caller runs on one of the service's threads.
  bool RunningHere() const;

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

// Splits a request target into its percent-decoded path and its raw query. False for a target
// that is neither a path (origin form), "*", nor an absolute URL, or whose path does not decode.
bool ParseTarget(std::string_view target, std::string& path, std::string& query);

// "Not Found" for 404; "status code N" for codes without a text.
std::string StatusText(int status);

// An HTTP date for the "Date" header.
std::string HttpDate(std::chrono::system_clock::time_point t);

// Joins URL paths: one "/" between segments, "." and ".." resolved, the trailing "/" of the last
// part kept, anchored at "/".
std::string JoinPaths(std::string_view base, std::string_view rel);

// The peer's address as "ip:port" ("[ip]:port" for IPv6); empty when the socket has none.
std::string RemoteText(const boost::asio::ip::tcp::socket& socket);

// Where a reply's bytes go: the session's outbound queue, on its strand.
class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual void Send(std::string bytes) = 0;
  // The caller is gone or the connection was cut: sends are dropped.
  virtual bool Broken() const = 0;
  // The server is stopping: the connection closes after this reply.
  virtual bool Closing() const = 0;
  virtual std::size_t Unsent() const = 0;
  virtual boost::asio::awaitable<bool> Drained(std::size_t kept) = 0;
};

struct ReplyShape {
  int version = 11;        // of the request
  bool keep_alive = true;  // what the request asked for
  bool head_only = false;  // a HEAD request: no body bytes
};

// The reply writer of one request: builds the head, frames the body, and hands bytes to the
// session's outbound queue.
class HttpReply final : public ReplyWriter {
 public:
  HttpReply(Outbound& out, ReplyShape shape) : out_(out), shape_(shape) {}

  void SetStatus(int status) override;
  void SetHeader(std::string_view name, std::string_view value) override;
  void Write(std::string_view bytes) override;
  void Flush() override;
  int Status() const override { return status_; }
  bool Written() const override { return committed_; }
  std::size_t Unsent() const override { return out_.Unsent(); }
  boost::asio::awaitable<bool> Drained(std::size_t kept) override;
  boost::asio::awaitable<bool> Delivered() override;

  // Once the route has returned: sends what is left (the whole reply, or the end of the chunked
  // stream) unless Delivered did. True when the connection may serve another request.
  bool Finish();

 private:
  // Sends what is left, once.
  void end();
  void sendPiece(std::string_view bytes);
  bool keepAlive() const;
  std::string head(std::optional<std::size_t> content_length, bool chunked) const;

  Outbound& out_;
  const ReplyShape shape_;
  int status_ = 200;
  bool committed_ = false;
  bool finished_ = false;
  Headers headers_;
  std::string body_;
  bool streaming_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
};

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

// The route table and the middleware chain: fixed before the server starts, read-only after.
class Routes {
 public:
  explicit Routes(const option::Options& opts);

  void Use(Middleware step) { middleware_.push_back(std::move(step)); }
  void Handle(std::string_view method, std::string_view path, Handler handler);
  // The API description at the prefix joined with `name`.
  void RegisterOpenAPI(std::string_view name);

  // The route's refusal of a request before its body is read, if it has one.
  std::optional<Refusal> Admit(std::string_view method, std::string_view target, const Headers& header,
                               std::size_t body_bytes) const;
  // Runs the middleware chain and the route for one request.
  boost::asio::awaitable<void> Serve(Context& c) const;

  const std::string& Prefix() const { return path_; }

 private:
  struct Entry {
    Middleware step;
    AdmitFunc admit;
  };
  const Entry* find(std::string_view method, std::string_view path) const;

  const std::string path_;
  std::vector<Middleware> middleware_;
  // By method and path, looked up without copying either.
  struct KeyLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      const std::string_view am = a.first, bm = b.first;
      return am < bm || (am == bm && std::string_view(a.second) < std::string_view(b.second));
    }
  };
  std::map<std::pair<std::string, std::string>, Entry, KeyLess> routes_;
  Middleware not_found_;
  ApiDoc doc_;
};

// What a session needs to know of its server.
struct ServeConfig {
  // Zero means no limit.
  std::chrono::steady_clock::duration read_timeout{};
  std::chrono::steady_clock::duration write_timeout{};
  std::chrono::steady_clock::duration idle_timeout{};
  HttpSettings limits;
};

// The server as its sessions see it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual const ServeConfig& Config() const = 0;
  virtual const Routes& Table() const = 0;
  virtual bool ShuttingDown() const = 0;
  // The service's own complaints (a refused request, say): each line one info entry.
  virtual void ErrorLog(std::string_view line) = 0;
  virtual logging::Logger& Log() = 0;
  // Reserves body bytes against the server-wide bound; false when they do not fit.
  virtual bool ReserveBody(std::size_t bytes) = 0;
  virtual void ReleaseBody(std::size_t bytes) = 0;
};

// What a connection is doing, as the listener sees it when it must make room.
enum class Phase {
  Waiting,    // for a request: its next one, or the first byte of it
  Head,       // a request head is arriving: no key seen yet
  Body,       // a body is arriving
  Serving,    // a request is in flight: never closed to make room
  Lingering,  // refused: the caller's input is drained before the close
  Closed,     // closed, or closing
};

struct SessionState {
  Phase phase = Phase::Waiting;
  std::chrono::steady_clock::time_point since;  // when it entered the phase
};

class SessionHandle {
 public:
  virtual ~SessionHandle() = default;
  // Closes the connection unless it is serving a request (graceful stop).
  virtual void CloseIfNotServing() = 0;
  // Cancels the request in flight with `reason` and closes the connection once it has ended;
  // closes an idle connection at once.
  virtual void Cancel(server::Cancel reason) = 0;
  // From any thread.
  virtual SessionState State() const = 0;
  // From any thread: closes the connection if it is still as `seen` showed it (and not serving);
  // false when it has moved on meanwhile, and then goes on undisturbed.
  virtual bool CloseIfStill(const SessionState& seen) = 0;
};

// Serves an accepted socket (whose executor is `strand`) until the connection ends; `gone` runs
// when the session's last state is released. The host must outlive the session.
std::shared_ptr<SessionHandle> StartSession(SessionHost& host, boost::asio::ip::tcp::socket socket, Strand strand,
                                            std::function<void()> gone);

// Accepts connections, keeps them under the cap, and stops them.
class Listener final : public SessionHost, public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::shared_ptr<IoPool> pool, const option::Options& opts, std::shared_ptr<logging::Logger> logger,
           std::shared_ptr<const Routes> routes, HttpSettings settings);

  Error Startup();
  Error Pause();
  Error Status() const;
  void Stop();
  void Cancel();
  // Everything ends now; waits (off the service's threads) until no session refers to us.
  void Shutdown();
  std::size_t InFlight() const;

  const std::string& Addr() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  boost::asio::any_io_executor Executor() const;

  // SessionHost.
  const ServeConfig& Config() const override { return cfg_; }
  const Routes& Table() const override { return *routes_; }
  // A paused listener's connections end after the request they serve, like a stopping one's.
  bool ShuttingDown() const override { return shutting_down_ || paused_; }
  void ErrorLog(std::string_view line) override { error_log_(line); }
  logging::Logger& Log() override { return *logger_; }
  bool ReserveBody(std::size_t bytes) override;
  void ReleaseBody(std::size_t bytes) override;

 private:
  boost::asio::awaitable<void> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor);
  void adopt(boost::asio::ip::tcp::socket socket, Strand strand);
  bool makeRoom();
  // On the acceptor's strand: false when the peer's address holds its share already.
  bool withinShare(const std::string& address);
  std::vector<std::shared_ptr<SessionHandle>> sessions() const;
  // For good: Stop, Cancel and Shutdown.
  void endListening();
  // Closes the acceptor on its strand; waits for that off the service's threads, so that the port
  // is free once it returns.
  void closeAcceptor();
  bool onOwnThread() const;

  struct Entry {
    std::weak_ptr<SessionHandle> handle;
    std::string address;     // the peer's IP; empty for this computer's own (loopback)
    bool made_room = false;  // closed for a newcomer: no longer counted, though not yet gone
  };

  std::shared_ptr<IoPool> pool_;
  std::shared_ptr<logging::Logger> logger_;
  std::function<void(std::string_view)> error_log_;
  std::shared_ptr<const Routes> routes_;
  const std::string addr_;
  ServeConfig cfg_;

  Strand acceptor_strand_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // under mu_; the one listening, if any
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> shutting_down_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::size_t> body_bytes_{0};
  // On the acceptor's strand: the accept failure being retried, and whether the cap is being met by
  // closing idle connections or by refusing newcomers (each said once while it lasts).
  boost::system::error_code accept_failure_;
  bool crowded_ = false;
  bool refusing_ = false;
  bool over_share_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // it has listened at some time
  bool listening_ = false;
  Error failure_;          // why the last Startup failed
  std::size_t accepting_ = 0;  // accept loops not yet ended (one, and the last one's while it ends)
  std::uint64_t next_id_ = 1;
  std::size_t live_ = 0;  // sessions not yet gone
  std::size_t held_ = 0;  // of those, the ones not closed to make room: what the cap counts
  std::map<std::uint64_t, Entry> sessions_;
  std::map<std::string, std::size_t, std::less<>> per_address_;  // held connections of each other address
};

}  // namespace pellorand::server::detail
