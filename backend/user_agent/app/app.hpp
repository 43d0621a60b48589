#pragma once
// The application object: the seam between the window shell and the service components. The shell
// calls its hooks and publishes its eight methods to the page.
#include <cstdint>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "backend/user_agent/config/config.hpp"
#include "backend/user_agent/handler/handler.hpp"
#include "backend/user_agent/model/model.hpp"
#include "core/embed/embed.hpp"
#include "core/logging/logger.hpp"
#include "core/option/options.hpp"
#include "core/tray/tray.hpp"
#include "core/utils/signal.hpp"

namespace pellorand::server {
class Server;
class HttpServer;
}  // namespace pellorand::server

namespace pellorand::agent {
class LLMBridgeService;
}

namespace pellorand::history {
class Store;
}

namespace pellorand::names {
class ModelNames;
}

namespace pellorand::kept {
class KeptSession;
}

namespace pellorand::recent {
class RecentCalls;
}

namespace pellorand::app {

class App {
 public:
  // args: the process's arguments without the program name; the start-up sequence appends its own.
  App(const embed::FS& config_fs, std::string log_level, std::vector<std::string> args);
  ~App();

  // The options and the logger, the first steps of the start-up sequence, which the program entry
  // takes before it opens anything: what the command line asks for decides what opens, and the
  // logger is there for whatever opens. Done once; OnStartup does it when nobody has. A failure
  // ends the process with status 1.
  void ParseOptions();
  void Prepare();
  // The start-up sequence. A failure ends the process with status 1 (the error on standard error).
  void OnStartup();
  // `--requests [N]`: prints the newest N records of the request history (since --since) as a
  // table, or as --format jsonl|csv, without starting anything; the process's exit status.
  int PrintRequests();
  // Stops the HTTP service (waiting for requests in flight) and closes the log.
  void OnShutdown();
  // Ends the requests in flight at once, each caller getting its error end ("server cancel"), so
  // that a stop under way no longer waits for them. From any thread.
  void StopNow();

  // The bound methods. Calls made before OnStartup has finished wait for it.
  std::optional<std::vector<model::Model>> ListModels();
  void AddModel(const model::Model& m);
  void DeleteModel(const std::string& id, const std::string& name);
  void Login(const handler::UserInfo& user);
  void Logout();
  std::vector<std::string> ListKeys();
  // Fails for a blank key (the others are added).
  Error AddKeys(const std::vector<std::string>& keys);
  void DelKey(const std::string& key);
  // Beside the described ones: the request history, the local API's address and a test call.
  Result<boost::json::value> ListRequests(const boost::json::value& query);
  Result<boost::json::value> RequestSummary(const boost::json::value& range);
  boost::json::value ClearRequests();
  // The records matching the filters (ListRequests' query; its page left aside) written to a new
  // file in the user's Downloads folder as JSON Lines or CSV ("jsonl", "csv"): {"path", "count"}.
  Result<boost::json::value> ExportRequests(const boost::json::value& query, const std::string& format);
  // The bodies kept in memory of record `id`: {"kept": true, "target", "stream", "request",
  // "answer"}, or {"kept": false, "calls", "bytes"} (how many calls and bytes are kept) when they
  // are not.
  boost::json::value RecentCall(std::int64_t id);
  // Sends the kept request of record `id` again through the local API, presenting the original's
  // key, so that it is relayed and recorded as any call: {"status", "failure", "ms", "stream",
  // "answer"}. Fails when its bodies are not kept.
  Result<boost::json::value> RerunRequest(std::int64_t id);
  boost::json::value LocalApi();
  boost::json::value TestConnection(const std::string& key, const std::string& model);
  // Pauses the local API (its port let go) or listens again; said in the log and the tray.
  Error SetPaused(bool paused);
  // Whether the session starts the program; {"on", "available", "error"}. Setting it answers the same.
  boost::json::value Autostart();
  boost::json::value SetAutostart(bool on);
  // The model names for the person's tools: the rules, and a new list of them (checked, saved,
  // then applied); the list as it now stands.
  // The login the page last handed over, kept across restarts ({"id", "token"}), or null: a page
  // in a browser tab that starts without one of its own takes it from here.
  boost::json::value KeptSession();
  // The page's account calls were refused (status 401) with this login: it has expired. Acted on
  // only while it is the login the program holds, so an old browser tab cannot end a newer one.
  void LoginExpired(const handler::UserInfo& user);
  // The page's language ("zh-Hans" or "en"): the tray and its notices speak it, now and at the next
  // start without the page.
  Error SetLanguage(const std::string& language);
  // The language the page last chose, "" when none was: the next page starts in it.
  std::string KeptLanguage();
  boost::json::value ListModelNames();
  Result<boost::json::value> SetModelNames(const boost::json::value& rules);

