#pragma once
// Route records and the interface through which application code registers its routes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand::server {

class Context;

// A route function: reads the request from the context, writes the reply through it, and returns
// a failure that the server answers with status 400 and the failure's text. It runs on the
// connection's strand and may wait (timers, signals) without holding a thread.
using RouteFunc = std::function<boost::asio::awaitable<Error>(Context&)>;

// A step of the middleware chain: continues with `co_await c.Next()` or stops the chain with c.Abort().
using Middleware = std::function<boost::asio::awaitable<void>(Context&)>;

struct Handler {
  std::string Name;               // the route's summary in the API description
  std::vector<std::string> Tags;  // the route's tags in the API description
  RouteFunc Func;
  // Samples of the request and reply records; their shape becomes the schemas of the API description.
  std::optional<boost::json::value> Args;
  std::optional<boost::json::value> Reply;
};

class APIHandler {
 public:
  virtual ~APIHandler() = default;
  virtual void Delete(std::string_view path, Handler handler) = 0;
  virtual void Get(std::string_view path, Handler handler) = 0;
  virtual void Handle(std::string_view method, std::string_view path, Handler handler) = 0;
  virtual void Head(std::string_view path, Handler handler) = 0;
  // A route under <prefix>/internal that only callers presenting the internal secret reach.
  virtual void Internal(std::string_view method, std::string_view path, Handler handler) = 0;
  virtual void Options(std::string_view path, Handler handler) = 0;
  virtual void Post(std::string_view path, Handler handler) = 0;
  virtual void Put(std::string_view path, Handler handler) = 0;
};

}  // namespace pellorand::server
