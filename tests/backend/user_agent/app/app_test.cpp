// The application object's methods beside the described ones: their arguments, and how the test
// call reads what the local API answered.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "backend/user_agent/app/app.hpp"
#include "backend/user_agent/app/probe.hpp"

namespace pellorand::app {
namespace {

namespace bj = boost::json;

// A 200 answer counts as ok even when its body is not JSON, and that body is then the reply
// itself. Other statuses leave the reply empty and put the reason in the outcome: the plain body,
// or code and message joined as "Internal: gateway connection lost".
TEST(ProbeAnswer, ReadsLikeACaller) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string outcome, reply;
  };
  // 150 characters of three bytes each, 450 bytes in all. With the limit of 100 passed below, the
  // expected reply is the first 300 bytes, so the limit counts characters and no character is cut
  // in half.
  const std::string hundred_han = [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "\xe4\xbd\xa0";  // 你
    return s;
  }();
  const Case cases[] = {
      {200, R"({"choices":[{"message":{"role":"assistant","content":"hello there"}}]})", true, "ok", "hello there"},
      {200, "not json", true, "ok", "not json"},
      {200, R"({"choices":[{"message":{"content":")" + hundred_han + R"("}}]})", true, "ok",
       hundred_han.substr(0, 100 * 3)},
      {400, "token validation failed", false, "token validation failed", ""},
      {400, R"({"code":"Internal","message":"gateway connection lost"})", false, "Internal: gateway connection lost", ""},
      {413, "request body too large", false, "request body too large", ""},
  };
  for (const auto& c : cases) {
    ProbeResult r;
    ReadProbeAnswer(c.status, c.body, 100, r);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.ok, c.ok) << c.body;
    EXPECT_EQ(r.outcome, c.outcome) << c.body;
    EXPECT_EQ(r.reply, c.reply) << c.body;
  }
}

TEST(AppMethods, ArgumentsAreCheckedBeforeAnythingRuns) {
  App app(embed::Config(), "debug", {});
  struct Case {
    std::string method;
    bj::array args;
    // Left empty where only the refusal matters and its wording is not compared.
    std::string error;
  };
  // The rows fail at different stages: the number of arguments, then their type, then their value.
  // An empty key is a string and so passes the first two, and 0 and 1.5 are numbers but not record
  // ids.
  const Case cases[] = {
      {"ListRequests", {bj::object{{"outcome", "bad"}}}, R"(ListRequests: "outcome" must be "ok", "failed" or "", got "bad")"},
      {"ListRequests", {nullptr, nullptr}, "ListRequests: takes at most 1 argument, got 2"},
      {"RequestSummary", {bj::object{{"buckets", 0}}}, ""},
      {"ClearRequests", {1}, "ClearRequests: takes 0 argument(s), got 1"},
      {"TestConnection", {"sk-key"}, "TestConnection: takes 2 argument(s), got 1"},
      {"TestConnection", {"sk-key", 5}, "TestConnection: argument 2 must be a string, got number"},
      {"TestConnection", {"", "echo"}, "TestConnection: takes a key and a model"},
      {"RecentCall", {"7"}, "RecentCall: argument 1 must be a record id, got string"},
      {"RecentCall", {0}, "RecentCall: argument 1 must be a record id, got number"},
      {"RerunRequest", {1.5}, "RerunRequest: argument 1 must be a record id, got number"},
      {"RerunRequest", {}, "RerunRequest: takes 1 argument(s), got 0"},
  };
  for (const auto& c : cases) {
    auto r = app.Call(c.method, c.args);
    // Stops the whole test at the first accepted call, because a result without an error has no
    // text to compare below.
    ASSERT_FALSE(r.ok()) << c.method << " " << bj::serialize(c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace pellorand::app