  // The bound methods as the shell calls them: JSON arguments in, JSON result out; arguments that
  // do not decode fail the call and change nothing.
  Result<boost::json::value> Call(const std::string& method, const boost::json::array& args);
  static const std::vector<std::string>& MethodNames();

  // Shows the program's state in the notification area through a platform's icon, kept current as
  // it changes; the menu's pause, autostart and quit act through the App (quit: `quit`).
  Error ShowTray(std::unique_ptr<tray::Icon> icon, std::function<void()> open_page, std::function<void()> quit);
  // The tray's state as it stands (what ShowTray starts from).
  tray::State TrayState();

  const option::Options& Options() const { return *opts_; }
  const std::shared_ptr<logging::Logger>& Logger() const { return logger_; }

 private:
  [[noreturn]] void Fatal(const Error& err);
  void WaitStarted();
  std::string localApiBase() const;
  // The kept session read at start: its login and its keys' digests take effect at once.
  void restoreKept(const std::string& bootstrap_key);
  // Writes what the page has handed over so far (kept_mu_ held); a failure is logged.
  void keep();
  // Watches the expiry of the login the page handed over, when its token tells it (kept_mu_ held).
  void watchExpiry();
  // The login is no longer accepted (kept_mu_ held): calls are refused as while logged out, the
  // kept keys and models stay the person's until they log out, the kept token goes.
  void expireLogin();
  // The notice that the login expired, given when there is a tray, else when one is shown.
  void noticeExpired();
  std::filesystem::path languagePath() const;
  // Why the local API does not listen, in the words of the most likely cause.
  std::string listenFailure(const Error& err) const;
  // Brings the tray's copy of the state up to date (after each change of what it shows).
  void trayChanged();
  void fillListening(tray::State& s) const;
  // The notice that another program holds the local API's port, when it does.
  void noticePortTaken();
  std::shared_ptr<tray::Tray> currentTray();
  // A gateway client's connection came or went; one not connected for `unreachable_notice` is
  // noticed.
  void gatewayChanged(const std::string& address, bool connected);

  std::shared_ptr<server::Server> srv_;
  config::Config cfg_;
  const embed::FS& config_fs_;
  std::shared_ptr<logging::Logger> logger_;
  std::string log_level_;
  std::shared_ptr<server::HttpServer> http_server_;
  std::shared_ptr<model::ModelManager> model_manager_;
  std::shared_ptr<handler::LLMHandler> llm_handler_;
  std::shared_ptr<agent::LLMBridgeService> bridge_;
  std::shared_ptr<history::Store> history_;  // none when recording is off
  std::shared_ptr<recent::RecentCalls> recent_;  // with the history only: its records' ids find them
  std::chrono::milliseconds rerun_timeout_{0};
  std::shared_ptr<names::ModelNames> model_names_;
  std::shared_ptr<kept::KeptSession> kept_;
  // Orders the changes the page makes with their writing, so the file follows the last of them.
  std::mutex kept_mu_;
  std::optional<handler::UserInfo> page_user_;  // the page's login, kept or handed over; none after Logout
  std::vector<model::Model> page_models_;        // the models the page added, kept or handed over
  // Models of the kept file not yet handed over again: the page's AddModel replaces such a record
  // rather than adding a second one.
  std::vector<model::Model> restored_models_;
  std::string bootstrap_digest_;                 // the environment's key, never kept: it comes again
  // Fires when the page's login token says it expires (kept_mu_ guards it).
  std::shared_ptr<boost::asio::steady_timer> expiry_;
  std::atomic<bool> expiry_unnoticed_{false};  // it expired before a tray was there to say so
  std::atomic<tray::Language> language_{tray::Language::Zh};
  std::string kept_language_;  // as the file holds it (kept_mu_)
  // Why the local API does not listen; empty while it does. Set before started_.
  std::string listen_error_;

  // Guards the tray's pointer, which ShowTray sets once.
  std::mutex tray_mu_;
  std::shared_ptr<tray::Tray> tray_;
  std::atomic<bool> has_tray_{false};  // read on every call: the lock only when there is a tray
  // The gateways dialled so far, whether each is connected, and the timer of each one that is not.
  std::mutex gateways_mu_;
  struct GatewayState {
    bool connected = false;
    std::shared_ptr<boost::asio::steady_timer> unreachable;
  };
  std::map<std::string, GatewayState> gateways_;
  std::chrono::milliseconds unreachable_notice_{std::chrono::minutes(1)};

  std::vector<std::string> args_;
  std::shared_ptr<option::Options> opts_;
  Signal started_;
};

}  // namespace pellorand::app
