#pragma once
// The desktop window that shows the embedded page and lets the page's script call native methods.
// Free of any toolkit header so that each platform's implementation sits behind the same few calls.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/embed/embed.hpp"
#include "core/utils/error.hpp"

namespace pellorand::shell {

struct Color {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowSettings {
  std::string title;
  int width = 1100, height = 733;
  int min_width = 0, min_height = 0;
  int max_width = 0, max_height = 0;  // 0: no limit
  bool resizable = true;
  Color background;              // behind the page; alpha 0 lets the window show through
  std::string_view icon_png;     // window icon; empty: the toolkit's default
  std::string page_config_json;  // published before any page script as window.pellorand.config
  // Where the web view keeps local storage and caches; empty: the user's data and cache folders,
  // under the program's name.
  std::string data_dir;
  // Lets a WebDriver session (WebKitWebDriver) take control of the window's own web view. Whoever
  // drives it can read and change everything the page holds and call every bound method, so it is
  // for system tests only and never on unless the program is started for that.
  bool automation = false;
  // Made but not shown until Present: a start with the session opens no page until asked.
  bool hidden = false;
};

// One method the page may call: JSON arguments in, a JSON result (null for none) or a failure out.
// Runs on a worker thread, possibly alongside other calls.
using BoundMethod = std::function<Result<boost::json::value>(const boost::json::array& args)>;

// Published to the page's script as window.pellorand.api.<name>.<method>(...args), each returning
// a Promise; a failure rejects it with an Error carrying the failure's text.
struct BoundObject {
  std::string name;
  std::vector<std::pair<std::string, BoundMethod>> methods;
};

// Each may be left out (designated initializers then leave it empty).
struct Hooks {
  std::function<void()> on_startup{};   // own thread, while the window opens; calls wait for its end
  std::function<void()> dom_ready{};    // GUI thread, each time the page has finished loading
  std::function<void()> on_shutdown{};  // calling thread, after the window has closed
};

// Opens the window on the page "index.html" of `web` and runs until the window closes. Returns
// after on_shutdown has run. One window at a time; call from the thread that owns the GUI.
Error RunWindow(const WindowSettings& settings, const embed::FS& web, std::vector<BoundObject> objects,
                Hooks hooks);

// Whether a window can be opened at all (a display is named and reachable).
bool DisplayAvailable();

// Closes the running window, from any thread (not from a signal handler); without one it does
// nothing.
void RequestClose();

// Brings the window to the front, from any thread (a later start of the program asks for it);
// without one it does nothing.
void Present();

// The visible part of the web view as PNG bytes. Blocks until the picture is taken, so it must
// not be called on the GUI thread (a bound method or any other thread is fine).
Result<std::string> SnapshotPng();

}  // namespace pellorand::shell
