#pragma once
// What a route function receives: the request and the reply.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/server/handler.hpp"

namespace pellorand::server {

// The usual spelling of a header name: "x-client-id" becomes "X-Client-Id".
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in arrival order; names match without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value);
  // Replaces every field of the name with one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of the name; empty when there is none.
  std::string_view Get(std::string_view name) const;
  // The first value of the name; nullptr when there is none.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  void Reserve(std::size_t n) { fields_.reserve(n); }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The reply of one request. Used on the connection's strand only, by the route's own coroutine.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Status and headers are fixed by the first Write or Flush; later changes are ignored.
  virtual void SetStatus(int status) = 0;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Kept until the route returns (sent with Content-Length) unless the reply streams; after a
  // Flush every write goes out at once as one chunk.
  virtual void Write(std::string_view bytes) = 0;
  // Sends the head with chunked framing and whatever is kept.
  virtual void Flush() = 0;
  virtual int Status() const = 0;
  // True once the head is fixed: something was written or flushed.
  virtual bool Written() const = 0;
  // Bytes of the reply sent and not yet taken by the caller.
  virtual std::size_t Unsent() const = 0;
  // Waits until at most `kept` bytes of the reply wait for the caller to read them; false when the
  // caller is gone or the route's waits are cancelled. A writer that produces faster than its caller
  // reads so holds only that much.
  virtual boost::asio::awaitable<bool> Drained(std::size_t kept) = 0;
  // Ends the reply (sending a whole one now, with its length) and waits until the caller has taken
  // all of it; false when the connection was cut first (Context::Cancelled says why). What a route
  // reports of its answer is true only after this.
  virtual boost::asio::awaitable<bool> Delivered() = 0;
};

// The request as the connection read it.
struct Request {
  std::string Method;
  std::string Target;  // path and query as sent
  int Version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers Header;
  std::string Body;
  std::string RemoteEndpoint;  // "ip:port" of the peer
};

// Why a request's waits were cancelled (Context::CancelledBy), and what each is called.
enum class Cancel {
  none,
  client_gone,
  server_cancel,
  caller_too_slow,  // the caller took nothing of its reply for too long, and the connection was cut
};
inline constexpr std::string_view kClientGone = "client disconnected";
inline constexpr std::string_view kServerCancel = "server cancel";
inline constexpr std::string_view kCallerTooSlow = "caller too slow: the answer was not read in time";
// The text of a reason; empty for none.
std::string_view Text(Cancel why);

namespace detail {
class Routes;
class Session;
}  // namespace detail

// Belongs to one request and to the coroutine serving it, on the connection's strand.
class Context {
 public:
  Context(Request request, ReplyWriter& reply, boost::asio::any_io_executor executor);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The caller's address as the log shows it: X-Forwarded-For, else X-Real-IP, else the peer's
  // "ip:port". Any caller can write those headers: decisions take PeerAddress.
  std::string RemoteAddr;
  // The "X-Client-ID" header (empty when missing).
  std::string ClientID;
  // The request's headers.
  Headers Header;

  const std::string& Method() const { return method_; }
  // The URL path, percent-decoded.
  const std::string& Path() const { return path_; }
  const std::string& Target() const { return target_; }
  int Version() const { return version_; }
  const std::string& Body() const { return body_; }
  std::string_view GetHeader(std::string_view name) const { return Header.Get(name); }
  // The first value of a query parameter ("+" and %XX decoded); nullopt when absent.
  std::optional<std::string> Query(std::string_view key) const;
  // The caller's IP without port: the first X-Forwarded-For entry when every entry is an IP
  // address, else X-Real-IP by the same rule, else the peer's IP (every peer counts as a proxy).
  std::string ClientIP() const;
  // The socket's own peer, "ip:port": who the caller is, whatever its headers say.
  const std::string& PeerAddress() const { return remote_endpoint_; }

  // The connection's strand, for timers and waits of the route.
  const boost::asio::any_io_executor& Executor() const { return executor_; }
  // Why the route's waits were cancelled; Cancel::none while they were not.
  Cancel CancelledBy() const { return cancelled_; }
  // The same as its text: kClientGone, kServerCancel or kCallerTooSlow; empty while none.
  std::string_view Cancelled() const { return Text(cancelled_); }

  ReplyWriter& Reply() { return reply_; }
  void SetStatus(int status) { reply_.SetStatus(status); }
  void SetHeader(std::string_view name, std::string_view value) { reply_.SetHeader(name, value); }
  void Write(std::string_view bytes) { reply_.Write(bytes); }
  void Flush() { reply_.Flush(); }
  int Status() const { return reply_.Status(); }
  bool Written() const { return reply_.Written(); }

  // Chain control.
  boost::asio::awaitable<void> Next();
  void Abort();
  void AbortWithStatus(int status);
  bool IsAborted() const;

 private:
  friend class detail::Routes;
  friend class detail::Session;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  int version_ = 11;
  std::string body_;
  std::string remote_endpoint_;
  ReplyWriter& reply_;
  boost::asio::any_io_executor executor_;
  Cancel cancelled_ = Cancel::none;

  const std::vector<Middleware>* chain_ = nullptr;
  const Middleware* route_ = nullptr;
  std::size_t index_ = 0;
};

}  // namespace pellorand::server
