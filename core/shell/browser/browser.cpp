// The shell's browser backend. Threads: the listener's one I/O thread runs the routes; bound
// methods run on a small pool (they may wait, for the start-up hook among other things);
// on_startup runs on a thread of its own; RunWindow's thread waits for the close and then runs
// on_shutdown. Openers of the browser run on short threads of their own, since a browser started
// by them may keep them waiting.
#include "core/shell/browser/browser.hpp"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/http_client/client.hpp"
#include "core/logging/process_log.hpp"
#include "core/server/server.hpp"
#include "core/shell/assets.hpp"
#include "core/shell/bridge.hpp"
#include "core/shell/browser/access.hpp"
#include "core/shell/browser/page.hpp"
#include "core/shell/browser/proxy.hpp"
#include "core/utils/json.hpp"
#include "core/utils/signal.hpp"
#include "core/utils/text.hpp"
#include "core/utils/user_folder.hpp"

namespace pellorand::shell::browser {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Bound methods are short forwarders into the application; a few threads keep one slow call (a
// test call through the local API) from holding up the others a page starts at once.
constexpr std::size_t kWorkerThreads = 4;
// The listener only passes bytes on; the work happens on the pool and at the services.
constexpr std::size_t kListenerThreads = 1;
// The page keeps its connections between calls (the request view asks every 2 s).
constexpr std::int64_t kIdleSeconds = 120;
// A request sent this slowly is not the page's.
constexpr std::int64_t kReadSeconds = 30;
// The page's calls are small: a model, a list of keys, a login.
constexpr std::size_t kMaxBodyBytes = 1u << 20;
// One person's browser opens a handful of connections per tab.
constexpr std::size_t kMaxConnections = 64;

struct Outcome {
  bool ok = false;
  int status = 200;
  bj::value value;
  std::string error;

  static Outcome Value(bj::value v) {
    Outcome o;
    o.ok = true;
    o.value = std::move(v);
    return o;
  }
  static Outcome Failure(int status, std::string error) {
    Outcome o;
    o.status = status;
    o.error = std::move(error);
    return o;
  }
};

using logging::Say;

// The caller is the socket's peer: a header naming another address decides nothing.
Facts FactsOf(const server::Context& c, bool changes_state) {
  return Facts{c.GetHeader("Host"), c.GetHeader("Origin"), c.GetHeader("Sec-Fetch-Site"), c.GetHeader("Cookie"),
               c.PeerAddress(), changes_state};
}

// Said with every answer: the page is never shown inside another site's frame, and no address of
// it (the token's least of all) travels on as a referrer.
void Guarded(server::Context& c) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.SetHeader("X-Frame-Options", "DENY");
  c.SetHeader("Content-Security-Policy", "frame-ancestors 'none'; base-uri 'none'; object-src 'none'");
  c.SetHeader("Referrer-Policy", "no-referrer");
}

void WriteJson(server::Context& c, int status, const bj::value& v) {
  auto text = json::Encode(v);
  c.SetStatus(text ? status : 500);
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.SetHeader("Cache-Control", "no-store");
  c.Write(text ? *text : R"({"error":"the result is not JSON"})");
}

void WriteError(server::Context& c, int status, std::string_view text) {
  WriteJson(c, status, bj::object{{"error", text}});
}

void WriteRefusal(server::Context& c, const Refusal& r) {
  c.SetStatus(r.status);
  c.SetHeader("Content-Type", "text/html; charset=utf-8");
  c.SetHeader("Cache-Control", "no-store");
  c.Write(RefusalPage(r));
}

// A call's arguments: its body, a JSON array (an empty body: none); nothing for anything else.
std::optional<bj::array> CallArguments(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return bj::array();
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(parsed->get_array());
}

bool IsJsonType(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  std::string_view type = content_type.substr(0, semicolon);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return EqualFold(type, "application/json");
}

class Page;

// The running page as other threads see it (RequestClose, Present).
std::mutex g_mu;
Page* g_page = nullptr;
// A close asked for before the page was up (a Ctrl-C during start-up) is not lost.
bool g_close_early = false;
Settings g_settings;

class Page {
 public:
  Page(Settings settings, const WindowSettings& window, const embed::FS& web, std::vector<BoundObject> objects,
       Hooks hooks)
      : settings_(std::move(settings)),
        window_config_(window.page_config_json),
        web_(web),
        hooks_(std::move(hooks)),
        table_(std::move(objects)),
        gate_(GateLimits(settings_)) {
    client_.timeout = settings_.service_timeout;
    client_.ca_file = settings_.ca_file;
  }

