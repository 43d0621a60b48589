// The model names for a person's tools: patterns, the rules' checks, resolution and the file.
#include "backend/user_agent/names/names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/utils/json.hpp"

namespace pellorand::names {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Covers the renaming of models: how a pattern is matched, how rules arrive as JSON, how
// ModelNames picks a rule for a name, and how the rules live in a file. Set puts rules in force
// and writes them out, and Load brings them back in a new object; both return an error that is
// true when set. The fixture gives each test its own folder, deleted before and after it.
TEST(Matches, StarsAndLetterCase) {
  // A star stands for any run of characters, the empty one too, and letter case does not count.
  // The pattern has to cover the whole name: "a*b*c" leaves the "-" of "aXbYc-" over and so does
  // not fit.
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"claude-*haiku*", "claude-3-5-haiku-20241022", true},
      {"claude-*haiku*", "Claude-Haiku-4-5", true},
      {"claude-*haiku*", "claude-sonnet-4", false},
      {"claude-*", "claude-", true},
      {"*", "", true},
      {"gpt-5*", "gpt-4o", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc-", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

TEST(RulesFromJson, ChecksWhatThePageSends) {
  // The errors count rules from 1. Each expected text is compared only as the start of the real
  // one, so "rule 1: " leaves the rest open.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"name":"x"})", "model names must be a list, got object"},
      {R"([{"name":"","model":"m"}])", "rule 1: the name is empty"},
      {R"([{"name":"a","model":"m"},{"name":"b"}])", "rule 2: the model is empty"},
      {R"([{"name":"a\nb","model":"m"}])", "rule 1: the name holds a control character"},
      {R"([{"name":"a","model":"m"},{"name":"a","model":"n"}])", "rule 2: the name \"a\" is given twice"},
      {R"([{"name":5,"model":"m"}])", "rule 1: "},
  };
  for (const auto& [text, error] : refused) {
    auto r = RulesFromJson(json::Parse(text).value());
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().Text().starts_with(error)) << r.error().Text();
  }
  auto ok = RulesFromJson(json::Parse(R"([{"name":"claude-*","model":"m"},{"name":"gpt-5","model":"n"}])").value());
  ASSERT_TRUE(ok.ok());
  // Encoding must give the rules back in the same order, since the order decides which pattern
  // wins.
  EXPECT_EQ(ToJson(*ok), json::Parse(R"([{"name":"claude-*","model":"m"},{"name":"gpt-5","model":"n"}])").value());
}

class ModelNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellorand-names-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ModelNamesTest, ExactNamesAlwaysApplyPatternsOnlyToUnknownNames) {
  ModelNames names(dir_ / "data" / "model_names.json");
  const std::set<std::string, std::less<>> catalogue{"sim-chat", "gpt-4o"};
  const auto known = [&](std::string_view n) { return catalogue.contains(n); };
  EXPECT_EQ(names.Resolve("claude-haiku", known), std::nullopt);  // no rules: nothing changes
  ASSERT_FALSE(names.Set({{"gpt-4o", "sim-chat"}, {"claude-*haiku*", "sim-chat"}, {"*", "gpt-4o"}}));
  EXPECT_EQ(names.Resolve("gpt-4o", known), "sim-chat");          // named exactly, though a model
  EXPECT_EQ(names.Resolve("claude-3-haiku", known), "sim-chat");  // the first pattern that fits
  // Neither of the first two rules fits, so the star takes it. The result is not resolved again:
  // gpt-4o has its own rule to sim-chat, yet gpt-4o is returned.
  EXPECT_EQ(names.Resolve("codex-default", known), "gpt-4o");
  EXPECT_EQ(names.Resolve("sim-chat", known), std::nullopt);      // a model of the catalogue keeps its calls
}

TEST_F(ModelNamesTest, KeptInTheFileAcrossRestarts) {
  const auto file = dir_ / "data" / "model_names.json";
  {
    // The block ends this object's life, so the second one can know the rule only from the file.
    ModelNames names(file);
    ASSERT_FALSE(names.Load());  // no file yet: no rules
    ASSERT_FALSE(names.Set({{"claude-*", "sim-chat"}}));
  }
  ModelNames again(file);
  ASSERT_FALSE(again.Load());
  ASSERT_EQ(again.List().size(), 1u);
  EXPECT_EQ(again.List()[0].model, "sim-chat");
  // The += extends the file name to model_names.json.part, where / would look for a child of the
  // file.
  EXPECT_FALSE(fs::exists(fs::path(file) += ".part"));
}

TEST_F(ModelNamesTest, AFileThatCannotBeUnderstoodIsMovedAsideNotOverwritten) {
  const auto file = dir_ / "model_names.json";
  fs::create_directories(dir_);
  // This is valid JSON, but the rule has no model, so Load must refuse it.
  std::ofstream(file) << R"({"model_names":[{"name":"a"}]})";
  ModelNames names(file);
  auto err = names.Load();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("moved aside"), std::string::npos) << err.Text();
  EXPECT_TRUE(names.List().empty());
  EXPECT_TRUE(fs::exists(fs::path(file) += ".bad"));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ModelNamesTest, ASaveThatFailsChangesNothing) {
  fs::create_directories(dir_);
  // The file's folder is a file: nothing can be written there.
  std::ofstream(dir_ / "blocked") << "x";
  ModelNames names(dir_ / "blocked" / "model_names.json");
  EXPECT_TRUE(names.Set({{"a", "m"}}));
  // The rules in memory change only if the file could be written, so the two do not drift apart.
  EXPECT_TRUE(names.List().empty());
}

}  // namespace
}  // namespace pellorand::names
