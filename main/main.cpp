// Program entry: the application object with its page in a window, in the person's browser, or
// with the local service alone; one such program per person.
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/user_agent/app/app.hpp"
#include "core/autostart/autostart.hpp"
#include "core/console/console.hpp"
#include "core/embed/embed.hpp"
#include "core/install/install.hpp"
#include "core/instance/instance.hpp"
#include "core/logging/process_log.hpp"
#include "core/option/options.hpp"
#include "core/option/version.hpp"
#include "core/shell/browser/browser.hpp"
#include "core/shell/face.hpp"
#include "core/shell/module.hpp"
#include "core/utils/env.hpp"
#include "core/utils/json.hpp"
#include "core/utils/shutdown.hpp"
#include "core/utils/user_folder.hpp"

#ifdef PELLORAND_HAVE_WINDOW
#include "core/shell/icon.hpp"
#endif
#ifdef PELLORAND_HAVE_WIN32_TRAY
#include "core/tray/tray.hpp"
#include "core/tray/win32/win32.hpp"
#endif

#ifndef PELLORAND_NO_WINDOW_TEXT
#define PELLORAND_NO_WINDOW_TEXT "built without a window"
#endif

namespace {

using namespace pellorand;

// These options are looked at before the start-up sequence parses the rest, since they decide
// whether anything starts at all; like every option they count only before "--".
bool AskedFor(const std::vector<std::string>& args, std::string_view option) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == option) return true;
  }
  return false;
}

using logging::Say;

// What the page is told: the service addresses (without these variables the page keeps its own
// defaults; a value that is not an address ends the program), the program's version, the language
// the person last chose (none: the page's default), and that it shows in a window (the browser
// backend says otherwise).
std::string PageConfig(const std::string& locale) {
  boost::json::object cfg{{"mode", "window"}, {"version", option::VersionText()}};
  if (!locale.empty()) cfg["locale"] = locale;
  for (const auto& [var, key] : {std::pair{"PELLORAND_ACCOUNT_URL", "accountBaseUrl"},
                                 std::pair{"PELLORAND_STATS_URL", "statsBaseUrl"}}) {
    auto url = env::HttpUrl(var);
    if (!url) logging::Fatal(url.error().Text());
    if (*url) cfg[key] = **url;
  }
  auto text = json::Encode(cfg);
  return text ? text.value() : "{}";
}

// The window module when a window may be wanted and can open; else why not. Loading it costs
// some 170 libraries, so nobody loads it who asked for something else.
Error FindWindow(const option::Options& opts, const shell::ModuleApi** window) {
  if (opts.Headless || opts.Ui == "none" || opts.Ui == "browser") return Error("no window asked for");
#ifdef PELLORAND_HAVE_WINDOW
  auto loaded = shell::LoadModule();
  if (!loaded) return loaded.error();
  if (!(*loaded)->display_available()) return Error("no display available");
  *window = *loaded;
  return {};
#else
  return Error(PELLORAND_NO_WINDOW_TEXT);
#endif
}

// The key of the one-program-per-person lock: a program told to use another local API port is
// another program (a test's, a second account's).
std::string InstanceKey() {
  auto port = env::Integer("PELLORAND_HTTP_PORT", 1, 65535, "a port");
  if (!port) logging::Fatal(port.error().Text());
  return *port ? std::to_string(**port) : "default";
}

// `--start-with-session on|off`: the entry written or removed, and what the person is told.
int SetStartWithSession(bool on) {
  auto place = autostart::ThisProgram();
  Error err = place ? (on ? autostart::Enable(*place) : autostart::Disable(*place)) : place.error();
  if (err) {
    Say("start with the session: " + err.Text());
    return 1;
  }
  Say(on ? "pellorand starts with your session (" + place->where + ")" : "pellorand no longer starts with your session");
  return 0;
}

