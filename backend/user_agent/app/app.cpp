/*
 * Ties the local HTTP API, the gateway bridge, the request history, the kept session and the tray
 * icon into one program, and offers them to the page as named methods. OnStartup builds the parts
 * in order and then raises started_; page methods that use those parts wait for it, so an early
 * call blocks instead of meeting a null member. Page calls come in through Call, which finds the
 * method in a table, checks the argument count and runs its entry. The login, models, key digests
 * and language change under kept_mu_, while gateways_ and tray_ have locks of their own.
 * OnShutdown goes the other way: serving ends first, then the bridge, then the history, and the
 * log last.
 */
#include "backend/user_agent/app/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/chrono.h>

#include "backend/user_agent/agent/agent.hpp"
#include "backend/user_agent/app/probe.hpp"
#include "backend/user_agent/history/history.hpp"
#include "backend/user_agent/kept/kept.hpp"
#include "backend/user_agent/names/names.hpp"
#include "backend/user_agent/recent/recent.hpp"
#include "core/autostart/autostart.hpp"
#include "core/install/install.hpp"
#include "core/logging/process_log.hpp"
#include "core/logging/rotating.hpp"
#include "core/server/server.hpp"
#include "core/utils/env.hpp"
#include "core/utils/json.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::app {

namespace bj = boost::json;

// How long a gateway's stream may be silent before it ends (the bridge's own default).
constexpr std::chrono::milliseconds kGatewayTimeout = std::chrono::seconds(60);
// A gateway unreachable this long is told to the person: a short break is bridged by redialling,
// and a notice for each would be noise.
constexpr std::chrono::milliseconds kUnreachableNotice = std::chrono::minutes(1);
// The most the end of the program waits for the request history: on Windows a console that is
// closed leaves the program only some seconds in all.
constexpr std::chrono::milliseconds kHistoryStopWait = std::chrono::seconds(2);
// The longest wait for a login's expiry before the clock is read again: the steady clock stands
// still while the computer sleeps, and an expiry passed in its sleep is then seen this late at most.
constexpr std::chrono::milliseconds kExpiryRecheck = std::chrono::minutes(10);

namespace {

// The timings and bounds that PELLORAND_LIMITS may shorten, so that tests can reach in seconds what
// takes minutes in use.
struct Limits {
  server::ServerSettings service;
  server::HttpSettings http;
  agent::AgentSettings gateways;
  std::chrono::milliseconds gateway_timeout = kGatewayTimeout;
  // Empty unless the variable names it, so that the handler's own settings keep their value.
  std::optional<std::chrono::milliseconds> reply_timeout;
  std::chrono::milliseconds unreachable_notice = kUnreachableNotice;
};

// Starts from the defaults and overwrites the settings that are named: an entry reply_timeout_ms
// of 1500 sets 1.5 seconds there and leaves the rest alone. An unknown name is an error, which
// OnStartup treats as fatal, so a misspelt one cannot pass for a default.
Result<Limits> ReadLimits() {
  Limits l;
  auto numbers = env::Numbers("PELLORAND_LIMITS");
  if (!numbers) return numbers.error();
  for (const auto& [key, value] : *numbers) {
    // Made for each entry, but used by the keys ending in _ms; counts and sizes take the plain
    // number.
    const std::chrono::milliseconds ms(value);
    if (key == "reply_timeout_ms") {
      l.reply_timeout = ms;
    } else if (key == "unreachable_notice_ms") {
      l.unreachable_notice = ms;
    } else if (key == "service_threads") {
      // Clamped while still signed: 0 or -3 becomes 1. Cast first, -3 would turn into a huge
      // number and come out as the maximum.
      l.service.threads = static_cast<std::size_t>(
          std::clamp<std::int64_t>(value, 1, static_cast<std::int64_t>(server::kMaxServiceThreads)));
    } else if (key == "gateway_timeout_ms") {
      l.gateway_timeout = ms;
    } else if (key == "connect_grace_ms") {
      l.gateways.connect_grace = ms;
    } else if (key == "reply_queue_bytes") {
      l.gateways.reply_queue_bytes = static_cast<std::size_t>(value);
    } else if (key == "body_grace_ms") {
      l.http.body_grace = ms;
    } else if (key == "body_min_rate") {
      l.http.body_min_rate = static_cast<std::size_t>(value);
    } else if (key == "head_timeout_ms") {
      l.http.head_timeout = ms;
    } else if (key == "write_stall_ms") {
      l.http.write_stall = ms;
    } else {
      return Errorf("PELLORAND_LIMITS: unknown setting {}", key);
    }
  }
  return l;
}

}  // namespace

// Stores its arguments and nothing else; options are parsed and parts are built by the later
// calls, which can report a failure.
App::App(const embed::FS& config_fs, std::string log_level, std::vector<std::string> args)
    : config_fs_(config_fs), log_level_(std::move(log_level)), args_(std::move(args)) {}

App::~App() = default;

// Callers go on to use the failed result right after this call, with no return between, so they
// rely on it not coming back.
void App::Fatal(const Error& err) { logging::Fatal(err.Text()); }

// Reached from PrintRequests, Prepare and KeptLanguage, whichever comes first. opts_ marks the
// work as done: a second run would append the fixed options to args_ again.
void App::ParseOptions() {
  if (opts_) return;
  opts_ = option::NewOptions();
  // These four always take the program's own values: a later value of an option wins.
  for (const char* a : {"--application", "user-agent", "--config", "embed://config/user_agent.toml", "--profile", "dev",
                        "--log.level"}) {
    args_.emplace_back(a);
  }
  // The value of the --log.level that ends the list above, so it must be the very next thing
  // appended.
  args_.push_back(log_level_);
  if (auto err = option::Parse(args_)) Fatal(err);
}

// Reads the history file directly, with neither the service nor the logger started, and returns
// the exit code: 0, or 1 after saying the error. The table is formatted whole in memory; the other
// formats are written out as they are read.
int App::PrintRequests() {
  ParseOptions();
  const auto fail = [](const Error& err) {
    logging::Say(err.Text());
    return 1;
  };
  history::Query q;
  if (!opts_->Since.empty()) {
    auto since = history::ParseSince(opts_->Since, NowUnixMs());
    if (!since) return fail(since.error());
    q.from = *since;
  }
  if (opts_->RequestsFormat == "table") {
    auto rows = history::ReadNewest(opts_->History.Path, opts_->Requests, q);
    if (!rows) return fail(rows.error());
    const auto table = history::FormatTable(*rows);
    std::fwrite(table.data(), 1, table.size(), stdout);
    return 0;
  }
  // "table" was dealt with above, so ParseFormat judges what is left, and an unknown name ends
  // here with its error.
  auto format = history::ParseFormat(opts_->RequestsFormat);
  if (!format) return fail(format.error());
  // Records go out piece by piece instead of being gathered into one text. A short write is handed
  // back to the exporter as an error.
  auto written = history::ExportRecords(opts_->History.Path, q, opts_->Requests, *format, [](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size()) return Error("write: standard output refused");
    return Error();
  });
  if (!written) return fail(written.error());
  // Standard output is buffered, so a full disk or a closed pipe may show up only at the flush;
  // success is not claimed before it.
  return std::fflush(stdout) == 0 ? 0 : fail(Error("write: standard output refused"));
}