  static Gate::Limits GateLimits(const Settings& settings) {
    Gate::Limits limits;
    limits.token_lifetime = settings.token_lifetime;
    return limits;
  }

  Error Run() {
    if (!web_.ReadFile(kStartPage)) return Errorf("web tree has no {}", kStartPage);
    if (auto err = CheckNames(table_.Names())) return err;
    if (auto config = BrowserConfig(window_config_, "http://127.0.0.1"); !config) return config.error();
    readServices();

    pool_.emplace(kWorkerThreads);
    startup_ = std::thread([this] {
      try {
        if (hooks_.on_startup) hooks_.on_startup();
      } catch (...) {
        startup_failure_ = ExceptionText(std::current_exception());
        if (startup_failure_.empty()) startup_failure_ = "failed";
      }
      started_.Raise();
      if (!startup_failure_.empty()) closed_.Raise();
    });

    Error err = listen();
    if (!err) {
      {
        std::lock_guard lock(g_mu);
        g_page = this;
        if (g_close_early) closed_.Raise();
      }
      Say(fmt::format("the page is at {}/ (open pellorand again to open it in another browser window)", base_));
      log("page listening", base_ + "/");
      if (settings_.open_at_start) Open();
      closed_.Wait();
      {
        std::lock_guard lock(g_mu);
        g_page = nullptr;
      }
      http_->Stop();
      forgetRedirect();
    }
    http_.reset();
    srv_.reset();
    startup_.join();
    pool_->join();

    if (auto finished = FinishHooks(hooks_, startup_failure_)) return finished;
    if (err) return Errorf("page listener: {}", err.Text());
    return {};
  }

  void Close() { closed_.Raise(); }

  // Sends a browser to the page with a fresh token: at start, and whenever a later start asks.
  void Open() {
    const std::string url = fmt::format("{}/?token={}", base_, gate_.IssueToken(Clock::now()));
    if (settings_.command.empty() && !DesktopSession()) {
      Say(fmt::format("no desktop here to open a browser in; open this address in a browser on this computer (it "
                      "lets one browser in, once): {}",
                      url));
      return;
    }
    std::thread([url, base = base_, command = settings_.command, folder = settings_.private_folder,
                 port = port_, logger = settings_.logger] {
      auto err = detail::OpenAddress(url, command, folder, port);
      if (!err) return;
      Say(fmt::format("could not open a browser: {}; open this address in yours (it lets one browser in, once): {}",
                      err.Text(), url));
      if (logger) logger->Warn("could not open a browser", {{"url", base + "/"}, {"error", err.Text()}});
    }).detach();
  }

 private:
  void log(std::string_view message, const std::string& url) {
    if (settings_.logger) settings_.logger->Info(message, {{"url", url}});
  }

  void readServices() {
    auto parsed = window_config_.empty() ? Result<bj::value>(bj::value()) : json::Parse(window_config_);
    const bj::object* o = parsed ? parsed->if_object() : nullptr;
    for (const auto& service : Services()) {
      const bj::value* base = o ? o->if_contains(service.config_key) : nullptr;
      if (base && base->is_string() && !base->get_string().empty()) {
        service_bases_[std::string(service.config_key)] = std::string(base->get_string());
      }
    }
  }

  // The fixed port first, a free one when it is taken.
  Error listen() {
    auto logger = settings_.logger ? settings_.logger : logging::NewConsoleLogger(logging::Level::Warn);
    option::Options opts;
    opts.Application = "pellorand";
    opts.Http.IdleTimeout = kIdleSeconds;
    opts.Http.ReadTimeout = kReadSeconds;
    server::ServerSettings ss;
    ss.threads = kListenerThreads;
    auto srv = server::NewServer(opts, logger, ss);
    if (!srv) return srv.error();
    srv_ = std::move(srv).value();
    std::vector<std::uint16_t> ports{settings_.port};
    if (settings_.port != 0) ports.push_back(0);
    Error last;
    for (const auto port : ports) {
      server::HttpSettings hs;
      hs.listen = fmt::format("127.0.0.1:{}", port);
      hs.max_body_bytes = kMaxBodyBytes;
      hs.max_connections = kMaxConnections;
      // Every path here is the page's, behind its gate: none describes an API.
      hs.describe = false;
      auto http = srv_->NewHttpServer(hs);
      if (!http) return http.error();
      routes(**http);
      last = (*http)->Startup();
      if (last) continue;
      http_ = std::move(http).value();
      port_ = http_->Port();
      gate_.SetPort(port_);
      base_ = fmt::format("http://127.0.0.1:{}", port_);
      if (port == 0 && settings_.port != 0) {
        Say(fmt::format("port {} is taken; the page uses port {}", settings_.port, port_));
        logger->Info("page moved to a free port", {{"taken", settings_.port}, {"port", port_}});
      }
      return {};
    }
    return last;
  }

