/*
 * Drives autostart on POSIX through its whole cycle: a desktop entry is written into a scratch
 * folder, found, judged by its contents and removed. A Place pairs the program with the folder, so
 * the tests can use any folder without touching the session's own. Enable and Disable give a value
 * that is false on success, while Enabled gives a result whose value is the answer.
 */
#include "core/autostart/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace pellorand::autostart {
namespace {

namespace fs = std::filesystem;

class AutostartPosix : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("pellorand-autostart-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AutostartPosix, AnEntryIsWrittenFoundAndRemoved) {
  Place p{.program = "/usr/lib/pellorand/pellorand", .where = (dir_ / "autostart").string()};
  EXPECT_FALSE(Enabled(p).value());
  EXPECT_FALSE(Disable(p)) << "nothing to remove is no failure";
  ASSERT_FALSE(Enable(p)) << "the folder is made";
  EXPECT_TRUE(Enabled(p).value());
  const fs::path file = dir_ / "autostart" / "pellorand.desktop";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both places lead to the same pellorand.desktop, so the answer has to come from the program
  // named inside it.
  Place other = p;
  other.program = "/opt/elsewhere/pellorand";
  EXPECT_FALSE(Enabled(other).value()) << "another program's entry";
  {
    std::ofstream edited(file, std::ios::app);
    // Appending leaves the Exec line as it was, so only the Hidden key can change the answer; the
    // next Enable must then undo it.
    edited << "Hidden=true\n";
  }
  EXPECT_FALSE(Enabled(p).value()) << "an entry turned off by the desktop's settings";
  ASSERT_FALSE(Enable(p));
  EXPECT_TRUE(Enabled(p).value());
  ASSERT_FALSE(Disable(p));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(Enabled(p).value());
}

TEST(DesktopEntry, StartsTheProgramWithItsArgumentAndIsInertWithoutIt) {
  const auto plain = DesktopEntry("/usr/lib/pellorand/pellorand");
  EXPECT_NE(plain.find("\nExec=/usr/lib/pellorand/pellorand --autostart\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\nTryExec=/usr/lib/pellorand/pellorand\n"), std::string::npos);
  EXPECT_TRUE(plain.starts_with("[Desktop Entry]\nType=Application\n"));
  // The space makes the path quoted, and $ and " each get two backslashes in the entry, written as
  // four in this literal.
  EXPECT_NE(DesktopEntry("/home/a b/pel$\"x/pellorand").find("\nExec=\"/home/a b/pel\\\\$\\\\\"x/pellorand\" --autostart\n"),
            std::string::npos)
      << DesktopEntry("/home/a b/pel$\"x/pellorand");
}

TEST(ThisProgram, TheAutostartFolderOfTheXdgConfigHome) {
  const char* before = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = before ? before : "";
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(ThisProgram().value().where, "/tmp/cfg/autostart");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(ThisProgram().value().where, std::string(std::getenv("HOME")) + "/.config/autostart");
  if (before) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace pellorand::autostart