// May be called ahead of OnStartup, which calls it again: the second call finds logger_ set and
// changes nothing.
void App::Prepare() {
  ParseOptions();
  if (logger_) return;
  auto logger = logging::NewLogger(opts_->Application, opts_->Log);
  if (!logger) Fatal(logger.error());
  logger_ = std::move(logger).value();
}

// Each step uses those before it: the server needs the options and the logger, the bridge the
// server's executor and the model manager, the handler the bridge. Listening comes after the kept
// keys, the history and the names are in place, so that the first caller meets a complete service.
// Names that do not load and a port that cannot be opened leave the program running; the other
// failures checked here end it.
void App::OnStartup() {
  Prepare();

  const auto toml = config_fs_.ReadFile("config/user_agent.toml");
  if (!toml) Fatal(Error("open config/user_agent.toml: file does not exist"));
  auto cfg = config::ParseConfig(*toml);
  if (!cfg) Fatal(cfg.error());
  cfg_ = std::move(cfg).value();
  // The embedded configuration replaces the address and port of the options; PELLORAND_HTTP_PORT,
  // read next, wins over both.
  opts_->Http.Address = cfg_.Main.Address;
  opts_->Http.Port = cfg_.Main.Port;
  // A second instance, a test or a benchmark can listen beside the usual one without editing the
  // embedded configuration.
  auto port = env::Integer("PELLORAND_HTTP_PORT", 1, 65535, "a port");
  if (!port) Fatal(port.error());
  // The Result holds an optional: the first star gives the optional, empty when no port was given,
  // and the second the number.
  if (*port) opts_->Http.Port = **port;
  auto limits = ReadLimits();
  if (!limits) Fatal(limits.error());

  auto srv = server::NewServer(*opts_, logger_, limits->service);
  if (!srv) Fatal(srv.error());
  srv_ = std::move(srv).value();
  auto http = srv_->NewHttpServer(limits->http);
  if (!http) Fatal(http.error());
  http_server_ = std::move(http).value();

  const auto list = config_fs_.ReadFile(cfg_.Models.File);
  if (!list) Fatal(Errorf("open {}: file does not exist", cfg_.Models.File));
  model_manager_ = model::NewModelManager(logger_);
  if (auto err = model_manager_->LoadFromBytes(*list)) Fatal(err);
  // Loaded after the embedded list. A file that was asked for and cannot be loaded ends the
  // program, instead of leaving it to run on the embedded models alone.
  if (!opts_->ModelsFile.empty()) {
    if (auto err = model_manager_->LoadFromFile(opts_->ModelsFile)) {
      Fatal(Errorf("load models from {}: {}", opts_->ModelsFile, err.Text()));
    }
  }

  // A copy, because it is moved into the bridge below while connect_grace is still read from
  // `limits` after that.
  agent::AgentSettings gateways = limits->gateways;
  unreachable_notice_ = limits->unreachable_notice;
  // Connection changes are passed on only while a tray is shown. OnShutdown clears has_tray_
  // before it closes the bridge, so connections lost then start no notice timer.
  gateways.on_connection = [this](const std::string& address, bool connected) {
    if (has_tray_) gatewayChanged(address, connected);
  };
  // An authority of one's own for wss gateways (a private gateway, tests) instead of the system's
  // trust store.
  if (auto ca = env::Text("PELLORAND_CA_FILE")) gateways.ca_file = std::move(*ca);
  bridge_ = std::make_shared<agent::LLMBridgeService>(srv_->Executor(), cfg_, logger_, model_manager_,
                                                      limits->gateway_timeout, std::move(gateways));
  auto handler_settings = handler::HandlerSettings::FromEnvironment();
  if (!handler_settings) Fatal(handler_settings.error());
  // Applied after FromEnvironment, so PELLORAND_LIMITS wins over the handler's own setting.
  if (limits->reply_timeout) handler_settings->reply_timeout = *limits->reply_timeout;
  // Copied out before the settings are moved into the handler; restoreKept needs it afterwards.
  const std::string bootstrap_key = handler_settings->bootstrap_client_key;
  // A re-run waits as a caller of the local API would: for the gateway's connection, then for the
  // answer within the relay's own limit.
  rerun_timeout_ = limits->gateways.connect_grace + handler_settings->reply_timeout;
  llm_handler_ = handler::NewChatHandler(bridge_, *http_server_, model_manager_, logger_,
                                         std::move(handler_settings).value());
  llm_handler_->WatchCalls([this] {
    if (!has_tray_) return;
    if (auto tray = currentTray()) {
      // Serving() is read inside the change and not before it, so that the number written is not
      // older than the change that writes it.
      tray->Change([this](tray::State& s) { s.in_flight = static_cast<int>(llm_handler_->Serving()); });
    }
  });
  // After the handler and the model manager exist and before the listener starts: a caller with a
  // kept key is then known from the first request on.
  restoreKept(bootstrap_key);
  // Opened by its own thread: a history file that cannot be used never holds up the start.
  if (!opts_->History.Off) {
    history::StoreSettings hs;
    hs.path = opts_->History.Path;
    hs.max_age = std::chrono::days(opts_->History.Days);
    hs.max_records = opts_->History.Max;
    // Made together with history_, so that whenever there is a history there is a recent_ too;
    // ClearRequests relies on this. The converse matters as well: with recording off, both stay
    // null and the methods check for it.
    recent_ = std::make_shared<recent::RecentCalls>();
    // Joins two numberings: the store reports which record id a call was given, and RecentCall and
    // RerunRequest look calls up by that id. The callback holds its own shared pointer, so it does
    // not depend on App's member.
    hs.written = [kept = recent_](std::uint64_t call, std::int64_t id) { kept->Written(call, id); };
    history_ = std::make_shared<history::Store>(std::move(hs), logger_);
    llm_handler_->RecordTo(history_);
    llm_handler_->KeepBodiesIn(recent_);
  }
  model_names_ = std::make_shared<names::ModelNames>(opts_->NamesPath);
  // Calls go on with the names as asked: the page shows the empty list, and a save starts afresh.
  if (auto err = model_names_->Load()) logger_->Warn("model names not loaded", {{"error", err}});
  llm_handler_->ResolveNamesWith(model_names_);

  // A failure to listen is logged by the server and leaves the program without its local API; the
  // page and the console say why, in the words of the most likely cause.
  if (auto err = http_server_->Startup()) {
    listen_error_ = listenFailure(err);
    logging::Say("the local API is not running: " + listen_error_);
  }
  // Raised even when the listener failed, since the page's methods must run to tell why and to try
  // again through SetPaused.
  started_.Raise();
  trayChanged();
  noticePortTaken();
}

