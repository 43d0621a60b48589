#include "core/instance/instance.hpp"

#include <cstdint>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "core/http_client/client.hpp"
#include "core/server/server.hpp"
#include "core/utils/file.hpp"
#include "core/utils/json.hpp"
#include "core/utils/secret.hpp"
#include "core/utils/user_folder.hpp"

namespace pellorand::instance {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kShowPath = "/instance/show";
constexpr std::string_view kSecretHeader = "X-Pellorand-Secret";
// Between tries while the running program is still starting (its record not yet written).
constexpr auto kRetryPause = std::chrono::milliseconds(200);
// A request to show oneself is a few bytes; anything larger is not one.
constexpr std::size_t kMaxRequestBytes = 4096;
// Later starts come one at a time; a few connections are plenty.
constexpr std::size_t kMaxConnections = 16;

std::string LockPath(const Settings& s) { return InFolder(s.folder, "instance-" + s.key + ".lock"); }
std::string RecordPath(const Settings& s) { return InFolder(s.folder, "instance-" + s.key + ".json"); }

struct Record {
  std::uint16_t port = 0;
  std::string secret;
};

Result<Record> ReadRecord(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return bytes.error();
  auto parsed = json::Parse(*bytes);
  const bj::object* o = parsed ? parsed->if_object() : nullptr;
  const bj::value* port = o ? o->if_contains("port") : nullptr;
  const bj::value* secret = o ? o->if_contains("secret") : nullptr;
  if (!port || !port->is_int64() || port->get_int64() < 1 || port->get_int64() > 65535 || !secret ||
      !secret->is_string() || secret->get_string().empty()) {
    return Errorf("{}: not a record of a running program", path);
  }
  return Record{static_cast<std::uint16_t>(port->get_int64()), std::string(secret->get_string())};
}

// One request to the running program named by the record.
Result<std::string> AskOnce(const Settings& s) {
  auto record = ReadRecord(RecordPath(s));
  if (!record) return record.error();
  http_client::Request req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}{}", record->port, kShowPath);
  req.headers.emplace_back(kSecretHeader, record->secret);
  http_client::Settings hs;
  hs.timeout = s.ask_timeout;
  asio::io_context io;
  std::optional<Result<http_client::Response>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got.emplace(co_await http_client::Fetch(req, hs)); }, asio::detached);
  io.run();
  if (!got) return Error("no answer");
  if (!*got) return got->error();
  if ((*got)->status != 200) return Errorf("it refused with status {}", (*got)->status);
  return (*got)->body;
}

}  // namespace

struct Holder::Listener {
  std::shared_ptr<server::Server> srv;
  std::shared_ptr<server::HttpServer> http;
};

Holder::Holder(Settings settings, std::unique_ptr<detail::FileLock> lock)
    : settings_(std::move(settings)), lock_(std::move(lock)) {}

Holder::~Holder() {
  if (listener_) {
    listener_->http->Stop();
    listener_->http.reset();
    listener_->srv.reset();
    RemovePrivateFile(RecordPath(settings_));
  }
}

Error Holder::Serve(std::shared_ptr<logging::Logger> logger, std::function<std::string()> show) {
  if (listener_) return Error("already answering");
  option::Options opts;
  opts.Application = "pellorand";
  server::ServerSettings ss;
  ss.threads = 1;
  auto srv = server::NewServer(opts, std::move(logger), ss);
  if (!srv) return srv.error();
  server::HttpSettings hs;
  hs.listen = "127.0.0.1:0";
  hs.max_body_bytes = kMaxRequestBytes;
  hs.max_header_bytes = kMaxRequestBytes;
  hs.max_connections = kMaxConnections;
  // Its one path answers only with the secret: nothing else is served, not even a description.
  hs.describe = false;
  auto http = (*srv)->NewHttpServer(hs);
  if (!http) return http.error();

  const std::string secret = NewSecret();
  auto host = std::make_shared<std::string>();
  server::Handler h;
  h.Name = "show the running program";
  h.Tags = {"instance"};
  h.Func = [secret, host, show = std::move(show)](server::Context& c) -> asio::awaitable<Error> {
    c.SetHeader("Content-Type", "text/plain; charset=utf-8");
    // The Host check keeps out a web page that has a name of its own point at this port.
    if (c.GetHeader("Host") != *host || !SecretEquals(c.GetHeader(kSecretHeader), secret)) {
      c.SetStatus(403);
      c.Write("forbidden");
      co_return Error{};
    }
    const std::string answer = show();
    c.SetStatus(200);
    c.Write(answer);
    co_return Error{};
  };
  (*http)->Post(kShowPath, std::move(h));
  if (auto err = (*http)->Startup()) return err;
  // Set before the record names the port: no request can carry the secret earlier.
  *host = fmt::format("127.0.0.1:{}", (*http)->Port());

  bj::object record{{"port", (*http)->Port()}, {"secret", secret}};
  auto text = json::Encode(record);
  if (!text) return text.error();
  listener_ = std::make_unique<Listener>(Listener{std::move(srv).value(), std::move(http).value()});
  return WritePrivateFile(RecordPath(settings_), *text);
}

Result<Claimed> Claim(const Settings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.wait;
  for (;;) {
    auto lock = detail::TryLock(LockPath(settings));
    if (!lock) return lock.error();
    if (*lock) return Claimed(std::make_unique<Holder>(settings, std::move(lock).value()));
    auto answer = AskOnce(settings);
    if (answer) return Claimed(Handover{std::move(answer).value()});
    // The running program may be starting (no record yet) or ending (its lock about to go).
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("pellorand is already running but does not answer: {}", answer.error().Text());
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace pellorand::instance
