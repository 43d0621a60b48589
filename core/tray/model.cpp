/*
 * Turns a State into the View an icon draws, and makes the texts that go on the clipboard. Render
 * joins the tooltip from ApiLine and the login, gateway and request lines, lets Picture choose the
 * icon and builds the menu with Item and Separator. Nothing here keeps state between calls, so
 * equal states give equal views and a caller can compare views to decide whether to redraw.
 */
#include "core/tray/model.hpp"

#include <fmt/format.h>

namespace pellorand::tray {

namespace {

// Each text in the page's two languages.
struct Text {
  const char* zh;
  const char* en;
  const char* in(Language l) const { return l == Language::En ? en : zh; }
};

// The two languages of a text need the same placeholders in the same order. The texts are chosen
// at run time and passed through fmt::runtime, so a placeholder without an argument throws when
// the line is made instead of failing the build.
constexpr Text kStarting{"本地 API 启动中", "Local API: starting"};
constexpr Text kListening{"本地 API 正在监听 {}", "Local API listening at {}"};
constexpr Text kPaused{"本地 API 已暂停", "Local API paused"};
constexpr Text kPortTaken{"本地 API 未运行：端口 {} 被其他程序占用", "Local API off: port {} is taken by another program"};
constexpr Text kFailed{"本地 API 未运行：{}", "Local API off: {}"};
constexpr Text kLoggedIn{"已登录", "Logged in"};
constexpr Text kLoggedOut{"未登录", "Not logged in"};
constexpr Text kNoGateways{"网关：暂无", "Gateways: none yet"};
constexpr Text kGateways{"网关：已连接 {}/{}", "Gateways: {} of {} connected"};
constexpr Text kInFlight{"进行中的请求：{}", "Requests in flight: {}"};

constexpr Text kOpen{"打开 pellorand", "Open pellorand"};
constexpr Text kCopyAddress{"复制本地 API 地址", "Copy local API address"};
constexpr Text kCopyKeyEnv{"复制 Key 的环境变量", "Copy a key's environment variables"};
constexpr Text kPause{"暂停本地 API", "Pause local API"};
constexpr Text kResume{"恢复本地 API", "Resume local API"};
constexpr Text kAutostart{"登录系统时启动", "Start at login"};
constexpr Text kQuit{"退出 pellorand", "Quit pellorand"};

std::string ApiLine(const State& s) {
  const Language l = s.language;
  switch (s.api) {
    case ApiState::Starting:
      return kStarting.in(l);
    case ApiState::Listening:
      return fmt::format(fmt::runtime(kListening.in(l)), s.api_address);
    case ApiState::Paused:
      return kPaused.in(l);
    case ApiState::PortTaken:
      return fmt::format(fmt::runtime(kPortTaken.in(l)), s.port);
    case ApiState::Failed:
      // Leaves the switch for the return below, which also gives the function a result for a value
      // outside the enum.
      break;
  }
  return fmt::format(fmt::runtime(kFailed.in(l)), s.api_error);
}

IconKind Picture(const State& s) {
  switch (s.api) {
    case ApiState::Listening:
      return s.logged_in ? IconKind::Ready : IconKind::Attention;
    case ApiState::Paused:
      return IconKind::Paused;
    // Starting, PortTaken and Failed share one picture; the tooltip's API line tells them apart.
    default:
      return IconKind::Stopped;
  }
}

MenuItem Item(std::string label, Command command, bool enabled) {
  MenuItem m;
  m.label = std::move(label);
  m.enabled = enabled;
  m.command = command;
  return m;
}

// For items that concern no particular key; the 0 is read only for CopyKeyEnv.
MenuItem Item(const Text& t, Language l, Action a, bool enabled) { return Item(t.in(l), Command{a, 0}, enabled); }

MenuItem Separator() {
  MenuItem m;
  m.kind = MenuItem::Kind::Separator;
  return m;
}

// POSIX shells take a word bare when nothing in it can be misread, else in single quotes.
std::string ShellWord(const std::string& text) {
  const bool safe = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                           "0123456789_@%+=:,./-") == std::string::npos;
  if (safe) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

View Render(const State& s) {
  const Language l = s.language;
  View v;
  // Five lines: the name, the API, the login, the gateways and the requests. Each change of
  // in_flight changes the tooltip, and with it the View.
  v.tooltip = "pellorand\n" + ApiLine(s) + "\n" + (s.logged_in ? kLoggedIn : kLoggedOut).in(l) + "\n" +
              (s.gateways_total == 0
                   ? std::string(kNoGateways.in(l))
                   : fmt::format(fmt::runtime(kGateways.in(l)), s.gateways_connected, s.gateways_total)) +
              "\n" + fmt::format(fmt::runtime(kInFlight.in(l)), s.in_flight);
  v.icon = Picture(s);

  // Without keys the submenu is greyed and has no children.
  MenuItem keys = Item(kCopyKeyEnv, l, Action::CopyKeyEnv, !s.keys.empty());
  keys.kind = MenuItem::Kind::Submenu;
  for (std::size_t i = 0; i < s.keys.size(); ++i) {
    // The index ties the item to its place in s.keys, so the order of the keys must be that of the
    // state the command is later looked up in.
    keys.children.push_back(Item(MaskKey(s.keys[i]), Command{Action::CopyKeyEnv, i}, true));
  }
  // Tray::onCommand makes the same test to decide between pausing and resuming; the two must
  // agree, or the label would promise the opposite of what happens.
  const bool listening = s.api == ApiState::Listening;
  MenuItem autostart = Item(kAutostart, l, Action::ToggleAutostart, s.autostart_available);
  autostart.kind = MenuItem::Kind::Check;
  autostart.checked = s.autostart;
  v.menu = {
      Item(kOpen, l, Action::OpenPage, s.page_available),
      Item(kCopyAddress, l, Action::CopyAddress, !s.api_address.empty()),
      std::move(keys),
      Separator(),
      // Resuming after a failure is trying again: the port may be free by now.
      Item(listening ? kPause : kResume, l, Action::TogglePause, s.api != ApiState::Starting),
      std::move(autostart),
      Separator(),
      Item(kQuit, l, Action::Quit, true),
  };
  return v;
}

std::string KeyEnvLines(const std::string& api_address, const std::string& key, EnvShell shell) {
  std::string base = api_address;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Anthropic's clients add "/v1/messages" themselves.
  std::string anthropic = base;
  if (anthropic.ends_with("/v1")) anthropic.resize(anthropic.size() - 3);
  // Holds pointers, not copies: base, anthropic and key must stay unchanged until the loop is
  // done.
  const std::pair<const char*, const std::string*> vars[] = {{"OPENAI_BASE_URL", &base},
                                                             {"OPENAI_API_KEY", &key},
                                                             {"ANTHROPIC_BASE_URL", &anthropic},
                                                             {"ANTHROPIC_AUTH_TOKEN", &key}};
  std::string out;
  for (const auto& [name, value] : vars) {
    // The quoted form of cmd's set keeps & | < > ^ from being read as commands.
    out += shell == EnvShell::Posix ? fmt::format("export {}={}\n", name, ShellWord(*value))
                                    : fmt::format("set \"{}={}\"\n", name, *value);
  }
  return out;
}

std::string MaskKey(const std::string& key) {
  // The longer form shows 6 + 4 characters, which for a key of 10 or fewer would be all of it.
  // "abcdefghijkl" becomes "abcdef…ijkl", "abcdefgh" becomes "ab…".
  if (key.size() <= 10) return key.substr(0, 2) + "…";
  return key.substr(0, 6) + "…" + key.substr(key.size() - 4);
}

}  // namespace pellorand::tray
