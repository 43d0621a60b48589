// The pure steps of the local API.
#include <gtest/gtest.h>

#include "backend/user_agent/handler/relay.hpp"
#include "core/utils/json.hpp"

namespace pellorand::handler {
namespace {

TEST(DecodeBody, TakesOneObject) {
  struct Case {
    std::string body;
    bool ok;
    std::string encoded;  // when ok
  };
  const Case cases[] = {
      {R"({"stream":true,"model":"m"})", true, R"({"model":"m","stream":true})"},
      {R"({"model":"x"} trailing words)", true, R"({"model":"x"})"},
      {"null", true, "{}"},
      {R"({"n":9007199254740993,"f":1e21})", true, R"({"f":1e+21,"n":9007199254740992})"},
      {"", false, ""},
      {"[1,2]", false, ""},
      {R"("text")", false, ""},
      {R"({"model":)", false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeBody(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok) EXPECT_EQ(json::Encode(boost::json::value(r.value())).value(), c.encoded) << c.body;
  }
}

TEST(PresentedKey, BearerPrefixIsExact) {
  EXPECT_EQ(PresentedKey("Bearer sk-1"), "sk-1");
  EXPECT_EQ(PresentedKey("bearer sk-1"), "bearer sk-1");
  EXPECT_EQ(PresentedKey("sk-1"), "sk-1");
  EXPECT_EQ(PresentedKey(""), "");
  EXPECT_EQ(PresentedKey("Bearer "), "");
}

TEST(MaskKey, NeverShowsTheWholeKey) {
  for (std::string key : {"sk-0123456789abcdef", "short", "x", "sk-12345678"}) {
    const auto masked = MaskKey(key);
    EXPECT_EQ(masked.find(key), std::string::npos) << key;
    EXPECT_FALSE(masked.empty()) << key;
  }
  EXPECT_EQ(MaskKey("sk-0123456789abcdef"), "sk-0****cdef");
  EXPECT_EQ(MaskKey(""), "");
}

TEST(ChunkEventText, FillsTheRoleOfTheFirstChoiceOnly) {
  struct Case {
    std::string chunk, event;
  };
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"hi"}}]})", R"({"choices":[{"delta":{"content":"hi","role":"assistant"}}]})"},
      {R"({"choices":[{"delta":{"role":"user","content":"hi"}}]})", R"({"choices":[{"delta":{"content":"hi","role":"user"}}]})"},
      {R"({"choices":[{"delta":{"role":""}}]})", R"({"choices":[{"delta":{"role":"assistant"}}]})"},
      {R"({"choices":[{"delta":{"role":7}}]})", R"({"choices":[{"delta":{"role":"assistant"}}]})"},
      {R"({"choices":[{"delta":{}},{"delta":{}}]})", R"({"choices":[{"delta":{"role":"assistant"}},{"delta":{}}]})"},
      {R"({"choices":[],"id":"a<b"})", R"({"choices":[],"id":"a\u003cb"})"},
      {R"({"created":1700000000,"x":0.5})", R"({"created":1700000000,"x":0.5})"},
      {"plain words", "plain words"},
      {"[1,2]", "[1,2]"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChunkEventText(c.chunk), c.event) << c.chunk;
}

TEST(AppendEvent, FramesOneEvent) {
  std::string out;
  AppendEvent(out, "x");
  EXPECT_EQ(out, "data: x\n\n");
}

}  // namespace
}  // namespace pellorand::handler
