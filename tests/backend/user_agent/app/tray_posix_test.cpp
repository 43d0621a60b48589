// The application's state as its tray shows it, kept current by what happens in the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "backend/user_agent/app/app.hpp"
#include "backend/user_agent/kept/kept.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"

namespace pellorand::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, which
// leaves the number free for the app to bind, or with nobody listening where a test wants a dead
// address.
std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The icon as the test sees it: the last view drawn.
class SeenIcon : public tray::Icon {
 public:
  // The state lives outside the icon because the icon itself is moved into the app. The test keeps
  // its own shared_ptr to it and reads it under mu, since the app may draw from another thread.
  struct Seen {
    std::mutex mu;
    tray::View view;
    // The callback the app handed over in Show. It is empty until ShowTray has run; afterwards a
    // test calls it to play a choice from the menu.
    tray::OnCommand choose;
    std::vector<tray::Notice> notices;
  };
  explicit SeenIcon(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  Error Show(const tray::View& view, tray::OnCommand on_command) override {
    std::lock_guard lock(seen_->mu);
    seen_->view = view;
    seen_->choose = std::move(on_command);
    return {};
  }
  void Update(const tray::View& view) override {
    std::lock_guard lock(seen_->mu);
    seen_->view = view;
  }
  void Copy(const std::string&) override {}
  void Notify(const tray::Notice& notice) override {
    std::lock_guard lock(seen_->mu);
    // Notices are appended where views are overwritten, so a test can tell one notice from two and
    // not just see the latest.
    seen_->notices.push_back(notice);
  }
  void Remove() override {}

 private:
  std::shared_ptr<Seen> seen_;
};

// Gives each test its own directory, API port and icon state. The port reaches the app through the
// environment, so SetUp has to run before an App is constructed in the test body.
class AppTray : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number of a free port serves here merely as a suffix that keeps directories of different
    // runs apart; the port the API listens on is drawn separately below.
    dir_ = fs::temp_directory_path() / ("pellorand-app-tray-" + std::to_string(FreePort()));
    fs::create_directories(dir_);
    port_ = FreePort();
    testing::SetEnvironment("PELLORAND_HTTP_PORT", std::to_string(port_).c_str());
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that follow.
    testing::SetEnvironment("PELLORAND_HTTP_PORT", nullptr);
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    fs::remove_all(dir_, ec);
  }

  // Returns line n of the tooltip, counted from 0. It takes seen_->mu itself, and that mutex is
  // not recursive, so a caller must not already hold it.
  std::string Line(int n) {
    std::lock_guard lock(seen_->mu);
    std::string tooltip = seen_->view.tooltip;
    // Each round cuts one line off the front: "a\nb\nc" with n = 1 becomes "b\nc", and the return
    // below keeps "b". When no newline is left, find gives npos, npos + 1 wraps to 0 and the text
    // stays as it is, so asking past the end yields the last line.
    for (int i = 0; i < n; ++i) tooltip = tooltip.substr(tooltip.find('\n') + 1);
    return tooltip.substr(0, tooltip.find('\n'));
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  std::shared_ptr<SeenIcon::Seen> seen_ = std::make_shared<SeenIcon::Seen>();
};

TEST_F(AppTray, FollowsTheListenerAndTheLogin) {
  App app(embed::Config(), "debug",
          {"--log.path", (dir_ / "logs").string(), "--history.off", "--session.path", (dir_ / "session.json").string()});
  app.Prepare();
  ASSERT_FALSE(app.ShowTray(std::make_unique<SeenIcon>(seen_), [] {}, [] {}));
  EXPECT_EQ(Line(1), "本地 API 启动中");
  app.OnStartup();
  const std::string listening = "本地 API 正在监听 http://127.0.0.1:" + std::to_string(port_) + "/v1";
  EXPECT_EQ(Line(1), listening);
  EXPECT_EQ(Line(2), "未登录");

  // Login is read back without waiting: the view must have been redrawn by the time the call
  // returns.
  app.Login(handler::UserInfo{7, "token"});
  EXPECT_EQ(Line(2), "已登录");

  // Paused from the tray's menu, as the person would; the menu's choice does its work elsewhere.
  seen_->choose(tray::Command{tray::Action::TogglePause, 0});
  ASSERT_TRUE(testing::Eventually([&] { return Line(1) == "本地 API 已暂停"; }));
  EXPECT_EQ(app.LocalApi().at("paused"), true);
  EXPECT_EQ(app.LocalApi().at("listening"), false);
  // Unlike the menu's choice, SetPaused has done its work when it returns, so nothing is polled
  // here. The listener must come back on the same port, as the line is compared with the text from
  // before the pause.
  ASSERT_FALSE(app.SetPaused(false));
  EXPECT_EQ(Line(1), listening);
  EXPECT_EQ(app.LocalApi().at("listening"), true);
  app.OnShutdown();
}

