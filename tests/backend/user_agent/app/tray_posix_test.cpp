// The application's state as its tray shows it, kept current by what happens in the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "backend/user_agent/app/app.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"

namespace pellorand::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The icon as the test sees it: the last view drawn.
class SeenIcon : public tray::Icon {
 public:
  struct Seen {
    std::mutex mu;
    tray::View view;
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
    seen_->notices.push_back(notice);
  }
  void Remove() override {}

 private:
  std::shared_ptr<Seen> seen_;
};

class AppTray : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellorand-app-tray-" + std::to_string(FreePort()));
    fs::create_directories(dir_);
    port_ = FreePort();
    testing::SetEnvironment("PELLORAND_HTTP_PORT", std::to_string(port_).c_str());
  }
  void TearDown() override {
    testing::SetEnvironment("PELLORAND_HTTP_PORT", nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string Line(int n) {
    std::lock_guard lock(seen_->mu);
    std::string tooltip = seen_->view.tooltip;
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

  app.Login(handler::UserInfo{7, "token"});
  EXPECT_EQ(Line(2), "已登录");

  // Paused from the tray's menu, as the person would; the menu's choice does its work elsewhere.
  seen_->choose(tray::Command{tray::Action::TogglePause, 0});
  ASSERT_TRUE(testing::Eventually([&] { return Line(1) == "本地 API 已暂停"; }));
  EXPECT_EQ(app.LocalApi().at("paused"), true);
  EXPECT_EQ(app.LocalApi().at("listening"), false);
  ASSERT_FALSE(app.SetPaused(false));
  EXPECT_EQ(Line(1), listening);
  EXPECT_EQ(app.LocalApi().at("listening"), true);
  app.OnShutdown();
}

TEST_F(AppTray, AGatewayUnreachableForAWhileIsCountedAndNoticed) {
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

  testing::Client caller(port_, 30);
  ASSERT_TRUE(caller.Request("POST", "/v1/chat/completions",
                             R"({"model":"unreachable-model","messages":[{"role":"user","content":"hi"}]})",
                             "Authorization: Bearer sk-tray-test\r\nContent-Type: application/json\r\n"));
  ASSERT_TRUE(testing::Eventually([&] { return Line(3) == "网关：已连接 0/1"; })) << Line(3);
  ASSERT_TRUE(testing::Eventually([&] {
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

#ifndef _WIN32
TEST_F(AppTray, StartWithTheSessionFromTheMenuAndThePage) {
  testing::SetEnvironment("XDG_CONFIG_HOME", (dir_ / "config").string().c_str());
  App app(embed::Config(), "debug",
          {"--log.path", (dir_ / "logs").string(), "--history.off", "--session.path", (dir_ / "session.json").string()});
  app.Prepare();
  ASSERT_FALSE(app.ShowTray(std::make_unique<SeenIcon>(seen_), [] {}, [] {}));
  EXPECT_EQ(app.Call("GetAutostart", {}).value(), (bj::value{{"on", false}, {"available", true}, {"error", ""}}));
  seen_->choose(tray::Command{tray::Action::ToggleAutostart, 0});
  EXPECT_TRUE(fs::exists(dir_ / "config" / "autostart" / "pellorand.desktop"));
  {
    std::lock_guard lock(seen_->mu);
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
