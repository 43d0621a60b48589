// Program entry: the application object in a window, or the local service alone without one.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "backend/user_agent/api/app.hpp"
#include "core/embed/embed.hpp"
#include "core/install/install.hpp"
#include "core/logging/process_log.hpp"
#include "core/option/options.hpp"
#include "core/option/version.hpp"
#include "core/utils/env.hpp"
#include "core/utils/json.hpp"
#include "core/utils/shutdown.hpp"

#ifdef PELLORAND_HAVE_WINDOW
#include "core/shell/icon.hpp"
#include "core/shell/module.hpp"
#endif

#ifndef PELLORAND_NO_WINDOW_TEXT
#define PELLORAND_NO_WINDOW_TEXT "built without a window"
#endif

namespace {

// These options are looked at before the start-up sequence parses the rest, since they decide
// what kind of window there is, if any; like every option they count only before "--".
bool AskedFor(const std::vector<std::string>& args, std::string_view option) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == option) return true;
  }
  return false;
}

// The program's version, and the page's service addresses; without these variables the page
// keeps its own defaults. A value that is not an address ends the program.
std::string PageConfig() {
  boost::json::object cfg;
  cfg["version"] = pellorand::option::VersionText();
  for (const auto& [var, key] : {std::pair{"PELLORAND_ACCOUNT_URL", "accountBaseUrl"},
                                 std::pair{"PELLORAND_STATS_URL", "statsBaseUrl"}}) {
    auto url = pellorand::env::HttpUrl(var);
    if (!url) pellorand::logging::Fatal(url.error().Text());
    if (*url) cfg[key] = **url;
  }
  auto text = pellorand::json::Encode(cfg);
  return text ? text.value() : "{}";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pellorand;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto info = option::InfoRequest(args)) {
    std::fwrite(info->data(), 1, info->size(), stdout);
    return 0;
  }
  const auto installed = install::EnterDataFolder(args);
  if (!installed) {
    std::fprintf(stderr, "pellorand: %s\n", installed.error().Text().c_str());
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
  // The shell never ends the application's context; components still honour it.
  const auto ctx = std::make_shared<Signal>();
  api::App app(embed::Config(), "debug", args);
  if (AskedFor(args, "--requests")) return app.PrintRequests();
  // Checked in every mode, so that a mistake shows at once rather than on the first windowed start.
  const std::string page_config = PageConfig();

  bool headless = AskedFor(args, "--headless");
#ifdef PELLORAND_HAVE_WINDOW
  const shell::ModuleApi* window = nullptr;
  if (!headless) {
    auto loaded = shell::LoadModule();
    if (loaded) window = loaded.value();
    else std::fprintf(stderr, "pellorand: %s\n", loaded.error().Text().c_str());
  }
  if (!headless && (!window || !window->display_available())) {
    std::fprintf(stderr, "pellorand: no display available, running headless (local API only)\n");
    headless = true;
  } else if (headless) {
    std::fprintf(stderr, "pellorand: running headless (local API only)\n");
  }
#else
  std::fprintf(stderr, "pellorand: " PELLORAND_NO_WINDOW_TEXT ", running headless (local API only)\n");
  headless = true;
#endif

  // A second request ends the calls in progress instead of waiting for them.
  shutdown.again->OnRaise([&app] { app.StopNow(); });

  if (headless) {
    app.OnStartup(ctx);
    shutdown.first->Wait();
    app.OnShutdown(ctx);
    return 0;
  }

#ifdef PELLORAND_HAVE_WINDOW
  shell::WindowSettings settings;
  settings.title = "pellorand";
  settings.width = 1100;
  settings.height = 733;
  settings.min_width = 900;
  settings.min_height = 600;
  settings.resizable = true;
  settings.background = shell::Color{255, 255, 255, 0};
  if (auto icon = embed::Icon().ReadFile(std::string(shell::kIconPath))) settings.icon_png = *icon;
  settings.page_config_json = page_config;
  // WebKitWebDriver starts the program with this option for system tests. A driving session can
  // do anything the page can, bound methods included, so the shell allows one only when asked.
  settings.automation = AskedFor(args, "--automation");

  shell::BoundObject bound{"App", {}};
  for (const auto& name : api::App::MethodNames()) {
    bound.methods.emplace_back(name, [&app, name](const boost::json::array& a) { return app.Call(name, a); });
  }
  shutdown.first->OnRaise([window] { window->request_close(); });
  auto err = window->run_window(settings, embed::Web(), {std::move(bound)},
                              shell::Hooks{.on_startup = [&] { app.OnStartup(ctx); },
                                           .dom_ready = [&] { app.DomReady(ctx); },
                                           .on_shutdown = [&] { app.OnShutdown(ctx); }});
  if (err) {
    logging::ProcessLog(err.Text());
    return 1;
  }
#endif
  return 0;
}