TEST_F(AppTray, AGatewayUnreachableForAWhileIsCountedAndNoticed) {
  // Shortens the waits so that the notice comes within the test. Both variables are set before the
  // App is constructed, and they are cleared at the end of the test because TearDown resets just
  // the port.
  testing::SetEnvironment("PELLORAND_LIMITS", "unreachable_notice_ms=300,connect_grace_ms=100");
  testing::SetEnvironment("PELLORAND_CLIENT_KEY", "sk-tray-test");
  App app(embed::Config(), "debug",
          {"--log.path", (dir_ / "logs").string(), "--history.off", "--session.path", (dir_ / "session.json").string()});
  app.Prepare();
  ASSERT_FALSE(app.ShowTray(std::make_unique<SeenIcon>(seen_), [] {}, [] {}));
  app.OnStartup();
  const std::string gateway = "ws://127.0.0.1:" + std::to_string(FreePort()) + "/ws";  // nobody listens
  model::Model m;
  m.ID = "m1";
  m.Name = "unreachable-model";
  m.Address = gateway;
  app.AddModel(m);

  // A client that sends and reads in separate steps is needed here: the tooltip and the notice are
  // checked while the call is still unanswered, and Read collects the answer at the end.
  testing::Client caller(port_, 30);
  ASSERT_TRUE(caller.Request("POST", "/v1/chat/completions",
                             R"({"model":"unreachable-model","messages":[{"role":"user","content":"hi"}]})",
                             "Authorization: Bearer sk-tray-test\r\nContent-Type: application/json\r\n"));
  ASSERT_TRUE(testing::Eventually([&] { return Line(3) == "网关：已连接 0/1"; })) << Line(3);
  ASSERT_TRUE(testing::Eventually([&] {
    // The predicate runs on each poll and takes the lock for that moment alone, so the app can add
    // its notice between polls.
    std::lock_guard lock(seen_->mu);
    return !seen_->notices.empty();
  }));
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_EQ(seen_->notices[0].cause, tray::Cause::GatewayUnreachable);
    EXPECT_NE(seen_->notices[0].body.find(gateway), std::string::npos) << seen_->notices[0].body;
  }
  EXPECT_TRUE(caller.Read()) << "the call is answered (refused) all the same";
  app.OnShutdown();
  testing::SetEnvironment("PELLORAND_LIMITS", nullptr);
  testing::SetEnvironment("PELLORAND_CLIENT_KEY", nullptr);
}

// A JSON Web Token as the account service would hand it out, expiring at `exp` (Unix seconds).
std::string TokenExpiringAt(std::int64_t exp) {
  const std::string payload = R"({"sub":"7","exp":)" + std::to_string(exp) + "}";
  // The URL-safe Base64 alphabet, with '-' and '_' as digits 62 and 63.
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int have = 0;
  // Bytes are shifted in from the right and taken out six bits at a time; have counts the bits not
  // yet written. For `{"s` (0x7B 0x22 0x73) the digits are 30, 50, 9 and 51, giving "eyJz". Old
  // bits that stay in the unsigned accumulator do no harm, since the mask with 63 drops them and
  // overflow wraps.
  for (const unsigned char c : payload) {
    bits = (bits << 8) | c;
    for (have += 8; have >= 6; have -= 6) out += kAlphabet[(bits >> (have - 6)) & 63];
  }
  // Two or four bits can be left over. They are filled up with zeros on the right, and no '='
  // padding follows, as the token format requires.
  if (have > 0) out += kAlphabet[(bits << (6 - have)) & 63];
  // The first and last parts are fixed text; only the payload depends on exp. A search for the
  // start of the first part therefore finds any token made here.
  return "eyJhbGciOiJIUzI1NiJ9." + out + ".c2ln";
}

