/*
 * Pins down how a tray State is turned into a View, how the lines that set a key in a shell are
 * built, how often a notice may appear, and how menu choices reach the program's actions. The
 * Render and Tray tests start from one State made by Listening and alter only the fields they are
 * about. The last test runs a whole Tray against FakeIcon, which notes what it is asked to do in a
 * Log owned by the test. The callback handed to Show is kept there too, so the test can choose
 * menu items as a user would.
 */
#include "core/tray/tray.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pellorand::tray {
namespace {

using namespace std::chrono_literals;

// Expected texts below repeat these values: port 8833, 1 of 2 gateways, 3 requests in flight. A
// change here must be carried over to them.
State Listening() {
  State s;
  s.api = ApiState::Listening;
  s.api_address = "http://127.0.0.1:8833/v1";
  s.port = 8833;
  s.logged_in = true;
  s.gateways_connected = 1;
  s.gateways_total = 2;
  s.in_flight = 3;
  s.autostart_available = true;
  s.language = Language::En;
  return s;
}

// Separators and submenus have a command field too, so their kind is ruled out first; otherwise
// one could be returned for whatever action that field happens to hold. The first match wins.
const MenuItem& Find(const View& v, Action a) {
  for (const auto& item : v.menu) {
    if (item.kind != MenuItem::Kind::Separator && item.kind != MenuItem::Kind::Submenu && item.command.action == a) {
      return item;
    }
  }
  // Static because a reference is returned and must stay valid after the call. The odd label makes
  // a missing item visible when labels are compared.
  static const MenuItem none = [] {
    MenuItem m;
    m.label = "<none>";
    return m;
  }();
  return none;
}

// Found by its place, third after the open and copy-address items, because Find passes over
// submenus. If Render moves the entry, this index must follow.
const MenuItem& KeysMenu(const View& v) { return v.menu.at(2); }

TEST(Render, TheApisStateDecidesThePictureTheLineAndThePauseItem) {
  struct Case {
    ApiState api;
    bool logged_in;
    IconKind icon;
    const char* line;
    const char* pause;
    bool pause_enabled;
  };
  // Logging out turns the icon of a listening API from Ready to Attention while its line stays the
  // same. The pause item offers to resume in each state but Listening, and only Starting disables
  // it.
  const Case cases[] = {
      {ApiState::Listening, true, IconKind::Ready, "Local API listening at http://127.0.0.1:8833/v1", "Pause local API", true},
      {ApiState::Listening, false, IconKind::Attention, "Local API listening at http://127.0.0.1:8833/v1", "Pause local API", true},
      {ApiState::Paused, true, IconKind::Paused, "Local API paused", "Resume local API", true},
      {ApiState::PortTaken, true, IconKind::Stopped, "Local API off: port 8833 is taken by another program", "Resume local API", true},
      {ApiState::Failed, true, IconKind::Stopped, "Local API off: address not available", "Resume local API", true},
      {ApiState::Starting, true, IconKind::Stopped, "Local API: starting", "Resume local API", false},
  };
  for (const auto& c : cases) {
    State s = Listening();
    s.api = c.api;
    s.logged_in = c.logged_in;
    // Set in each case, though only the line expected for Failed contains it.
    s.api_error = "address not available";
    const View v = Render(s);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(v.icon, c.icon);
    // The line feeds on both sides make this match one whole line of the tooltip, not a piece of a
    // longer one.
    EXPECT_NE(v.tooltip.find(std::string("\n") + c.line + "\n"), std::string::npos) << v.tooltip;
    EXPECT_EQ(Find(v, Action::TogglePause).label, c.pause);
    EXPECT_EQ(Find(v, Action::TogglePause).enabled, c.pause_enabled);
  }
}

TEST(Render, TooltipAndMenuInBothLanguages) {
  State s = Listening();
  EXPECT_EQ(Render(s).tooltip,
            "pellorand\nLocal API listening at http://127.0.0.1:8833/v1\nLogged in\nGateways: 1 of 2 connected\n"
            "Requests in flight: 3");
  s.language = Language::Zh;
  s.logged_in = false;
  // gateways_connected is still 1, so a total of 0 is enough to get the text for no gateways
  // instead of a count.
  s.gateways_total = 0;
  s.in_flight = 0;
  const View zh = Render(s);
  EXPECT_EQ(zh.tooltip, "pellorand\n本地 API 正在监听 http://127.0.0.1:8833/v1\n未登录\n网关：暂无\n进行中的请求：0");
  std::vector<std::string> labels;
  // Separators show up as empty labels, so the list fixes both the order and the grouping of the
  // top level.
  for (const auto& item : zh.menu) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"打开 pellorand", "复制本地 API 地址", "复制 Key 的环境变量", "", "暂停本地 API",
                                              "登录系统时启动", "", "退出 pellorand"}));
}

