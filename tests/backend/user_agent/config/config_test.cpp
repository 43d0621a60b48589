/*
 * Checks how ParseConfig turns TOML text into typed settings, and what it reports when it can't.
 * Each test passes a document in and looks at the result: its fields on success, or the text of
 * its error. The first test uses the document embedded in the program; the others use short
 * literals, each built around one rule. The tests share no state and can run in any order.
 */
#include "backend/user_agent/config/config.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/embed/embed.hpp"

namespace pellorand::config {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseConfig, EmbeddedDocument) {
  auto bytes = embed::Config().ReadFile("config/user_agent.toml");
  ASSERT_TRUE(bytes.has_value());
  auto c = ParseConfig(*bytes);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Main.Address, "0.0.0.0");
  EXPECT_EQ(c->Main.Port, 8833);
  EXPECT_EQ(c->Models.File, "config/user_agent.json");
  EXPECT_THAT(c->Models.Server, AllOf(StartsWith("https://"), HasSubstr("/api/models")));
  EXPECT_EQ(c->Models.UpdateInterval, 300);
  EXPECT_THAT(c->Registry.Srever, StartsWith("ws://"));
  // The model list the document names must be in the same tree.
  EXPECT_TRUE(embed::Config().ReadFile(c->Models.File).has_value());
}

TEST(ParseConfig, MissingTablesAndKeysStayEmpty) {
  auto c = ParseConfig("[main]\naddress = \"127.0.0.1\"\n");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Main.Address, "127.0.0.1");
  // An absent integer reads as 0 and an absent string as "", so the result alone does not tell a
  // missing port from one written as 0.
  EXPECT_EQ(c->Main.Port, 0);
  EXPECT_EQ(c->Models.File, "");
  EXPECT_EQ(c->Models.UpdateInterval, 0);
  EXPECT_EQ(c->Registry.Srever, "");

  auto empty = ParseConfig("");
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(empty->Main.Address, "");
}

TEST(ParseConfig, UnknownKeysAndTablesAreIgnored) {
  auto c = ParseConfig(R"(
top = 1
[main]
adress = "10.0.0.1"
port = 0
extra = [1, 2]
[registry]
server = "ws://elsewhere/ws"
[other.deep]
x = true
)");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Main.Address, "");  // the misspelt key does not reach the field
  EXPECT_EQ(c->Main.Port, 0);
  EXPECT_EQ(c->Registry.Srever, "");  // only the document's own spelling counts
}

TEST(ParseConfig, KeysMatchWithoutRegardToCaseExactFirst) {
  // A table or key in another case still matches, as [Main] and PORT do. Where both spellings are
  // present the exact one supplies the value, so "b" is kept.
  auto c = ParseConfig("[Main]\nPORT = 1\n[models]\nFile = \"a\"\nfile = \"b\"\n");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->Main.Port, 1);
  EXPECT_EQ(c->Models.File, "b");
}

struct WrongType {
  const char* doc;
  // The dotted path in its quotes, so that a match can't be part of a longer key.
  const char* key;
  const char* got;
};

TEST(ParseConfig, WrongTypeNamesTheKey) {
  // Types are not converted: "8833" is no integer, and neither is 300.0, although its value is
  // whole. A table is checked like a value, both when a number stands in its place and when it is
  // written as an array of tables.
  const WrongType cases[] = {
      {"[main]\nport = \"8833\"\n", "\"main.port\"", "type string; destination has type integer"},
      {"[main]\naddress = 1\n", "\"main.address\"", "type integer; destination has type string"},
      {"[models]\nupdate_interval = 300.0\n", "\"models.update_interval\"", "type float"},
      {"[models]\nfile = [\"a\"]\n", "\"models.file\"", "type array"},
      {"main = 5\n", "\"main\"", "destination has type table"},
      {"[[registry]]\nsrever = \"ws://x\"\n", "\"registry\"", "type array; destination has type table"},
  };
  for (const auto& tc : cases) {
    auto c = ParseConfig(tc.doc);
    ASSERT_FALSE(c.ok()) << tc.doc;
    EXPECT_THAT(c.error().Text(), AllOf(StartsWith("toml: line "), HasSubstr(tc.key), HasSubstr(tc.got))) << tc.doc;
  }
  auto late = ParseConfig("[main]\naddress = \"x\"\n\n[models]\nupdate_interval = \"300\"\n");
  ASSERT_FALSE(late.ok());
  EXPECT_THAT(late.error().Text(), StartsWith("toml: line 5 "));
}

TEST(ParseConfig, InvalidTomlReportsLineAndColumn) {
  const char* docs[] = {"[main\n", "[main]\nport = \n", "[main]\nport = 1\nport = 2\n", "x = \"unterminated\n"};
  for (const char* doc : docs) {
    auto c = ParseConfig(doc);
    ASSERT_FALSE(c.ok()) << doc;
    EXPECT_THAT(c.error().Text(), AllOf(StartsWith("toml: "), ::testing::ContainsRegex(R"(\(line [0-9]+, column [0-9]+\)$)")))
        << doc;
  }
  auto dup = ParseConfig("[main]\nport = 1\nport = 2\n");
  EXPECT_THAT(dup.error().Text(), HasSubstr("line 3"));
}

}  // namespace
}  // namespace pellorand::config