// Asks the port itself: if something answers there although this program could not listen, another
// one holds it, and the text becomes, for port 8080, "port 8080 is taken by another program".
// fillListening and noticePortTaken recognise this case by the leading "port ", so the wording
// cannot change here alone.
std::string App::listenFailure(const Error& err) const {
  return PortAnswers(srv_->Executor(), static_cast<std::uint16_t>(opts_->Http.Port))
             ? fmt::format("port {} is taken by another program", opts_->Http.Port)
             : err.Text();
}

// Does nothing when the start never completed, since the members used below may not exist then.
void App::OnShutdown() {
  if (!started_.Raised()) return;
  // The tray hears no more, and no notice comes of a gateway that goes because the program does.
  has_tray_ = false;
  {
    std::lock_guard lock(kept_mu_);
    // A cancelled wait ends with an error code, on which the timer's handler returns without
    // expiring the login.
    if (expiry_) expiry_->cancel();
  }
  {
    std::lock_guard lock(gateways_mu_);
    for (auto& [_, g] : gateways_) {
      if (g.unreachable) g.unreachable->cancel();
    }
  }
  // The described stop waits for the calls in progress: the person hears what it waits for, and
  // that asking again ends them now (StopNow).
  if (const auto n = http_server_->InFlight(); n > 0) {
    // With one call in progress this says "waiting for 1 request", with three "waiting for 3
    // requests".
    const auto text = fmt::format("waiting for {} request{}; Ctrl-C again to stop now", n, n == 1 ? "" : "s");
    logging::Say(text);
    logger_->Info(text);
  }
  // Must come before the bridge closes: the calls that Stop waits for still get their answers
  // through it.
  http_server_->Stop();
  bridge_->Close();
  // The last calls' records are on disk before the log closes (a warning can still be written).
  if (history_) history_->Flush(kHistoryStopWait);
  logger_->Info("server shutting...");
  logger_->Info("server shutdown completed");
  logger_->Cleanup();
}

// Meant to be called while OnShutdown is held up in Stop, so from another thread: cancelling the
// calls in progress lets that wait end.
void App::StopNow() {
  if (!started_.Raised()) return;
  http_server_->Cancel();
}

// Returns at once after the start and blocks before it. The thread that runs OnStartup must not
// come here before started_ is raised, or it waits for itself.
void App::WaitStarted() { started_.Wait(); }

// Puts the login, key digests and models of the last run back into the handler and the model
// manager. It runs before started_ is raised, so it must not go through the public methods, which
// would wait for the start that is waiting for this.
void App::restoreKept(const std::string& bootstrap_key) {
  // The expiry's timer may fire on the service's threads while the rest is restored.
  std::lock_guard lock(kept_mu_);
  // Kept so that keep() can strike this digest from what it saves: the bootstrap key comes with
  // the handler's settings at each start and is not written down as one of the person's keys.
  if (!bootstrap_key.empty()) bootstrap_digest_ = kept::KeyDigest(bootstrap_key);
  kept_ = std::make_shared<kept::KeptSession>(opts_->SessionPath);
  auto loaded = kept_->Load();
  kept_language_ = kept::LoadLanguage(languagePath());
  // Whatever is not exactly "en", an empty value included, shows Zh. kept_language_ holds the
  // loaded text itself, by which SetLanguage sees whether the file needs writing.
  language_ = kept_language_ == "en" ? tray::Language::En : tray::Language::Zh;
  if (!loaded) {
    // The page hands everything over again when it opens; until then the keys wait for it.
    logger_->Warn("kept session not read", {{"error", loaded.error()}});
    return;
  }
  if (loaded->repaired) {
    logger_->Warn("data folder was open to other users: closed it",
                  {{"path", kept_->Path().parent_path().string()}});
  }
  const auto& s = loaded->session;
  // An expired login leaves the person's keys and models kept, without a token.
  if (s.user_id == 0 && s.token.empty()) return;
  // Set even without a token. With user 42 and an empty token there is no Login, yet the digests
  // and models below are restored, and the next keep() saves them instead of removing the file.
  page_user_ = handler::UserInfo{s.user_id, s.token};
  if (!s.token.empty()) llm_handler_->Login(*page_user_);
  // A token that ran out while the program was closed gets a wait of zero. The timer's handler
  // then stands at kept_mu_ until the restoring is done.
  watchExpiry();
  llm_handler_->AcceptDigests(s.digests);
  for (const auto& v : s.models) {
    model::Model m;
    if (auto err = model::FromJson(v, m)) {
      logger_->Warn("kept model not read", {{"error", err}});
      // One unreadable model does not stop the others. It is missing from page_models_, so the
      // next keep() leaves it out of the file.
      continue;
    }
    model_manager_->AddModel(m);
    // page_models_ is what keep() saves. restored_models_ marks those that came from the file and
    // that the page has not handed over again; AddModel and Login treat them differently. The move
    // comes last because m is still read here.
    page_models_.push_back(m);
    restored_models_.push_back(std::move(m));
  }
  logger_->Info("kept session restored", {{"user", s.user_id},
                                          {"keys", static_cast<std::int64_t>(s.digests.size())},
                                          {"models", static_cast<std::int64_t>(page_models_.size())}});
}

namespace {

// A model is identified by ID and Name together: the same ID under another name is a different
// entry.
bool SameModel(const model::Model& a, std::string_view id, std::string_view name) { return a.ID == id && a.Name == name; }

// Removes the record of id and name from list; whether there was one.
bool Drop(std::vector<model::Model>& list, std::string_view id, std::string_view name) {
  return std::erase_if(list, [&](const model::Model& m) { return SameModel(m, id, name); }) > 0;
}

}  // namespace

// The caller holds kept_mu_. The whole session is rebuilt from memory at each change, so there is
// no partial update to go wrong. Without a user the file is removed: a model added before any
// login stays in page_models_ and reaches the disk with the keep() of the next Login. A failed
// save is logged and the change still holds for this run.
void App::keep() {
  if (!page_user_) {
    kept_->Remove();
    return;
  }
  kept::Session s{.user_id = page_user_->Id, .token = page_user_->Token, .digests = llm_handler_->KeyDigests()};
  std::erase(s.digests, bootstrap_digest_);
  for (const auto& m : page_models_) s.models.push_back(model::ToJson(m));
  if (auto err = kept_->Save(s)) logger_->Warn("session not kept", {{"error", err}});
}