std::int64_t NowSeconds() {
  // The system clock is used because exp is a time of day in Unix seconds, which a steady clock
  // could not be compared with. The fraction of a second is cut off.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the file whole. One that cannot be opened comes back as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(AppTray, ALoginThePageFindsExpiredIsDroppedAndNoticedOnce) {
  const auto session = dir_ / "session.json";
  App app(embed::Config(), "debug", {"--log.path", (dir_ / "logs").string(), "--history.off", "--session.path", session.string()});
  app.Prepare();
  ASSERT_FALSE(app.ShowTray(std::make_unique<SeenIcon>(seen_), [] {}, [] {}));
  app.OnStartup();
  ASSERT_TRUE(app.Call("Login", {bj::value{{"id", 7}, {"token", "tok-new"}}}).ok());
  ASSERT_TRUE(app.Call("AddKeys", {bj::value(bj::array{"sk-person"})}).ok());

  // A browser tab of an earlier login is refused with its own token: the program's login stays.
  ASSERT_TRUE(app.Call("LoginExpired", {bj::value{{"id", 7}, {"token", "tok-old"}}}).ok());
  EXPECT_EQ(Line(2), "已登录");

  // The same call with the token in use ends the login. The id is 7 in both calls, so it is the
  // token that decides.
  ASSERT_TRUE(app.Call("LoginExpired", {bj::value{{"id", 7}, {"token", "tok-new"}}}).ok());
  EXPECT_EQ(Line(2), "未登录");
  {
    std::lock_guard lock(seen_->mu);
    // Exactly one notice also shows that the refusal of the older token above raised none.
    ASSERT_EQ(seen_->notices.size(), 1u);
    EXPECT_EQ(seen_->notices[0].cause, tray::Cause::LoginExpired);
  }
  // The keys stay the person's until they log out: a caller hears that the login is what is missing.
  const auto refused = testing::HttpCall(port_, "POST", "/v1/chat/completions",
                                         R"({"model":"any","messages":[{"role":"user","content":"hi"}]})",
                                         {{"Authorization", "Bearer sk-person"}, {"Content-Type", "application/json"}});
  EXPECT_NE(refused.body.find("用户未登录"), std::string::npos) << refused.body;
  const auto kept = ReadFile(session);
  EXPECT_EQ(kept.find("tok-new"), std::string::npos) << kept;
  EXPECT_NE(kept.find(kept::KeyDigest("sk-person")), std::string::npos) << kept;
  EXPECT_EQ(app.Call("KeptSession", {}).value(), bj::value(nullptr)) << "no browser tab adopts an expired login";

  // Logged in again and expired again within the hour: the person was told already.
  ASSERT_TRUE(app.Call("Login", {bj::value{{"id", 7}, {"token", "tok-newer"}}}).ok());
  EXPECT_EQ(Line(2), "已登录");
  ASSERT_TRUE(app.Call("LoginExpired", {bj::value{{"id", 7}, {"token", "tok-newer"}}}).ok());
  EXPECT_EQ(Line(2), "未登录");
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_EQ(seen_->notices.size(), 1u);
  }
  // An argument that is not an object with an id and a token is an error, whereas a token that
  // merely differs is accepted and ignored.
  EXPECT_FALSE(app.Call("LoginExpired", {bj::value("tok")}).ok());
  app.OnShutdown();
}

TEST_F(AppTray, ALoginTokenExpiresOnItsOwnWhileThePageIsAway) {
  const auto session = dir_ / "session.json";
  const std::vector<std::string> args{"--log.path", (dir_ / "logs").string(), "--history.off", "--session.path", session.string()};
  {
    App app(embed::Config(), "debug", args);
    app.Prepare();
    ASSERT_FALSE(app.ShowTray(std::make_unique<SeenIcon>(seen_), [] {}, [] {}));
    app.OnStartup();
    // NowSeconds drops the fraction, so the token has between one and two seconds left: enough to
    // see the login first, and well inside the ten seconds waited below.
    app.Login(handler::UserInfo{7, TokenExpiringAt(NowSeconds() + 2)});
    EXPECT_EQ(Line(2), "已登录");
    ASSERT_TRUE(testing::Eventually([&] { return Line(2) == "未登录"; }, std::chrono::seconds(10)));
    // Declared after app, so the lock is released before app is destroyed at the end of the block.
    std::lock_guard lock(seen_->mu);
    ASSERT_EQ(seen_->notices.size(), 1u);
    EXPECT_EQ(seen_->notices[0].cause, tray::Cause::LoginExpired);
  }

  // It expired while the program was not running: a start with the session tells the person, even
  // though the icon comes after the start-up sequence has found it.
  ASSERT_FALSE(kept::KeptSession(session).Save(
      kept::Session{.user_id = 7, .token = TokenExpiringAt(NowSeconds() - 60), .digests = {kept::KeyDigest("sk-person")}}));
  // A fresh record, because seen_ already holds the notice of the first run and the count below
  // must start from zero.
  auto seen = std::make_shared<SeenIcon::Seen>();
  App app(embed::Config(), "debug", args);
  app.OnStartup();
  // No icon exists yet, so the state is read from the app itself. Waiting for it here makes sure
  // the expiry is found before the icon is shown, and the notice must be held until then.
  ASSERT_TRUE(testing::Eventually([&] { return app.TrayState().logged_in == false; }));
  ASSERT_FALSE(app.ShowTray(std::make_unique<SeenIcon>(seen), [] {}, [] {}));
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->notices.size() == 1 && seen->notices[0].cause == tray::Cause::LoginExpired;
  }));
  EXPECT_EQ(ReadFile(session).find("eyJhbGci"), std::string::npos)
      << "the kept file holds no expired token";
  app.OnShutdown();
}