shell::browser::Settings BrowserSettings(const std::string& private_folder, std::shared_ptr<logging::Logger> logger,
                                         bool open_at_start) {
  shell::browser::Settings bs;
  auto port = env::Integer("PELLORAND_UI_PORT", 0, 65535, "a port");
  if (!port) logging::Fatal(port.error().Text());
  if (*port) bs.port = static_cast<std::uint16_t>(**port);
  bs.command = env::Text("PELLORAND_BROWSER").value_or("");
  bs.private_folder = private_folder;
  bs.logger = std::move(logger);
  bs.ca_file = env::Text("PELLORAND_CA_FILE").value_or("");
  bs.open_at_start = open_at_start;
  return bs;
}

// What a later start is told the running program did.
std::string Shown(shell::Face face, const shell::ModuleApi* shown) {
  if (shown) shown->present();
  switch (face) {
    case shell::Face::Window:
      return "it brought its window to the front";
    case shell::Face::Browser:
      return "it opened its page in your browser again";
    case shell::Face::None:
      break;
  }
  return "it runs without a window (the local API only); stop it first to start pellorand with one";
}

// The notification-area icon, where the window module has one (Linux: the indicator library) and
// a desktop shows it: beside the window, on the window's loop; beside the page in a browser, on a
// loop of its own. Without it the program runs as it did.
void ShowTray(app::App& app, shell::Face face, const shell::ModuleApi* shown, const ShutdownRequests& shutdown) {
#if defined(PELLORAND_HAVE_WIN32_TRAY)
  // Without a console the program lives in the notification area: closing the browser tab leaves
  // it there, and its menu's quit stops it as Ctrl-C does.
  (void)face;
  std::function<void()> open_page;
  if (shown) open_page = [shown] { shown->present(); };
  if (auto err = app.ShowTray(tray::NewWin32Icon(), std::move(open_page), [first = shutdown.first] { first->Raise(); })) {
    app.Logger()->Warn("no tray icon", {{"error", err.Text()}});
  } else {
    app.Logger()->Info("tray icon added");
  }
#elif defined(PELLORAND_HAVE_WINDOW)
  if (face == shell::Face::None || !shown) return;
  auto tray = shell::LoadTray();
  if (!tray) return;
  auto icon = (*tray)->new_icon(face == shell::Face::Browser);
  if (!icon) {
    app.Logger()->Info("no tray icon", {{"reason", icon.error()}});
    return;
  }
  auto err = app.ShowTray(
      std::move(icon).value(), [shown] { shown->present(); },
      [first = shutdown.first] { first->Raise(); });
  if (err) app.Logger()->Info("no tray icon", {{"reason", err}});
#endif
}

// A second stop request ends the calls in progress instead of waiting for them. It may come at any
// time, also while main is leaving (the installer's request, another Ctrl-C): it reaches the
// application only while this lives, which is less long than the application.
class StopNowOnRequest {
 public:
  StopNowOnRequest(const SignalPtr& again, app::App& app) : state_(std::make_shared<State>()) {
    state_->app = &app;
    again->OnRaise([s = state_] {
      std::lock_guard lock(s->mu);
      if (s->app) s->app->StopNow();
    });
  }
  ~StopNowOnRequest() {
    std::lock_guard lock(state_->mu);
    state_->app = nullptr;
  }
  StopNowOnRequest(const StopNowOnRequest&) = delete;
  StopNowOnRequest& operator=(const StopNowOnRequest&) = delete;

 private:
  struct State {
    std::mutex mu;
    app::App* app = nullptr;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto output = console::Connect(AskedFor(args, console::kOwnConsoleOption));
  if (const auto info = option::InfoRequest(args)) {
    std::fwrite(info->data(), 1, info->size(), stdout);
    return 0;
  }
  const auto installed = install::EnterDataFolder(args);
  if (!installed) {
    Say(installed.error().Text());
    return 1;
  }
  const ShutdownRequests shutdown = MakeShutdownRequests();
  // The installer asks before it replaces the program's files, and waits only so long: a stop now.
  if (*installed) {
    install::OnStopRequest([shutdown] {
      shutdown.first->Raise();
      shutdown.again->Raise();
    });
  }
  app::App app(embed::Config(), "debug", args);
  if (AskedFor(args, "--requests")) return app.PrintRequests();
  app.ParseOptions();
  // Checked in every mode, so that a mistake shows at once rather than on the first windowed start.
  const std::string page_config = PageConfig(app.KeptLanguage());
  const auto& opts = app.Options();
  if (!opts.StartWithSession.empty()) return SetStartWithSession(opts.StartWithSession == "on");