  void routes(server::HttpServer& http) {
    for (const auto& file : web_.Files()) {
      if (file.path == kStartPage) continue;
      http.Get("/" + std::string(file.path), handler("page file", fileRoute(file.path, file.data)));
    }
    http.Get("/", handler("page", pageRoute()));
    http.Get("/" + std::string(kStartPage), handler("page", pageRoute()));
    for (const auto& [object, methods] : table_.All()) {
      for (const auto& [name, fn] : methods) {
        http.Post(fmt::format("/bridge/{}/{}", object, name), handler("bound method", bridgeRoute(&fn)));
      }
    }
    for (const auto& service : Services()) {
      auto base = service_bases_.find(std::string(service.config_key));
      if (base == service_bases_.end()) continue;
      for (const auto path : service.paths) {
        http.Handle(service.method, std::string(service.prefix) + std::string(path),
                    handler("service call", proxyRoute(service.method, base->second, path)));
      }
    }
  }

  static server::Handler handler(std::string name, server::RouteFunc func) {
    server::Handler h;
    h.Name = std::move(name);
    h.Tags = {"page"};
    h.Func = std::move(func);
    return h;
  }

  server::RouteFunc fileRoute(std::string_view path, std::string_view data) {
    return [this, path, data](server::Context& c) -> asio::awaitable<Error> {
      Guarded(c);
      if (auto refusal = gate_.Check(FactsOf(c, false))) {
        WriteRefusal(c, *refusal);
        co_return Error{};
      }
      c.SetStatus(200);
      c.SetHeader("Content-Type", MimeType(path));
      // The files keep their names from one version to the next: always ask again.
      c.SetHeader("Cache-Control", "no-cache");
      c.Write(data);
      co_return Error{};
    };
  }

  server::RouteFunc pageRoute() {
    return [this](server::Context& c) -> asio::awaitable<Error> {
      Guarded(c);
      const Facts facts = FactsOf(c, false);
      if (auto token = c.Query("token")) {
        // A token buys a session only at the right address from this computer.
        if (auto refusal = gate_.Check(facts); refusal && refusal->status == 403) {
          WriteRefusal(c, *refusal);
          co_return Error{};
        }
        if (auto session = gate_.Trade(*token, Clock::now())) {
          forgetRedirect();
          c.SetHeader("Set-Cookie", gate_.SessionCookie(*session));
          redirectHome(c);
        } else if (gate_.HasSession(facts.cookie)) {
          redirectHome(c);
        } else {
          WriteRefusal(c, Refusal{401, "this address has been used already, or is too old"});
        }
        co_return Error{};
      }
      if (auto refusal = gate_.Check(facts)) {
        WriteRefusal(c, *refusal);
        co_return Error{};
      }
      const auto secret = gate_.TakePageSecret(facts.cookie);
      auto config = BrowserConfig(window_config_, Gate::OriginOf(facts.host), secret.value_or(""));
      if (!config) co_return config.error();
      c.SetStatus(200);
      c.SetHeader("Content-Type", MimeType(kStartPage));
      c.SetHeader("Cache-Control", "no-store");
      c.Write(PageWithConfig(*web_.ReadFile(kStartPage), *config));
      co_return Error{};
    };
  }

  // The file that sent the system's browser here holds a token: once it is used, or the page is
  // gone, the file goes.
  void forgetRedirect() const {
    if (settings_.private_folder.empty()) return;
    RemovePrivateFile(InFolder(settings_.private_folder, RedirectFileName(port_)));
  }

  static void redirectHome(server::Context& c) {
    c.SetStatus(303);
    c.SetHeader("Location", "/");
    c.SetHeader("Cache-Control", "no-store");
  }

