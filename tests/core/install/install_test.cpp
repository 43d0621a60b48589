#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/install/install.hpp"

namespace pellorand::install {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::string Utf8(const fs::path& p) {
  const auto s = p.u8string();
  return {s.begin(), s.end()};
}

// A program folder with or without the marker, a data folder to come, and the folder the program
// was started in, under a scratch folder; the working folder is put back afterwards.
class EnterDataFolderTest : public ::testing::Test {
 protected:
  static fs::path Root() {
    return fs::path(PELLORAND_BINARY_DIR) / "test-tmp" /
           ("install-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void SetUp() override {
    fs::remove_all(root_);
    fs::create_directories(program_);
    fs::create_directories(start_);
    before_ = fs::current_path();
    fs::current_path(start_);
    // As the system names it (under Wine a Windows path, where the build's own is a Linux one).
    start_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(before_);
    fs::remove_all(root_);
  }
  void Mark() { std::ofstream(program_ / kMarkerFile) << "installed\n"; }

  fs::path root_ = Root();
  fs::path program_ = root_ / "program";
  fs::path start_ = root_ / "start";
  fs::path data_ = root_ / "home" / ".local" / "share" / "pellorand";
  fs::path before_;
};

TEST_F(EnterDataFolderTest, InstalledProgramMovesIntoTheDataFolderAndKeepsTheUsersPaths) {
  Mark();
  Args args = {"--headless", "--models", "models.json", "--history.path=h/requests.db", "--", "--models", "x"};
  const auto moved = EnterDataFolder(args, program_, data_);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_TRUE(*moved);
  EXPECT_TRUE(fs::equivalent(fs::current_path(), data_));
  EXPECT_THAT(args, ::testing::ElementsAre("--headless", "--models", Utf8(start_ / "models.json"),
                                           "--history.path=" + Utf8(start_ / "h" / "requests.db"), "--", "--models",
                                           "x"));
  // Once there, a second start finds the folder as it left it.
  Args again = {"--headless"};
  ASSERT_TRUE(EnterDataFolder(again, program_, data_));
  EXPECT_TRUE(fs::equivalent(fs::current_path(), data_));
}

TEST_F(EnterDataFolderTest, BuildTreeOrLogPathStaysWhereItWasStarted) {
  const struct {
    bool marked;
    Args args;
  } cases[] = {
      {false, {"--headless", "--models", "models.json"}},
      {true, {"--log.path", "mylogs", "--models", "models.json"}},
      {true, {"--log.path=mylogs"}},
  };
  for (const auto& c : cases) {
    if (c.marked) Mark();
    Args args = c.args;
    const auto moved = EnterDataFolder(args, program_, data_);
    ASSERT_TRUE(moved) << moved.error().Text();
    EXPECT_FALSE(*moved) << args[0];
    EXPECT_EQ(args, c.args);
    EXPECT_TRUE(fs::equivalent(fs::current_path(), start_));
    EXPECT_FALSE(fs::exists(data_));
  }
}

TEST_F(EnterDataFolderTest, DataFolderThatCannotBeMadeIsAnErrorThatNamesIt) {
  Mark();
  // A file where a folder of the path should be.
  fs::create_directories(data_.parent_path().parent_path());
  std::ofstream(data_.parent_path()) << "not a folder";
  Args args = {"--models", "models.json"};
  const auto moved = EnterDataFolder(args, program_, data_);
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error().Text(), ::testing::StartsWith("data folder " + Utf8(data_) + ": "));
  EXPECT_EQ(args, (Args{"--models", "models.json"}));
  EXPECT_TRUE(fs::equivalent(fs::current_path(), start_));
}

TEST(ProgramFolder, IsTheFolderOfTheRunningTest) {
  const auto folder = ProgramFolder();
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_TRUE(fs::equivalent(*folder, fs::path(PELLORAND_BINARY_DIR) / "tests"));
}

}  // namespace
}  // namespace pellorand::install