std::optional<std::vector<model::Model>> App::ListModels() {
  WaitStarted();
  return model_manager_->ListModel();
}

// The page hands its models over again when it opens, so a model from the kept file may arrive a
// second time.
void App::AddModel(const model::Model& m) {
  WaitStarted();
  std::lock_guard lock(kept_mu_);
  // The restored copy leaves the manager first, so the page's version takes its place instead of
  // standing beside it. Drop returns true at most once for it, as it also forgets the mark.
  if (Drop(restored_models_, m.ID, m.Name)) model_manager_->DeleteModel(m.ID, m.Name);
  model_manager_->AddModel(m);
  // Replaces an entry of the same ID and Name, so that the saved list holds the model once, with
  // its latest contents.
  Drop(page_models_, m.ID, m.Name);
  page_models_.push_back(m);
  keep();
}

// Taken from the manager and from both lists: left in page_models_, the model would be saved again
// and return at the next start.
void App::DeleteModel(const std::string& id, const std::string& name) {
  WaitStarted();
  std::lock_guard lock(kept_mu_);
  model_manager_->DeleteModel(id, name);
  Drop(restored_models_, id, name);
  Drop(page_models_, id, name);
  keep();
}

// The same user logging in again, with a fresh token for instance, keeps the keys and models. This
// also holds after an expiry, since expireLogin clears the token but leaves the Id to compare
// with.
void App::Login(const handler::UserInfo& user) {
  WaitStarted();
  std::lock_guard lock(kept_mu_);
  // Another person's keys and models do not stay for whoever logs in now.
  if (page_user_ && page_user_->Id != user.Id) {
    llm_handler_->ForgetKeptKeys();
    // Walks restored_models_ while dropping from page_models_, so the list being walked does not
    // change; it is emptied after the loop.
    for (const auto& m : restored_models_) {
      model_manager_->DeleteModel(m.ID, m.Name);
      Drop(page_models_, m.ID, m.Name);
    }
    restored_models_.clear();
  }
  llm_handler_->Login(user);
  // Set before watchExpiry and keep, which both read the user from here.
  page_user_ = user;
  watchExpiry();
  keep();
  trayChanged();
}

void App::Logout() {
  WaitStarted();
  std::lock_guard lock(kept_mu_);
  llm_handler_->Logout();
  // The person's prompts stay with the person: the next one to log in finds none of them.
  if (recent_) recent_->Clear();
  // With no user, watchExpiry merely cancels the timer and keep() removes the session file.
  // expireLogin differs: it leaves the user in place and saves the rest.
  page_user_.reset();
  watchExpiry();
  keep();
  trayChanged();
}

std::vector<std::string> App::ListKeys() {
  WaitStarted();
  return llm_handler_->ListKeys();
}

Error App::AddKeys(const std::vector<std::string>& keys) {
  WaitStarted();
  std::lock_guard lock(kept_mu_);
  auto err = llm_handler_->AddKeys(keys);
  // Runs when AddKeys failed as well, so that the file matches the digests the handler holds now,
  // whatever it accepted.
  keep();
  trayChanged();
  return err;
}

void App::DelKey(const std::string& key) {
  WaitStarted();
  std::lock_guard lock(kept_mu_);
  llm_handler_->DelKey(key);
  keep();
  trayChanged();
}

// Answers null both when nobody is logged in and when the login has expired, since a user without
// a token is of no use to the page as a session.
bj::value App::KeptSession() {
  WaitStarted();
  std::lock_guard lock(kept_mu_);
  if (!page_user_ || page_user_->Token.empty()) return nullptr;
  return handler::ToJson(*page_user_);
}

// Told by the page that a login no longer works. It counts only if user and token are the current
// ones: a late report about token A, arriving after a login with token B, changes nothing.
void App::LoginExpired(const handler::UserInfo& user) {
  WaitStarted();
  {
    std::lock_guard lock(kept_mu_);
    if (!page_user_ || page_user_->Token.empty() || page_user_->Id != user.Id || page_user_->Token != user.Token) return;
    expireLogin();
  }
  trayChanged();
  noticeExpired();
}

// The caller holds kept_mu_. Any earlier timer is cancelled first, so one at most counts, and it
// belongs to the current token. Without a token, or with one whose expiry cannot be read, no timer
// is set.
void App::watchExpiry() {
  if (expiry_) expiry_->cancel();
  expiry_.reset();
  if (!page_user_ || page_user_->Token.empty()) return;
  const auto exp = kept::TokenExpiry(page_user_->Token);
  if (!exp) return;
  // Compared in seconds first: a claim far in the future would overflow in milliseconds.
  const auto now = NowUnixMs();
  // Say now is 1000000 ms, that is second 1000. An expiry at 1300 is 300 seconds off, within the
  // 600 of kExpiryRecheck, and gives 300000 ms. One at 5000 is further off, so the wait stays ten
  // minutes and the handler looks again. One at 1000 or earlier gives 0.
  auto left = kExpiryRecheck;
  if (*exp <= now / 1000) {
    left = std::chrono::milliseconds(0);
  } else if (*exp - now / 1000 <= kExpiryRecheck.count() / 1000) {
    // Always above zero: now / 1000 rounds down, and an expiry in a later whole second lies after
    // `now` in milliseconds too. The product cannot overflow, as the expiry is at most ten minutes
    // ahead.
    left = std::chrono::milliseconds(*exp * 1000 - now);
  }
  expiry_ = std::make_shared<boost::asio::steady_timer>(srv_->Executor(), left);
  // The handler holds the timer it was set for, which keeps it alive and lets the handler tell
  // below whether it is still the current one.
  expiry_->async_wait([this, timer = expiry_](const boost::system::error_code& ec) {
    if (ec) return;
    {
      std::lock_guard lock(kept_mu_);
      // A timer that had already fired when watchExpiry replaced it arrives here without an error
      // code; comparing the pointers, under the lock, tells that it is out of date.
      if (expiry_ != timer || !page_user_) return;
      const auto exp = kept::TokenExpiry(page_user_->Token);
      if (exp && *exp > NowUnixMs() / 1000) {
        // The expiry is still ahead, as after a ten-minute recheck: a new timer is set for what is
        // left.
        watchExpiry();
        return;
      }
      expireLogin();
    }
    trayChanged();
    noticeExpired();
  });
}

// The caller holds kept_mu_ and has made sure that page_user_ is set. The token goes, but the
// user's Id stays, so keep() saves the keys and models for the next login of the same person.
// watchExpiry finds no token and just cancels the timer.
void App::expireLogin() {
  llm_handler_->Logout();
  page_user_->Token.clear();
  watchExpiry();
  keep();
  logger_->Warn("login expired", {{"user", page_user_->Id}});
}