TEST(Render, ItemsAreEnabledAndTickedByWhatTheProgramHas) {
  State s = Listening();
  s.page_available = false;
  s.autostart_available = false;
  View v = Render(s);
  EXPECT_FALSE(Find(v, Action::OpenPage).enabled) << "no window and no browser";
  EXPECT_FALSE(Find(v, Action::ToggleAutostart).enabled);
  EXPECT_FALSE(KeysMenu(v).enabled) << "no key handed over in this run";
  EXPECT_TRUE(Find(v, Action::Quit).enabled);

  s.autostart_available = true;
  s.autostart = true;
  // One key of each sort: the long one is shown by its first six and last four characters, the
  // five-letter one by its first two only.
  s.keys = {"sk-0123456789abcdef", "short"};
  v = Render(s);
  EXPECT_EQ(Find(v, Action::ToggleAutostart).kind, MenuItem::Kind::Check);
  EXPECT_TRUE(Find(v, Action::ToggleAutostart).checked);
  ASSERT_TRUE(KeysMenu(v).enabled);
  ASSERT_EQ(KeysMenu(v).children.size(), 2u);
  EXPECT_EQ(KeysMenu(v).children[0].label, "sk-012…cdef") << "never the whole key";
  EXPECT_EQ(KeysMenu(v).children[1].label, "sh…");
  // The number in the command is the key's place in State::keys, which is how a later choice finds
  // the key again.
  EXPECT_EQ(KeysMenu(v).children[1].command, (Command{Action::CopyKeyEnv, 1}));
}

TEST(KeyEnvLines, PointBothClientsAtTheLocalApiInEachShell) {
  EXPECT_EQ(KeyEnvLines("http://127.0.0.1:8833/v1/", "sk-abc", EnvShell::Posix),
            "export OPENAI_BASE_URL=http://127.0.0.1:8833/v1\n"
            "export OPENAI_API_KEY=sk-abc\n"
            "export ANTHROPIC_BASE_URL=http://127.0.0.1:8833\n"
            "export ANTHROPIC_AUTH_TOKEN=sk-abc\n");
  // A single quote cannot stand inside single quotes in a POSIX shell, so the quoting is closed,
  // an escaped quote is written and the quoting is opened again. A plain key such as sk-abc gets
  // no quotes.
  EXPECT_NE(KeyEnvLines("http://127.0.0.1:8833/v1", "a'b&c", EnvShell::Posix).find("\nexport OPENAI_API_KEY='a'\\''b&c'\n"),
            std::string::npos);
  // In cmd the quotes go around the whole assignment: & then does not split the command, and the
  // quotes do not become part of the value.
  EXPECT_EQ(KeyEnvLines("http://127.0.0.1:9000/v1", "a&b", EnvShell::Cmd),
            "set \"OPENAI_BASE_URL=http://127.0.0.1:9000/v1\"\n"
            "set \"OPENAI_API_KEY=a&b\"\n"
            "set \"ANTHROPIC_BASE_URL=http://127.0.0.1:9000\"\n"
            "set \"ANTHROPIC_AUTH_TOKEN=a&b\"\n");
}

TEST(NoticePolicy, OnePerCauseInEachInterval) {
  NoticePolicy p(1h);
  const auto t0 = NoticePolicy::Clock::time_point{} + 10h;
  EXPECT_TRUE(p.Allow(Cause::PortTaken, t0));
  EXPECT_FALSE(p.Allow(Cause::PortTaken, t0 + 59min));
  EXPECT_TRUE(p.Allow(Cause::LoginExpired, t0 + 1min)) << "causes are counted apart";
  // Exactly one hour counts as past the interval. The refusal at 59min did not restart the hour,
  // or this would be refused; the notice allowed here does restart it, so one second later is too
  // soon.
  EXPECT_TRUE(p.Allow(Cause::PortTaken, t0 + 1h));
  EXPECT_FALSE(p.Allow(Cause::PortTaken, t0 + 1h + 1s));
}