  const shell::ModuleApi* window = nullptr;
  const Error no_window = FindWindow(opts, &window);
  auto choice = shell::ChooseFace(shell::FaceOptions{
      .ui = opts.Ui, .headless = opts.Headless, .no_window = no_window, .desktop = shell::browser::DesktopSession()});
  if (!choice) logging::Fatal(choice.error().Text());

  // One program per person: a later start hands over to the running one and ends.
  std::string folder;
  std::unique_ptr<instance::Holder> holder;
  if (auto user_folder = UserFolder(); !user_folder) {
    Say(user_folder.error().Text() + "; not looking for a pellorand already running");
  } else {
    folder = *user_folder;
    instance::Settings is;
    is.folder = folder;
    is.key = InstanceKey();
    auto claim = instance::Claim(is);
    if (!claim) {
      Say(claim.error().Text());
      return 1;
    }
    if (auto* handover = std::get_if<instance::Handover>(&*claim)) {
      Say("already running for you: " + handover->answer);
      return 0;
    }
    holder = std::move(std::get<std::unique_ptr<instance::Holder>>(*claim));
  }
  if (!choice->note.empty()) Say(choice->note);
  app.Prepare();
  if (output == console::Output::None) {
    app.Logger()->Info("no console: the program's output goes to its log files only");
  }

  const shell::ModuleApi* face = nullptr;
  if (choice->face == shell::Face::Window) face = window;
  if (choice->face == shell::Face::Browser) face = shell::browser::Shell(BrowserSettings(folder, app.Logger(), !opts.Autostart));
  if (holder) {
    const auto kind = choice->face;
    if (auto err = holder->Serve(app.Logger(), [kind, face] { return Shown(kind, face); })) {
      Say("a later start can not reach this one: " + err.Text());
    }
  }

  const StopNowOnRequest stop_now(shutdown.again, app);
  ShowTray(app, choice->face, face, shutdown);

  if (!face) {
    app.OnStartup();
    shutdown.first->Wait();
    app.OnShutdown();
    return 0;
  }

  shell::WindowSettings settings;
  settings.title = "pellorand";
  settings.width = 1100;
  settings.height = 733;
  settings.min_width = 900;
  settings.min_height = 600;
  settings.resizable = true;
  settings.background = shell::Color{255, 255, 255, 0};
#ifdef PELLORAND_HAVE_WINDOW
  if (auto icon = embed::Icon().ReadFile(std::string(shell::kIconPath))) settings.icon_png = *icon;
#endif
  settings.page_config_json = page_config;
  // WebKitWebDriver starts the program with this option for system tests. A driving session can
  // do anything the page can, bound methods included, so the shell allows one only when asked.
  settings.automation = AskedFor(args, "--automation");
  // Started with the session: the page waits until the person asks for it.
  settings.hidden = opts.Autostart;

  shell::BoundObject bound{"App", {}};
  for (const auto& name : app::App::MethodNames()) {
    bound.methods.emplace_back(name, [&app, name](const boost::json::array& a) { return app.Call(name, a); });
  }
  shutdown.first->OnRaise([face] { face->request_close(); });
  auto err = face->run_window(settings, embed::Web(), {std::move(bound)},
                              shell::Hooks{.on_startup = [&] { app.OnStartup(); }, .on_shutdown = [&] { app.OnShutdown(); }});
  if (err) {
    logging::ProcessLog(err.Text());
    return 1;
  }
  return 0;
}