// A kept login that has already run out can expire before the tray is there. The notice is then
// remembered, and ShowTray gives it.
void App::noticeExpired() {
  if (auto tray = currentTray()) {
    tray->Notify(tray::Cause::LoginExpired, {});
  } else {
    expiry_unnoticed_ = true;
  }
}

// A file of its own beside the session's: for a SessionPath of a/b.json it is a/language.json. The
// choice thus outlives a logout, which removes the session file.
std::filesystem::path App::languagePath() const {
  return std::filesystem::path(opts_->SessionPath).parent_path() / "language.json";
}

// Needs the options and not the start, so it can be asked before the service runs.
std::string App::KeptLanguage() {
  ParseOptions();
  return kept::LoadLanguage(languagePath());
}

// Refuses an unknown language before waiting for the start. The tray changes language even when
// the choice cannot be saved.
Error App::SetLanguage(const std::string& language) {
  if (language != "en" && language != "zh-Hans") return Errorf("takes \"zh-Hans\" or \"en\", got \"{}\"", language);
  WaitStarted();
  const auto l = language == "en" ? tray::Language::En : tray::Language::Zh;
  {
    std::lock_guard lock(kept_mu_);
    language_ = l;
    // kept_language_ changes only after a successful save, so after a failed one the same choice,
    // made again, tries to write again.
    if (kept_language_ != language) {
      if (auto err = kept::SaveLanguage(languagePath(), language)) {
        logger_->Warn("language not kept", {{"error", err}});
      } else {
        kept_language_ = language;
      }
    }
  }
  if (auto tray = currentTray()) tray->Change([l](tray::State& s) { s.language = l; });
  return {};
}

// Said by the history methods while recording is off.
constexpr std::string_view kHistoryOff = "request history is off (--history.off)";

// The query is checked before the wait, so a malformed one fails at once. With recording off the
// answer is an empty page that carries the reason in `unavailable`, not an error, and has the
// shape the page expects.
Result<bj::value> App::ListRequests(const bj::value& query) {
  auto q = history::ParseQuery(query);
  if (!q) return q.error();
  WaitStarted();
  if (!history_) return history::ToJson(history::Page{.page = q->page, .size = q->size, .unavailable = std::string(kHistoryOff)});
  return history::ToJson(history_->List(*q));
}

// The range is read against the present moment. As in ListRequests, recording that is off is
// answered with a summary giving the reason.
Result<bj::value> App::RequestSummary(const bj::value& range) {
  auto r = history::ParseRange(range, NowUnixMs());
  if (!r) return r.error();
  WaitStarted();
  if (!history_) return history::ToJson(history::Summary{.from = r->from, .to = r->to, .unavailable = std::string(kHistoryOff)});
  return history::ToJson(history_->Summarize(*r));
}

bj::value App::ClearRequests() {
  WaitStarted();
  if (!history_) return history::ToJson(history::Cleared{.unavailable = std::string(kHistoryOff)});
  // The bodies go with their records.
  recent_->Clear();
  return history::ToJson(history_->Clear());
}

// When the call is not kept, the answer gives the limits on calls and bytes instead, from which
// the page can say how much is kept; with recording off these are the defaults.
bj::value App::RecentCall(std::int64_t id) {
  WaitStarted();
  auto call = recent_ ? recent_->Find(id) : nullptr;
  if (!call) {
    const recent::Limits limits = recent_ ? recent_->limits() : recent::Limits{};
    return bj::object{{"kept", false},
                      {"calls", static_cast<std::uint64_t>(limits.calls)},
                      {"bytes", static_cast<std::uint64_t>(limits.bytes)}};
  }
  return bj::object{{"kept", true},
                    {"target", call->target},
                    {"stream", call->stream},
                    {"request", call->request},
                    {"answer", call->answer}};
}

// Sends the kept request through the program's own listener with the key it was first made with,
// so it takes the path of an ordinary local call. An error comes back only when nothing could be
// sent; a refused or failed call is a normal answer with its status and failure.
Result<bj::value> App::RerunRequest(std::int64_t id) {
  WaitStarted();
  auto call = recent_ ? recent_->Find(id) : nullptr;
  if (!call) return Errorf("record {}: its request is no longer kept", id);
  const std::uint16_t port = http_server_->Port();
  if (port == 0) return Error("the local API is not listening");
  logger_->Info("re-running a request", {{"record", id}, {"target", call->target}});
  const auto started = std::chrono::steady_clock::now();
  // Holds up the calling thread until the answer is there or rerun_timeout_ has passed.
  auto x = PostLocalApi(srv_->Executor(), port, call->target, call->key, call->request, rerun_timeout_,
                        recent_->limits().bytes);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return bj::value(bj::object{{"status", x.status},
                              {"failure", x.failure},
                              {"ms", ms},
                              {"stream", call->stream},
                              {"answer", std::move(x.body)}});
}

namespace {

// A name no file in `folder` has yet: pellorand-requests-<local time>[-N].<ext>.
std::filesystem::path FreshExportPath(const std::filesystem::path& folder, std::string_view ext) {
  // Tries the plain name first and then counts from 2: with the stem S and the extension csv,
  // S.csv, S-2.csv, S-3.csv. Two exports within the same second thus get different files.
  const auto now = static_cast<std::time_t>(NowUnixMs() / 1000);
  const auto stem = fmt::format("pellorand-requests-{:%Y%m%d-%H%M%S}", fmt::localtime(now));
  for (int n = 1;; ++n) {
    const auto name = n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}-{}.{}", stem, n, ext);
    // Passed as UTF-8 text explicitly, so that Windows does not read the name in its own code
    // page.
    auto path = folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
    std::error_code ec;
    // If the check itself fails, exists answers false and this path is returned: the loop ends,
    // and opening the file reports the trouble.
    if (!std::filesystem::exists(path, ec)) return path;
  }
}

// Gives the path as UTF-8 on every platform, for JSON and the log; path::string() would use the
// native narrow encoding on Windows. The characters are copied because u8string is a separate type
// in C++20.
std::string PathText(const std::filesystem::path& p) {
  const auto u = p.u8string();
  return {u.begin(), u.end()};
}

}  // namespace

