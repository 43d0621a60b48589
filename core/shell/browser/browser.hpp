#pragma once
// The page in the person's own browser, where no window can be had: the embedded page served on a
// loopback listener of the program's own and opened in the default browser, the bound methods
// callable over HTTP (POST /bridge/<Object>/<Method>, the arguments as a JSON array, answered
// {"result": ...} or {"error": "..."}), and the account and statistics services passed through
// the page's origin. A shell backend beside the window: the same calls, the same promises.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/logging/logger.hpp"
#include "core/shell/module.hpp"

namespace pellorand::shell::browser {

struct Settings {
  // The page's port on 127.0.0.1, tried first: a fixed one keeps what the browser stores for the
  // page (the login among it) from one run to the next. When it is taken, a free one.
  std::uint16_t port = 8834;
  // A command that opens the page's address, given to it as its last argument (PELLORAND_BROWSER);
  // empty: the system's default browser.
  std::string command;
  // The user's own folder (UserFolder()), for the file through which the system's browser is sent
  // to the page; empty: the address itself is handed to the browser.
  std::string private_folder;
  // Where the shell says what it does: the page's address, never its secret. Null: nowhere.
  std::shared_ptr<logging::Logger> logger;
  // How long an opened address lets a browser in: long enough for a browser to start.
  std::chrono::milliseconds token_lifetime{std::chrono::minutes(10)};
  // A service that has not answered a passed-on call in this time is reported to the page; the
  // page itself gives up after 10 s.
  std::chrono::milliseconds service_timeout{15'000};
  // Whether the browser is sent to the page at start; a start with the session leaves that to a
  // later start (or the tray).
  bool open_at_start = true;
  // PEM authorities trusted for https services instead of the system's trust store.
  std::string ca_file;
};

// This backend's calls as the shell's table, serving with `settings` (kept for later calls).
const ModuleApi* Shell(Settings settings);

// Whether a browser can be opened for the person: a desktop session is there (a display on Linux,
// an interactive one on Windows).
bool DesktopSession();

namespace detail {

// Sends the person's browser to `url`, or runs `command` with it when one is given; returns once
// the opener has done its part (the browser may still be starting). The platform's own form
// (open_posix.cpp, open_windows.cpp).
Error OpenAddress(const std::string& url, const std::string& command, const std::string& private_folder,
                  std::uint16_t port);

}  // namespace detail

}  // namespace pellorand::shell::browser
