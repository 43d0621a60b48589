// The route table: what answers a request, with the middleware chain before it.
#include <fmt/format.h>

#include "core/logging/process_log.hpp"
#include "core/server/internal.hpp"

namespace pellorand::server::detail {

namespace asio = boost::asio;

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

Routes::Routes(const option::Options& opts)
    : path_(opts.Http.Path), doc_(opts.Application + " API") {
  not_found_ = [](Context& c) -> asio::awaitable<void> {
    c.SetStatus(404);
    c.SetHeader("Content-Type", "text/plain; charset=utf-8");
    c.Write("404 page not found");
    co_return;
  };
}

void Routes::Handle(std::string_view method, std::string_view path, Handler handler) {
  const std::string full = JoinPaths(path_, path);
  routes_[{std::string(method), full}] = Entry{RouteStep(handler.Func), handler.Admit};
  doc_.Add(method, full, handler);
}

void Routes::RegisterOpenAPI(std::string_view name) {
  routes_[{"GET", JoinPaths(path_, name)}].step = [this](Context& c) -> asio::awaitable<void> {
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

const Routes::Entry* Routes::find(std::string_view method, std::string_view path) const {
  auto it = routes_.find(std::pair<std::string_view, std::string_view>(method, path));
  return it == routes_.end() ? nullptr : &it->second;
}

std::optional<Refusal> Routes::Admit(std::string_view method, std::string_view target, const Headers& header,
                                     std::size_t body_bytes) const {
  std::string path, query;
  if (!ParseTarget(target, path, query)) return std::nullopt;
  const Entry* e = find(method, path);
  if (!e || !e->admit) return std::nullopt;
  return e->admit(header, body_bytes);
}

asio::awaitable<void> Routes::Serve(Context& c) const {
  const Entry* e = find(c.Method(), c.Path());
  c.chain_ = &middleware_;
  c.route_ = e ? &e->step : &not_found_;
  c.index_ = 0;
  co_await c.Next();
}

}  // namespace pellorand::server::detail