// Writes the matching records to a new file in the downloads folder and answers its path and
// count. Query and format are checked before anything is waited for or created. The flush may run
// out of time; the export then goes on with what has reached the disk.
Result<bj::value> App::ExportRequests(const bj::value& query, const std::string& format) {
  auto q = history::ParseQuery(query);
  if (!q) return q.error();
  auto f = history::ParseFormat(format);
  if (!f) return f.error();
  WaitStarted();
  if (!history_) return Error(std::string(kHistoryOff));
  // The calls of the last moments are in the file too.
  (void)history_->Flush(kHistoryStopWait);
  auto folder = install::DownloadsFolder();
  if (!folder) return folder.error();
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return Errorf("make {}: {}", PathText(*folder), ec.message());
  const auto path = FreshExportPath(*folder, history::FormatExtension(*f));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("write {}: cannot create the file", PathText(path));
  // Reads the history file itself and not the store, which is why the store was flushed before.
  auto written = history::ExportRecords(opts_->History.Path, *q, 0, *f, [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return out ? Error() : Errorf("write {}: the disk refused", PathText(path));
  });
  // Closed here and not by the destructor: the last buffered bytes are written now, and a failure
  // to write them shows in `out`, which is tested next.
  out.close();
  if (!written || !out) {
    // A file cut short is not left behind to be taken for a whole export.
    std::filesystem::remove(path, ec);
    return written ? Errorf("write {}: the disk refused", PathText(path)) : written.error();
  }
  logger_->Info("requests exported", {{"path", PathText(path)}, {"count", *written}});
  return bj::value(bj::object{{"path", PathText(path)}, {"count", *written}});
}

std::string App::localApiBase() const {
  // Callers on this machine reach the service on loopback whatever address it listens on.
  return fmt::format("http://127.0.0.1:{}{}/v1", http_server_->Port() ? http_server_->Port() : opts_->Http.Port,
                     opts_->Http.Path);
}

bj::value App::ListModelNames() {
  WaitStarted();
  return names::ToJson(model_names_->List());
}

// Answers with the list read back from model_names_ and not with the argument, so the page shows
// what is now in force.
Result<bj::value> App::SetModelNames(const bj::value& rules) {
  auto parsed = names::RulesFromJson(rules);
  if (!parsed) return parsed.error();
  WaitStarted();
  if (auto err = model_names_->Set(*parsed)) return err;
  logger_->Info("model names set", {{"count", static_cast<std::int64_t>(parsed->size())}});
  return names::ToJson(model_names_->List());
}

bj::value App::LocalApi() {
  WaitStarted();
  // An Error is true when there is one, so `!status` means the listener is running. A pause is
  // reported through the same Error, by its code, and must be told apart from a failure.
  const auto status = http_server_->Status();
  const bool paused = status.Code() == server::Errc::paused;
  return bj::object{{"base_url", localApiBase()},
                    {"listening", !status},
                    {"paused", paused},
                    {"error", status ? (paused ? std::string("paused") : listen_error_) : std::string()}};
}

// Resuming starts the listener again and can fail as at the program's start, for instance when
// another program took the port meanwhile; the reason is stored and shown in the same way.
Error App::SetPaused(bool paused) {
  WaitStarted();
  if (paused) {
    if (auto err = http_server_->Pause()) return err;
    logger_->Info("local API paused", {{"port", opts_->Http.Port}});
  } else {
    if (auto err = http_server_->Startup()) {
      listen_error_ = listenFailure(err);
      trayChanged();
      noticePortTaken();
      return Error(listen_error_);
    }
    // Otherwise the reason of an earlier failure would still be there for fillListening and
    // LocalApi to show after a later one.
    listen_error_.clear();
    logger_->Info("local API resumed", {{"port", opts_->Http.Port}});
  }
  trayChanged();
  return {};
}

namespace {

// Three cases: no place to start from, which makes the setting unavailable; a place whose state
// could not be read or changed, shown as off with the error; and a known state with an empty
// error.
bj::value AutostartJson(const Result<autostart::Place>& place, const Result<bool>& on) {
  if (!place) return bj::object{{"on", false}, {"available", false}, {"error", place.error().Text()}};
  return bj::object{{"on", on && *on}, {"available", true}, {"error", on ? std::string() : on.error().Text()}};
}

}  // namespace

bj::value App::Autostart() {
  const auto place = autostart::ThisProgram();
  if (!place) return AutostartJson(place, false);
  return AutostartJson(place, autostart::Enabled(*place));
}

// Does not wait for the start, as the tray's menu can call it earlier; hence the checks that
// logger_ exists.
bj::value App::SetAutostart(bool on) {
  const auto place = autostart::ThisProgram();
  if (!place) return AutostartJson(place, false);
  if (auto err = on ? autostart::Enable(*place) : autostart::Disable(*place)) {
    if (logger_) logger_->Warn("start with the session not changed", {{"error", err}});
    // The Error becomes a failed Result<bool>, so the answer says available but not on, with the
    // reason.
    return AutostartJson(place, err);
  }
  if (logger_) logger_->Info(on ? "starts with the session" : "no longer starts with the session");
  trayChanged();
  // The state is read back from the system instead of being taken from `on`.
  return AutostartJson(place, autostart::Enabled(*place));
}

// Can run before the start is complete, when http_server_ and llm_handler_ may not exist: it then
// reports Starting and touches neither. The order of the checks matters afterwards: a pause is
// looked at before listen_error_, so that a chosen pause is not shown as a failure.
void App::fillListening(tray::State& s) const {
  if (!started_.Raised()) {
    s.api = tray::ApiState::Starting;
    return;
  }
  s.api_address = localApiBase();
  s.port = static_cast<int>(opts_->Http.Port);
  const auto status = http_server_->Status();
  if (!status) {
    s.api = tray::ApiState::Listening;
  } else if (status.Code() == server::Errc::paused) {
    s.api = tray::ApiState::Paused;
  } else if (listen_error_.starts_with("port ")) {
    s.api = tray::ApiState::PortTaken;
  } else {
    s.api = tray::ApiState::Failed;
    s.api_error = listen_error_.empty() ? status.Text() : listen_error_;
  }
  const auto user = llm_handler_->User();
  s.logged_in = user.Id != 0 && !user.Token.empty();
  s.keys = llm_handler_->ListKeys();
}

// Leaves page_available, the gateway counts and in_flight at their defaults, since they are not
// known here. Whoever applies this state to a live tray must carry them over, as trayChanged does.
tray::State App::TrayState() {
  tray::State s;
  fillListening(s);
  s.language = language_;
  const auto place = autostart::ThisProgram();
  s.autostart_available = place.ok();
  if (place) {
    auto on = autostart::Enabled(*place);
    s.autostart = on && *on;
  }
  return s;
}

// Hands out a copy of the pointer, so the caller can use the tray after the lock is released. Null
// until ShowTray has succeeded.
std::shared_ptr<tray::Tray> App::currentTray() {
  std::lock_guard lock(tray_mu_);
  return tray_;
}

void App::noticePortTaken() {
  auto tray = currentTray();
  if (tray && listen_error_.starts_with("port ")) tray->Notify(tray::Cause::PortTaken, std::to_string(opts_->Http.Port));
}