  server::RouteFunc bridgeRoute(const BoundMethod* fn) {
    return [this, fn](server::Context& c) -> asio::awaitable<Error> {
      Guarded(c);
      if (auto refusal = gate_.Check(FactsOf(c, true), c.GetHeader(kPageSecretHeader))) {
        WriteError(c, refusal->status, refusal->reason);
        co_return Error{};
      }
      if (!IsJsonType(c.GetHeader("Content-Type"))) {
        WriteError(c, 415, "a call's body is JSON (Content-Type: application/json)");
        co_return Error{};
      }
      auto args = CallArguments(c.Body());
      if (!args) {
        WriteError(c, 400, "a call's body is the JSON array of its arguments");
        co_return Error{};
      }
      const Outcome out =
          co_await asio::co_spawn(pool_->get_executor(), invokeOnPool(fn, std::move(*args)), asio::use_awaitable);
      if (out.ok) {
        WriteJson(c, 200, bj::object{{"result", out.value}});
      } else {
        WriteError(c, out.status, out.error);
      }
      co_return Error{};
    };
  }

  // The arguments live in this coroutine's own frame while it runs on the pool.
  asio::awaitable<Outcome> invokeOnPool(const BoundMethod* fn, bj::array args) { co_return invoke(*fn, args); }

  // On a pool thread: calls wait for the start-up hook, as the window's do.
  Outcome invoke(const BoundMethod& fn, const bj::array& args) {
    started_.Wait();
    if (!startup_failure_.empty()) return Outcome::Failure(503, "the program did not start");
    try {
      auto result = fn(args);
      if (!result) return Outcome::Failure(400, result.error().Text());
      return Outcome::Value(std::move(result).value());
    } catch (...) {
      return Outcome::Failure(500, ExceptionText(std::current_exception()));
    }
  }

  server::RouteFunc proxyRoute(std::string_view method, std::string base, std::string_view path) {
    return [this, method, base = std::move(base), path](server::Context& c) -> asio::awaitable<Error> {
      Guarded(c);
      // Never 401, which the page takes for an account login that has run out.
      if (auto refusal = gate_.Check(FactsOf(c, method != "GET"))) {
        WriteError(c, 403, refusal->reason);
        co_return Error{};
      }
      http_client::HeaderList from_page;
      for (const auto& [name, value] : c.Header) from_page.emplace_back(name, value);
      http_client::Request req;
      req.method = std::string(method);
      req.url = ServiceUrl(base, path, c.Target());
      req.headers = ForwardedHeaders(from_page);
      req.body = c.Body();
      auto res = co_await http_client::Fetch(std::move(req), client_);
      if (!res) {
        if (settings_.logger) settings_.logger->Warn("service call failed", {{"path", path}, {"error", res.error()}});
        WriteError(c, 502, res.error().Text());
        co_return Error{};
      }
      c.SetStatus(res->status);
      for (const auto& [name, value] : ReturnedHeaders(res->headers)) c.SetHeader(name, value);
      c.SetHeader("Cache-Control", "no-store");
      c.Write(res->body);
      co_return Error{};
    };
  }

  Settings settings_;
  std::string window_config_;
  const embed::FS& web_;
  Hooks hooks_;
  MethodTable table_;
  std::map<std::string, std::string> service_bases_;  // config key -> base address
  http_client::Settings client_;
  Gate gate_;

  std::shared_ptr<server::Server> srv_;
  std::shared_ptr<server::HttpServer> http_;
  std::uint16_t port_ = 0;
  std::string base_;  // "http://127.0.0.1:<port>"

  std::optional<asio::thread_pool> pool_;
  std::thread startup_;
  std::string startup_failure_;  // written before started_ is raised
  Signal started_;
  Signal closed_;
};

Error RunPage(const WindowSettings& window, const embed::FS& web, std::vector<BoundObject> objects, Hooks hooks) {
  Settings settings;
  {
    std::lock_guard lock(g_mu);
    if (g_page) return Error("a page is already served");
    settings = g_settings;
  }
  Page page(std::move(settings), window, web, std::move(objects), std::move(hooks));
  return page.Run();
}

void ClosePage() {
  std::lock_guard lock(g_mu);
  if (g_page) {
    g_page->Close();
  } else {
    g_close_early = true;
  }
}

void PresentPage() {
  std::lock_guard lock(g_mu);
  if (g_page) g_page->Open();
}

Result<std::string> NoSnapshot() { return Error("the page is shown in a browser: no picture of it here"); }

}  // namespace

const ModuleApi* Shell(Settings settings) {
  {
    std::lock_guard lock(g_mu);
    g_settings = std::move(settings);
  }
  static const ModuleApi api{&RunPage, &DesktopSession, &ClosePage, &NoSnapshot, &PresentPage};
  return &api;
}

}  // namespace pellorand::shell::browser
