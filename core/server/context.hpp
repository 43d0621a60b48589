#pragma once
// What a route function receives: the request, the caller's identity, and the reply writers,
// including the standard JSON envelope.
#include <any>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/authorities/authorized.hpp"
#include "core/server/handler.hpp"
#include "core/utils/error.hpp"
#include "core/utils/signal.hpp"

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
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The reply of one request. Every operation may be called from any thread, also while the route
// waits: it is carried out on the connection's strand in the order of each thread's calls, and
// never blocks. Once the request has ended, calls do nothing.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Status and headers are fixed by the first Write or Flush; later changes are ignored.
  virtual void SetStatus(int status) = 0;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Kept until the route returns (sent with Content-Length) unless the reply streams; after a
  // Flush every write goes out at once as one chunk.
  virtual void Write(std::string_view bytes) = 0;
  // Sends the head with chunked framing and whatever is kept. False when the reply is closed.
  virtual bool Flush() = 0;
  // False once the request has ended or the caller is gone.
  virtual bool CanFlush() const = 0;

  // As seen on the connection's strand (the route's own view).
  virtual int Status() const = 0;
  // True once the head is fixed: something was written or flushed.
  virtual bool Written() const = 0;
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

// The standard JSON reply envelope.
struct Response {
  std::int64_t Code = 0;
  std::string Message;
  boost::json::value Content;                    // null when absent
  std::optional<boost::json::value> Pagination;  // left out when absent
  std::string TraceID;                           // left out when empty
  std::int64_t Timestamp = 0;                    // Unix seconds
  std::string Sign;                              // left out when empty
};

// {"code","message","content","pagination"?,"trace_id"?,"timestamp","sign"?} in that order.
boost::json::value ToJson(const Response& r);

// Records that know their own rules implement `Error Validate() const`; this is the hook that
// binding runs after decoding (a record without one passes).
template <typename T>
Error ValidateStruct(const T& value) {
  if constexpr (requires {
                  { value.Validate() } -> std::convertible_to<Error>;
                }) {
    return value.Validate();
  } else {
    return {};
  }
}

namespace detail {
class Router;
}

// Belongs to one request and to the coroutine serving it (on the connection's strand); only the
// ReplyWriter from Responder() may be handed to other threads. Passed where a cancellation
// signal is expected, a Context never reports cancellation: the caller's disconnection is a
// separate signal, Disconnected().
class Context {
 public:
  Context(Request request, std::shared_ptr<ReplyWriter> reply, boost::asio::any_io_executor executor,
          SignalPtr disconnected);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Set by the server's authorization check; absent until then.
  std::optional<authorities::Authorized> Authorized;
  // The caller's address: X-Forwarded-For, else X-Real-IP, else the peer's "ip:port".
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
  std::string DefaultQuery(std::string_view key, std::string_view fallback) const;
  // The caller's IP without port: the first X-Forwarded-For entry when every entry is an IP
  // address, else X-Real-IP by the same rule, else the peer's IP (every peer counts as a proxy).
  std::string ClientIP() const;

  // The connection's strand, for timers and waits of the route.
  boost::asio::any_io_executor Executor() const { return executor_; }
  // Raised when the caller goes away (or the connection is cut).
  SignalPtr Disconnected() const { return disconnected_; }
  // The reply writer, for writes from other threads; it outlives the request safely.
  std::shared_ptr<ReplyWriter> Responder() const { return reply_; }

  // Shortcuts to the reply writer.
  void SetStatus(int status) { reply_->SetStatus(status); }
  void SetHeader(std::string_view name, std::string_view value) { reply_->SetHeader(name, value); }
  void Write(std::string_view bytes) { reply_->Write(bytes); }
  bool Flush() { return reply_->Flush(); }
  bool CanFlush() const { return reply_->CanFlush(); }
  int Status() const { return reply_->Status(); }
  bool Written() const { return reply_->Written(); }

  // Chain control.
  boost::asio::awaitable<void> Next();
  void Abort();
  void AbortWithStatus(int status);
  bool IsAborted() const;

  // Values kept for the rest of the chain.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  // Failures recorded on the request (a writer's encoding failure, for one).
  void AddError(Error err) { errors_.push_back(std::move(err)); }
  const std::vector<Error>& Errors() const { return errors_; }

  // Query "page", default 1; "size", default 20. A value that is no decimal integer gives the default.
  std::int64_t PageNumber() const;
  std::int64_t PageSize() const;

  // The body's first JSON value ("EOF" for an empty body; what follows the value is not read).
  Error ShouldBindJSON(boost::json::value& out) const;
  // Decodes the body with `decode(value, out)`, then runs the record's Validate() hook.
  template <typename T, typename Decode>
  Error ShouldBindJSON(T& out, Decode&& decode) const {
    boost::json::value v;
    if (auto err = ShouldBindJSON(v)) return err;
    if (auto err = decode(v, out)) return err;
    return ValidateStruct(out);
  }

  // The envelope writers: each aborts the rest of the chain and writes compact JSON (HTML
  // characters escaped, no line feed) with status 200 and "application/json; charset=utf-8".
  void WriteFail(std::int64_t code, std::string_view message);
  void WriteResponse(Response response);
  // The data without an envelope; the code is not used as the HTTP status (always 200).
  void Write(int code, const boost::json::value& data);
  void WriteData(const boost::json::value& data);
  void WriteDataWithPagination(const boost::json::value& data, const boost::json::value& pagination);

 private:
  friend class detail::Router;
  void writeJSON(const boost::json::value& body);

  std::string method_;
  std::string target_;
  std::string path_;
  std::string query_;
  int version_ = 11;
  std::string body_;
  std::string remote_endpoint_;
  std::shared_ptr<ReplyWriter> reply_;
  boost::asio::any_io_executor executor_;
  SignalPtr disconnected_;

  std::vector<const Middleware*> chain_;
  std::size_t index_ = 0;
  std::map<std::string, std::any, std::less<>> values_;
  std::vector<Error> errors_;
};

}  // namespace pellorand::server