// Counts the connected gateways for the tray and gives a notice for one that stays away. With a
// notice time of one minute, a gateway lost at 0 s and back at 20 s causes none; one still away at
// 60 s causes one.
void App::gatewayChanged(const std::string& address, bool connected) {
  auto tray = currentTray();
  if (!tray) return;
  int up = 0, total = 0;
  {
    std::lock_guard lock(gateways_mu_);
    // The first report of an address creates its entry, so it counts in the total from then on,
    // connected or not.
    auto& g = gateways_[address];
    g.connected = connected;
    if (connected && g.unreachable) {
      g.unreachable->cancel();
      g.unreachable.reset();
    } else if (!connected && !g.unreachable) {
      // Set only if no timer is running: repeated reports of a lost connection while redialling do
      // not push the notice back.
      g.unreachable = std::make_shared<boost::asio::steady_timer>(srv_->Executor(), unreachable_notice_);
      g.unreachable->async_wait([this, address, timer = g.unreachable](const boost::system::error_code& ec) {
        if (ec) return;
        {
          std::lock_guard lock(gateways_mu_);
          auto it = gateways_.find(address);
          // As with the login's expiry, a timer replaced or dropped after it fired arrives without
          // an error code; the pointer tells whether it still counts.
          if (it == gateways_.end() || it->second.unreachable != timer) return;
          // Lets a later loss of the same gateway set a timer of its own.
          it->second.unreachable.reset();
        }
        if (auto t = currentTray()) t->Notify(tray::Cause::GatewayUnreachable, address);
      });
    }
    for (const auto& [_, state] : gateways_) {
      ++total;
      up += state.connected ? 1 : 0;
    }
  }
  tray->Change([up, total](tray::State& s) {
    s.gateways_connected = up;
    s.gateways_total = total;
  });
}

// Brings the tray up to date with what App knows now. Without a tray nothing is lost, since
// ShowTray takes the whole state when it makes one.
void App::trayChanged() {
  auto tray = currentTray();
  if (!tray) return;
  const tray::State now = TrayState();
  tray->Change([&now](tray::State& s) {
    // These four are written by others: page_available by ShowTray, the counts by gatewayChanged,
    // in_flight by the handler's watcher. Without saving them across the assignment, two calls in
    // progress would show as none until the next change.
    const auto page = s.page_available;
    const auto connected = s.gateways_connected;
    const auto total = s.gateways_total;
    const auto in_flight = s.in_flight;
    s = now;
    s.page_available = page;
    s.gateways_connected = connected;
    s.gateways_total = total;
    s.in_flight = in_flight;
  });
}

// The tray is published only after Show has succeeded; on failure App goes on as if there were
// none. An empty open_page means that the menu has no page to open.
Error App::ShowTray(std::unique_ptr<tray::Icon> icon, std::function<void()> open_page, std::function<void()> quit) {
  tray::Actions actions;
  actions.open_page = std::move(open_page);
  actions.quit = std::move(quit);
  // The menu's choices run on the icon's thread, which must not wait for the listener.
  actions.set_paused = [this](bool paused) {
    std::thread([this, paused] {
      if (auto err = SetPaused(paused)) logger_->Warn("local API not resumed", {{"error", err}});
    }).detach();
  };
  // The answer is meant for the page; the tray learns of a successful change through trayChanged.
  actions.set_autostart = [this](bool on) { (void)SetAutostart(on); };
  tray::State initial = TrayState();
  // Read before `actions` is moved into the tray, which would leave open_page unspecified.
  initial.page_available = static_cast<bool>(actions.open_page);
#ifdef _WIN32
  constexpr auto shell = tray::EnvShell::Cmd;
#else
  constexpr auto shell = tray::EnvShell::Posix;
#endif
  auto tray = std::make_shared<tray::Tray>(std::move(icon), std::move(actions), std::move(initial), shell);
  if (auto err = tray->Show()) return err;
  {
    std::lock_guard lock(tray_mu_);
    tray_ = std::move(tray);
  }
  // Set after tray_, so that a callback which sees the flag also finds the tray.
  has_tray_ = true;
  // The start-up sequence may have finished while the icon was made.
  trayChanged();
  // Reads and clears the flag in one step, so a remembered expiry is told once.
  if (expiry_unnoticed_.exchange(false)) noticeExpired();
  return {};
}

// Tries the key and model through the program's own listener and not directly against the bridge,
// so the local API is tested along with them. A listener that is not running is an outcome of the
// test, not an error.
bj::value App::TestConnection(const std::string& key, const std::string& model) {
  WaitStarted();
  const std::uint16_t port = http_server_->Port();
  if (port == 0) return ToJson(ProbeResult{.outcome = "the local API is not listening"});
  return ToJson(ProbeLocalApi(srv_->Executor(), port, opts_->Http.Path, key, model));
}

namespace {

// A null counts as an empty string; callers that need a value check for that themselves. The index
// counts from 0 and the message from 1: index 1 is reported as "argument 2".
Result<std::string> StringArg(std::string_view method, const bj::value& v, std::size_t index) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Errorf("{}: argument {} must be a string, got {}", method, index + 1, json::KindName(v));
  return std::string(v.get_string());
}

// A null counts as an empty list. One element that is not a string refuses the whole list, so no
// key is added from a partly valid one.
Result<std::vector<std::string>> StringListArg(std::string_view method, const bj::value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Errorf("{}: argument 1 must be an array of strings, got {}", method, json::KindName(v));
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return Errorf("{}: every key must be a string, got {}", method, json::KindName(e));
    out.emplace_back(e.get_string());
  }
  return out;
}

// A history record's id: a whole number above 0.
Result<std::int64_t> RecordIdArg(std::string_view method, const bj::value& v) {
  boost::system::error_code ec;
  // Takes a number that converts exactly: 5 and 5.0 both give 5, while 5.5 and the text "5" set
  // the error code.
  const auto id = v.to_number<std::int64_t>(ec);
  if (!ec && id > 0) return id;
  return Errorf("{}: argument 1 must be a record id, got {}", method, json::KindName(v));
}

// A bound method as the page calls it: its name, how many arguments it takes, and what it does with
// them once their count is right. The published list, the dispatch and the browser listener's
// routes (made from the published list) all come from this one table.
struct BoundMethod {
  std::string_view name;
  std::size_t min_args;
  std::size_t max_args;
  // A plain function pointer, so the entries cannot capture anything: they get the App and the
  // arguments from Call.
  Result<bj::value> (*call)(App& app, std::string_view name, const bj::array& args);
};