// Records what the tray asks of its icon and lets the test choose menu items.
class FakeIcon : public Icon {
 public:
  // Kept outside the icon because the Tray owns the icon, while the log is still read after both
  // are gone. It must outlive the icon, which holds only a reference to it.
  struct Log {
    std::vector<View> views;
    std::vector<std::string> copied;
    std::vector<Notice> notices;
    OnCommand choose;
    bool removed = false;
  };
  explicit FakeIcon(Log& log) : log_(log) {}
  Error Show(const View& view, OnCommand on_command) override {
    log_.views.push_back(view);
    log_.choose = std::move(on_command);
    return {};
  }
  // Goes to the same list as Show, so the size of views counts drawings, with 1 for the first.
  void Update(const View& view) override { log_.views.push_back(view); }
  void Copy(const std::string& text) override { log_.copied.push_back(text); }
  void Notify(const Notice& notice) override { log_.notices.push_back(notice); }
  void Remove() override { log_.removed = true; }

 private:
  Log& log_;
};

TEST(Tray, RedrawsOnlyWhatChangedAndCarriesOutTheChoices) {
  FakeIcon::Log log;
  std::vector<std::string> done;
  // The two setters are given the state that is wanted, not told to toggle; Tray works it out from
  // its current State.
  Actions actions{.open_page = [&] { done.push_back("open"); },
                  .set_paused = [&](bool paused) { done.push_back(paused ? "pause" : "resume"); },
                  .set_autostart = [&](bool on) { done.push_back(on ? "autostart on" : "autostart off"); },
                  .quit = [&] { done.push_back("quit"); }};
  State s = Listening();
  s.keys = {"sk-first", "sk-second"};
  {
    Tray tray(std::make_unique<FakeIcon>(log), actions, s, EnvShell::Posix);
    // An Error is true when it holds a failure, so false means the icon was shown.
    ASSERT_FALSE(tray.Show());
    tray.Change([](State& st) { st.in_flight = 3; });
    EXPECT_EQ(log.views.size(), 1u) << "nothing the icon shows changed";
    tray.Change([](State& st) { st.in_flight = 4; });
    EXPECT_EQ(log.views.size(), 2u);

    log.choose({Action::CopyAddress, 0});
    log.choose({Action::CopyKeyEnv, 1});
    log.choose({Action::CopyKeyEnv, 2});
    ASSERT_EQ(log.copied.size(), 2u) << "a key the menu did not offer copies nothing";
    EXPECT_EQ(log.copied[0], "http://127.0.0.1:8833/v1");
    EXPECT_NE(log.copied[1].find("OPENAI_API_KEY=sk-second\n"), std::string::npos) << log.copied[1];

    log.choose({Action::TogglePause, 0});
    // Choosing pause only passes on the wish. The state itself moves through Change, and only then
    // does the same menu item mean resume.
    tray.Change([](State& st) { st.api = ApiState::Paused; });
    log.choose({Action::TogglePause, 0});
    log.choose({Action::ToggleAutostart, 0});
    log.choose({Action::OpenPage, 0});
    log.choose({Action::Quit, 0});
    EXPECT_EQ(done, (std::vector<std::string>{"pause", "resume", "autostart on", "open", "quit"}));

    tray.Notify(Cause::PortTaken, "8833");
    // The same cause again right away is dropped, so a failure that keeps coming back does not
    // flood the user.
    tray.Notify(Cause::PortTaken, "8833");
    ASSERT_EQ(log.notices.size(), 1u);
    EXPECT_EQ(log.notices[0].title, "The local API is not running");
    EXPECT_NE(log.notices[0].body.find("Port 8833 is taken"), std::string::npos);
  }
  EXPECT_TRUE(log.removed);
}

}  // namespace
}  // namespace pellorand::tray
