// The kept session on disk: what a restart finds, what the file never holds, and the folder's
// access.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/user_agent/kept/kept.hpp"

namespace pellorand::kept {
namespace {

namespace fs = std::filesystem;

// Checks KeptSession, KeyDigest, TokenExpiry and the language functions, mostly through real
// files. Each fixture test works in its own folder under the system's temporary one, deleted
// before and after it. Sessions go out through Save and come back through a later Load, while the
// raw text and the permission bits are read straight from disk. Save and SaveLanguage return an
// error that is true when set, so success is asserted with ASSERT_FALSE.
class KeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellorand-kept-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name can repeat in a later run, so leftovers of a run that never reached TearDown go
    // first.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, leaving values such as 0700 to compare.
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST(KeyDigest, IsSha256InHex) {
  EXPECT_EQ(KeyDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(KeyDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(KeptTest, ARestartFindsWhatWasSavedAndTheKeysOnlyAsDigests) {
  const KeptSession kept(dir_ / "data" / "session.json");
  // Nothing exists yet: a missing file reads as an empty session, and the missing folder is made,
  // closed to others, without counting as repaired.
  auto first = kept.Load();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->session.empty());
  EXPECT_FALSE(first->repaired);
  EXPECT_EQ(Mode(dir_ / "data"), 0700u);

  const Session s{.user_id = 42, .token = "tok-xyz", .digests = {KeyDigest("sk-secret-one"), KeyDigest("sk-secret-two")}};
  ASSERT_FALSE(kept.Save(s));
  EXPECT_EQ(Mode(kept.Path()), 0600u);
  const auto text = Read(kept.Path());
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  auto again = kept.Load();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  auto sorted = s;
  // Digests come back in sorted order whatever order they were saved in, so the expected copy is
  // sorted before comparing.
  std::ranges::sort(sorted.digests);
  EXPECT_EQ(again->session, sorted);

  // Logging out keeps nothing.
  ASSERT_FALSE(kept.Save(Session{}));
  EXPECT_FALSE(fs::exists(kept.Path()));
  EXPECT_TRUE(kept.Load()->session.empty());
}

TEST_F(KeptTest, AFolderOpenToOthersIsClosedAndSaid) {
  fs::create_directories(dir_ / "data");
  // These bits add up to 0755; Load must bring them down to 0700 and still succeed, reporting the
  // change through repaired.
  fs::permissions(dir_ / "data", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  auto loaded = KeptSession(dir_ / "data" / "session.json").Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_TRUE(loaded->repaired);
  EXPECT_EQ(Mode(dir_ / "data"), 0700u);
}

TEST_F(KeptTest, FilesThatCannotBeUnderstoodFail) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"not json", "session.json: "},
      {R"({"user_id":"seven","token":"t","key_sha256":[]})", "session.json: "},
      {R"({"user_id":7,"token":"t","key_sha256":["sk-in-the-clear"]})", "session.json: a key's digest is not 64 hexadecimal digits"},
  };
  const fs::path path = dir_ / "session.json";
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is on disk before Load
    // reads it. Opening also empties the previous case's file.
    std::ofstream(path) << c.text;
    auto loaded = KeptSession(path).Load();
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_NE(loaded.error().Text().find(c.error), std::string::npos) << loaded.error().Text();
  }
  // A file where the folder should be.
  auto blocked = KeptSession(path / "session.json").Load();
  EXPECT_FALSE(blocked.ok());
}

TEST(TokenExpiry, ReadsTheExpClaimOfAJsonWebToken) {
  const struct {
    const char* token;
    // Empty whenever no expiry can be read; a malformed token is not an error. The "h" and "s"
    // parts are no real header or signature, so the middle part decides the value, but all three
    // must be there.
    std::optional<std::int64_t> exp;
  } cases[] = {
      {"h.eyJleHAiOjE3MDAwMDAwMDB9.s", 1700000000},
      // base64url's own letters, and a number with a fraction.
      {"h.eyJleHAiOjE3MDAwMDAwMDAuNSwibiI6Ij8-PyJ9.s", 1700000000},
      {"h.eyJzdWIiOiI3In0.s", std::nullopt},      // no exp
      {"h.eyJleHAiOiJzb29uIn0.s", std::nullopt},  // exp not a number
      {"opaque-token-of-the-service", std::nullopt},
      {"h.%%%%.s", std::nullopt},
      {"h..s", std::nullopt},
      {"h.eyJleHAiOjF9", std::nullopt},  // no signature part
  };
  for (const auto& c : cases) EXPECT_EQ(TokenExpiry(c.token), c.exp) << c.token;
}

TEST_F(KeptTest, TheLanguageOutlivesTheSession) {
  const auto path = dir_ / "language.json";
  // A missing file, even in a missing folder, reads as an empty string and not as an error.
  EXPECT_EQ(LoadLanguage(path), "");
  fs::create_directories(dir_);
  ASSERT_FALSE(SaveLanguage(path, "en"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(LoadLanguage(path), "en");
  std::ofstream(path) << R"({"language":"fr"})";
  EXPECT_EQ(LoadLanguage(path), "") << "a language the page does not speak reads as its default";
}

}  // namespace
}  // namespace pellorand::kept
