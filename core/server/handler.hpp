#pragma once
// Route records and the interface through which application code registers its routes.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand::server {

class Context;
class Headers;

// A route function: reads the request from the context, writes the reply through it, and returns
// a failure that the server answers with status 400 and the failure's text. It runs on the
// connection's strand and may wait without holding a thread; its waits are cancelled when the caller
// leaves or the server stops it (Context::Cancelled says which).
using RouteFunc = std::function<boost::asio::awaitable<Error>(Context&)>;

// A step of the middleware chain: continues with `co_await c.Next()` or stops the chain with c.Abort().
using Middleware = std::function<boost::asio::awaitable<void>(Context&)>;

// The whole answer to a request refused from its head alone.
struct Refusal {
  int Status = 400;
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};
  // What the server's log says of it: never the request's bytes.
  std::string Reason{};
};

// Looks at a request's head before its body is read: a refusal is answered at once, the connection
// is closed, and the body is never read. `body_bytes` is what the head announces (0 without a body;
// the most the body may take when it is sent in chunks).
using AdmitFunc = std::function<std::optional<Refusal>(const Headers& header, std::size_t body_bytes)>;

// Members without a value of their own are written `{}`, so designated initializers may leave them out.
struct Handler {
  std::string Name{};               // the route's summary in the API description
  std::vector<std::string> Tags{};  // the route's tags in the API description
  RouteFunc Func{};
  // Samples of the request and reply records; their shape becomes the schemas of the API description.
  std::optional<boost::json::value> Args{};
  std::optional<boost::json::value> Reply{};
  // Optional: refuses callers before they can make the service read a large body.
  AdmitFunc Admit{};
};

class APIHandler {
 public:
  virtual ~APIHandler() = default;
  virtual void Delete(std::string_view path, Handler handler) = 0;
  virtual void Get(std::string_view path, Handler handler) = 0;
  virtual void Handle(std::string_view method, std::string_view path, Handler handler) = 0;
  virtual void Head(std::string_view path, Handler handler) = 0;
  virtual void Options(std::string_view path, Handler handler) = 0;
  virtual void Post(std::string_view path, Handler handler) = 0;
  virtual void Put(std::string_view path, Handler handler) = 0;
};

}  // namespace pellorand::server
