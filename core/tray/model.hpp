#pragma once
// What the notification-area icon shows, worked out from the program's state alone: its tooltip,
// which picture, and its menu with each item's text, whether it can be chosen and whether it is
// ticked. No toolkit here: each platform's icon draws the View it is given.
#include <cstddef>
#include <string>
#include <vector>

namespace pellorand::tray {

// The page's language: Chinese unless it is set to English.
enum class Language { Zh, En };

enum class ApiState {
  Starting,   // the start-up sequence has not reached the listening step yet
  Listening,
  Paused,     // the person paused it: the port is released until they resume
  PortTaken,  // another program holds the port
  Failed,     // listening failed for another reason (State::api_error says which)
};

struct State {
  ApiState api = ApiState::Starting;
  std::string api_error;    // ApiState::Failed: why
  std::string api_address;  // the base URL callers on this machine use, "http://127.0.0.1:8833/v1"
  int port = 0;             // the port asked for, named when it is taken
  bool logged_in = false;
  int gateways_connected = 0;
  int gateways_total = 0;  // gateways the program has dialled so far
  int in_flight = 0;       // local calls being answered
  bool autostart = false;
  bool autostart_available = false;  // whether this system has a way to start with the session
  bool page_available = true;        // whether there is a window or a browser to show the page in
  // The enabled keys the page has handed over in this run, in the clear. Keys kept from an earlier
  // run are known only by their hashes and cannot be copied.
  std::vector<std::string> keys;
  Language language = Language::Zh;
};

// The pictures a platform icon has to offer.
enum class IconKind {
  Ready,      // listening and logged in
  Attention,  // listening, but calls would fail: nobody is logged in
  Paused,
  Stopped,    // not listening: starting, or a failure
};

enum class Action { OpenPage, CopyAddress, CopyKeyEnv, TogglePause, ToggleAutostart, Quit };

// What choosing an item asks for. `key` picks the key of CopyKeyEnv (an index into State::keys
// at the time the menu was made).
struct Command {
  Action action = Action::OpenPage;
  std::size_t key = 0;
  bool operator==(const Command&) const = default;
};

struct MenuItem {
  enum class Kind { Normal, Check, Separator, Submenu };
  Kind kind = Kind::Normal;
  std::string label;
  bool enabled = true;
  bool checked = false;  // Kind::Check only
  Command command;       // Normal and Check only
  std::vector<MenuItem> children;  // Submenu only
  bool operator==(const MenuItem&) const = default;
};

struct View {
  std::string tooltip;  // lines separated by "\n"; the first names the program
  IconKind icon = IconKind::Stopped;
  std::vector<MenuItem> menu;
  bool operator==(const View&) const = default;
};

View Render(const State& s);

// How a shell on this system sets a variable: POSIX shells, or Windows' command prompt.
enum class EnvShell { Posix, Cmd };

// The lines that point a program's OpenAI and Anthropic clients at the local API with this key,
// ready to paste into a shell.
std::string KeyEnvLines(const std::string& api_address, const std::string& key, EnvShell shell);

// A key as the menu names it: enough to tell keys apart, never the whole key.
std::string MaskKey(const std::string& key);

}  // namespace pellorand::tray