TEST_F(AppTray, SpeaksThePagesLanguageAndRemembersItForAStartWithoutThePage) {
  const std::vector<std::string> args{"--log.path", (dir_ / "logs").string(), "--history.off", "--session.path",
                                      (dir_ / "data" / "session.json").string()};
  {
    App app(embed::Config(), "debug", args);
    app.Prepare();
    ASSERT_FALSE(app.ShowTray(std::make_unique<SeenIcon>(seen_), [] {}, [] {}));
    app.OnStartup();
    EXPECT_EQ(Line(2), "未登录");
    ASSERT_TRUE(app.Call("SetLanguage", {"en"}).ok());
    EXPECT_EQ(Line(2), "Not logged in");
    EXPECT_EQ(app.Call("SetLanguage", {"fr"}).error().Text(), R"(SetLanguage: takes "zh-Hans" or "en", got "fr")");
    // The language has to outlast a logout, so it must not be dropped together with the login.
    app.Logout();
    app.OnShutdown();
  }
  App app(embed::Config(), "debug", args);
  app.OnStartup();
  // Nothing has set a language in this second App and it has no icon, so the value can only come
  // from what the first one left behind.
  EXPECT_EQ(app.TrayState().language, tray::Language::En);
  ASSERT_TRUE(app.Call("SetLanguage", {"zh-Hans"}).ok());
  EXPECT_EQ(app.TrayState().language, tray::Language::Zh);
  app.OnShutdown();
}

#ifndef _WIN32
TEST_F(AppTray, StartWithTheSessionFromTheMenuAndThePage) {
  // Moves the desktop's configuration directory into the test's own, so that the autostart entry
  // is not written among the real ones of whoever runs the test.
  testing::SetEnvironment("XDG_CONFIG_HOME", (dir_ / "config").string().c_str());
  App app(embed::Config(), "debug",
          {"--log.path", (dir_ / "logs").string(), "--history.off", "--session.path", (dir_ / "session.json").string()});
  app.Prepare();
  ASSERT_FALSE(app.ShowTray(std::make_unique<SeenIcon>(seen_), [] {}, [] {}));
  EXPECT_EQ(app.Call("GetAutostart", {}).value(), (bj::value{{"on", false}, {"available", true}, {"error", ""}}));
  // Looked at immediately afterwards, so this choice must take effect before the callback returns,
  // unlike pausing from the menu.
  seen_->choose(tray::Command{tray::Action::ToggleAutostart, 0});
  EXPECT_TRUE(fs::exists(dir_ / "config" / "autostart" / "pellorand.desktop"));
  {
    std::lock_guard lock(seen_->mu);
    // Entry 5 of the menu is the autostart switch, so adding or moving an entry before it changes
    // this index.
    EXPECT_TRUE(seen_->view.menu.at(5).checked);
  }
  EXPECT_EQ(app.Call("SetAutostart", {false}).value().at("on"), false);
  EXPECT_FALSE(fs::exists(dir_ / "config" / "autostart" / "pellorand.desktop"));
  EXPECT_EQ(app.Call("SetAutostart", {"yes"}).error().Text(), "SetAutostart: argument 1 must be true or false, got string");
  testing::SetEnvironment("XDG_CONFIG_HOME", nullptr);
}
#endif

}  // namespace
}  // namespace pellorand::app