// An entry may index as many arguments as its min_args promises, since Call refuses fewer; the
// entries with an optional argument test args.empty() first. A new method needs its limits set to
// match what its function reads.
const BoundMethod kBoundMethods[] = {
    {"ListModels", 0, 0,
     [](App& app, std::string_view, const bj::array&) -> Result<bj::value> {
       auto list = app.ListModels();
       // No list at all is answered as null, which the page can tell from an empty array.
       if (!list) return bj::value(nullptr);
       bj::array out;
       for (const auto& m : *list) out.push_back(model::ToJson(m));
       return bj::value(std::move(out));
     }},
    {"AddModel", 1, 1,
     [](App& app, std::string_view, const bj::array& args) -> Result<bj::value> {
       model::Model m;
       if (auto err = model::FromJson(args[0], m)) return Errorf("AddModel: {}", err.Text());
       app.AddModel(m);
       return bj::value(nullptr);
     }},
    {"DeleteModel", 2, 2,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto id = StringArg(name, args[0], 0);
       if (!id) return id.error();
       auto model_name = StringArg(name, args[1], 1);
       if (!model_name) return model_name.error();
       app.DeleteModel(*id, *model_name);
       return bj::value(nullptr);
     }},
    {"Login", 1, 1,
     [](App& app, std::string_view, const bj::array& args) -> Result<bj::value> {
       handler::UserInfo u;
       if (auto err = handler::FromJson(args[0], u)) return Errorf("Login: {}", err.Text());
       app.Login(u);
       return bj::value(nullptr);
     }},
    {"Logout", 0, 0,
     [](App& app, std::string_view, const bj::array&) -> Result<bj::value> {
       app.Logout();
       return bj::value(nullptr);
     }},
    {"ListKeys", 0, 0,
     [](App& app, std::string_view, const bj::array&) -> Result<bj::value> {
       bj::array out;
       for (auto& k : app.ListKeys()) out.emplace_back(k);
       return bj::value(std::move(out));
     }},
    {"AddKeys", 1, 1,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto keys = StringListArg(name, args[0]);
       if (!keys) return keys.error();
       if (auto err = app.AddKeys(*keys)) return Errorf("AddKeys: {}", err.Text());
       return bj::value(nullptr);
     }},
    {"DelKey", 1, 1,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto key = StringArg(name, args[0], 0);
       if (!key) return key.error();
       app.DelKey(*key);
       return bj::value(nullptr);
     }},
    // The filters may be left out altogether.
    {"ListRequests", 0, 1,
     [](App& app, std::string_view, const bj::array& args) -> Result<bj::value> {
       return app.ListRequests(args.empty() ? bj::value(nullptr) : args[0]);
     }},
    {"RequestSummary", 0, 1,
     [](App& app, std::string_view, const bj::array& args) -> Result<bj::value> {
       return app.RequestSummary(args.empty() ? bj::value(nullptr) : args[0]);
     }},
    {"ExportRequests", 2, 2,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto format = StringArg(name, args[1], 1);
       if (!format) return format.error();
       auto done = app.ExportRequests(args[0], *format);
       // App's own errors do not name the method, so the name is put in front here.
       if (!done) return Errorf("{}: {}", name, done.error().Text());
       return done;
     }},
    {"RecentCall", 1, 1,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto id = RecordIdArg(name, args[0]);
       if (!id) return id.error();
       return app.RecentCall(*id);
     }},
    {"RerunRequest", 1, 1,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto id = RecordIdArg(name, args[0]);
       if (!id) return id.error();
       auto done = app.RerunRequest(*id);
       if (!done) return Errorf("{}: {}", name, done.error().Text());
       return done;
     }},
    {"ClearRequests", 0, 0,
     [](App& app, std::string_view, const bj::array&) -> Result<bj::value> { return app.ClearRequests(); }},
    {"LocalApi", 0, 0, [](App& app, std::string_view, const bj::array&) -> Result<bj::value> { return app.LocalApi(); }},
    {"TestConnection", 2, 2,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto key = StringArg(name, args[0], 0);
       if (!key) return key.error();
       auto model = StringArg(name, args[1], 1);
       if (!model) return model.error();
       // StringArg turns a null into an empty string, so this check refuses nulls as well.
       if (key->empty() || model->empty()) return Errorf("{}: takes a key and a model", name);
       return app.TestConnection(*key, *model);
     }},
    {"GetAutostart", 0, 0,
     [](App& app, std::string_view, const bj::array&) -> Result<bj::value> { return app.Autostart(); }},
    {"SetAutostart", 1, 1,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       if (!args[0].is_bool()) return Errorf("{}: argument 1 must be true or false, got {}", name, json::KindName(args[0]));
       return app.SetAutostart(args[0].get_bool());
     }},
    {"KeptSession", 0, 0,
     [](App& app, std::string_view, const bj::array&) -> Result<bj::value> { return app.KeptSession(); }},
    {"LoginExpired", 1, 1,
     [](App& app, std::string_view, const bj::array& args) -> Result<bj::value> {
       handler::UserInfo u;
       if (auto err = handler::FromJson(args[0], u)) return Errorf("LoginExpired: {}", err.Text());
       app.LoginExpired(u);
       return bj::value(nullptr);
     }},
    {"SetLanguage", 1, 1,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto language = StringArg(name, args[0], 0);
       if (!language) return language.error();
       if (auto err = app.SetLanguage(*language)) return Errorf("{}: {}", name, err.Text());
       return bj::value(nullptr);
     }},
    {"ListModelNames", 0, 0,
     [](App& app, std::string_view, const bj::array&) -> Result<bj::value> { return app.ListModelNames(); }},
    {"SetModelNames", 1, 1,
     [](App& app, std::string_view name, const bj::array& args) -> Result<bj::value> {
       auto set = app.SetModelNames(args[0]);
       if (!set) return Errorf("{}: {}", name, set.error().Text());
       return set;
     }},
};

}  // namespace

// Built from the table at the first call and kept, in the table's order; the language makes the
// first call safe to race with others.
const std::vector<std::string>& App::MethodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& m : kBoundMethods) out.emplace_back(m.name);
    return out;
  }();
  return names;
}

// Finds the method by its exact name and passes on its result or error. The count is checked
// before the entry runs, because the entries index `args` without looking at its size.
Result<bj::value> App::Call(const std::string& method, const bj::array& args) {
  for (const auto& m : kBoundMethods) {
    if (m.name != method) continue;
    if (args.size() < m.min_args || args.size() > m.max_args) {
      if (m.min_args == m.max_args) return Errorf("{}: takes {} argument(s), got {}", method, m.max_args, args.size());
      // The entries whose limits differ have a minimum of 0, so what fails here is too many
      // arguments, and the text speaks of the maximum alone. An entry with a higher minimum and an
      // optional argument would need another message.
      return Errorf("{}: takes at most {} argument, got {}", method, m.max_args, args.size());
    }
    return m.call(*this, m.name, args);
  }
  return Errorf("App has no method {}", method);
}

}  // namespace pellorand::app
