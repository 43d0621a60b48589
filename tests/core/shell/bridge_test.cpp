/*
 * Checks the messages a page sends to call bound methods, the names those methods are bound under,
 * and the script that is handed to the page. ParseCall first compares the message's nonce with the
 * page's own and then reads page, id, object, method and args, giving either a filled call or an
 * error that names the bad part. CheckNames and BridgeScript cover the setup before any call is
 * made.
 */
#include "core/shell/bridge.hpp"

#include <gtest/gtest.h>

namespace pellorand::shell {
namespace {

// The messages below spell this value out again inside their raw strings, so change both together;
// otherwise they fail as calls from an unknown sender.
constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";

TEST(ParseCallTest, ReadsAWellFormedCall) {
  auto call = ParseCall(
      R"({"nonce":"0123456789abcdef0123456789abcdef","page":"p1","id":7,"object":"App","method":"Login",)"
      R"("args":[{"id":42,"token":"t"},null]})",
      kNonce);
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_EQ(call->page, "p1");
  EXPECT_EQ(call->id, 7);
  EXPECT_EQ(call->object, "App");
  EXPECT_EQ(call->method, "Login");
  ASSERT_EQ(call->args.size(), 2u);
  EXPECT_EQ(call->args[0].at("id").as_int64(), 42);
  EXPECT_TRUE(call->args[1].is_null());
}

// Each row spoils one thing, so its error text shows which check refused it. A nonce that is
// missing, wrong or not a string gives the same answer. An id of 0 is refused, and so is the
// string "1".
TEST(ParseCallTest, RefusesForeignOrMalformedMessages) {
  const struct {
    const char* message;
    const char* error;
  } cases[] = {
      {R"({"page":"p","id":1,"object":"App","method":"Logout","args":[]})", "call from an unknown sender"},
      {R"({"nonce":"guess","page":"p","id":1,"object":"App","method":"Logout","args":[]})",
       "call from an unknown sender"},
      {R"({"nonce":1,"page":"p","id":1,"object":"App","method":"Logout","args":[]})", "call from an unknown sender"},
      {R"(["0123456789abcdef0123456789abcdef"])", "malformed call: not an object"},
      {R"({"nonce":"0123456789abcdef0123456789abcdef","id":1,"object":"App","method":"Logout","args":[]})",
       "malformed call: page"},
      {R"({"nonce":"0123456789abcdef0123456789abcdef","page":"p","id":0,"object":"App","method":"Logout","args":[]})",
       "malformed call: id"},
      {R"({"nonce":"0123456789abcdef0123456789abcdef","page":"p","id":"1","object":"App","method":"Logout","args":[]})",
       "malformed call: id"},
      {R"({"nonce":"0123456789abcdef0123456789abcdef","page":"p","id":1,"object":"App","args":[]})",
       "malformed call: object and method"},
      {R"({"nonce":"0123456789abcdef0123456789abcdef","page":"p","id":1,"object":"App","method":"Logout","args":{}})",
       "malformed call: args"},
  };
  for (const auto& c : cases) {
    auto call = ParseCall(c.message, kNonce);
    ASSERT_FALSE(call) << c.message;
    EXPECT_EQ(call.error().Text(), c.error) << c.message;
  }
  // Only the failure is pinned for text that does not parse, not its wording.
  EXPECT_FALSE(ParseCall("{not json", kNonce));
}

// An Error counts as true when something is wrong, so EXPECT_FALSE here means the names were
// accepted. Method names need to differ only within one object: App and Other may both have Login.
TEST(CheckNamesTest, NamesMustBeDistinctAndPresent) {
  EXPECT_FALSE(CheckNames({{"App", {"Login", "Logout"}}, {"Other", {"Login"}}}));
  EXPECT_EQ(CheckNames({{"App", {}}, {"App", {}}}).Text(), "bound object App appears twice");
  EXPECT_EQ(CheckNames({{"App", {"Login", "Login"}}}).Text(), "bound object App repeats method Login");
  EXPECT_TRUE(CheckNames({{"", {"Login"}}}));
  EXPECT_TRUE(CheckNames({{"App", {""}}}));
}

// The unquoted key would pass as a JavaScript literal but is not JSON, so the config has to be
// parsed and not just pasted into the script.
TEST(BridgeScriptTest, RefusesAConfigThatIsNotJson) {
  auto script = BridgeScript(kNonce, {{"App", {"Login"}}}, "{base: 1}");
  ASSERT_FALSE(script);
  EXPECT_NE(script.error().Text().find("page config"), std::string::npos);
}

}  // namespace
}  // namespace pellorand::shell
