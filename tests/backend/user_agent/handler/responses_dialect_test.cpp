// The Responses route's refusals that need a program state of their own: nobody logged in, a gateway
// that cannot be reached.
#include <boost/json/value.hpp>

#include "core/utils/json.hpp"
#include "tests/backend/user_agent/handler/relay_fixture.hpp"

namespace pellorand::handler {
namespace {

TEST_F(HandlerTest, ResponsesRefusalsAreOpenAIErrorObjects) {
  agent_settings.connect_timeout = 1s;
  Start(HandlerSettings{});  // nobody logged in: the token is empty
  EXPECT_FALSE(handler->AddKeys({kKey}));
  const auto call = [&](const std::string& body) {
    return HttpCall(port, "POST", "/v1/responses", body,
                    {{"Content-Type", "application/json"}, {"Authorization", std::string("Bearer ") + kKey}});
  };
  const auto error = [](const testing::Reply& r) { return json::Parse(r.body).value().at("error"); };

  auto r = call(R"({"model":"echo","input":"hi"})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(error(r), json::Parse(R"({"message":"用户未登录","type":"invalid_request_error","param":null,
                                     "code":"not_logged_in"})").value());

  handler->Login(UserInfo{42, "tok"});
  r = call(R"({"model":"echo","input":"hi","stream":true})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(error(r).at("type"), "server_error");
  EXPECT_EQ(error(r).at("code"), "gateway_unavailable");

  // A conversation named by something that is no id is refused, not quietly started afresh.
  r = call(R"({"model":"echo","input":"hi","previous_response_id":42})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r).at("message"), "previous_response_id must be a text");

  // A caller without a known key is refused from the request's head, in the API's own shape.
  r = HttpCall(port, "POST", "/v1/responses", R"({"model":"echo","input":"hi"})",
               {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-unknown"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(error(r).at("code"), "invalid_api_key");

  r = call("[1]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r).at("type"), "invalid_request_error");
  EXPECT_EQ(error(r).at("message"), "json: cannot unmarshal array into a request object");
  // The chat route keeps its plain-text refusals.
  EXPECT_EQ(Complete("[1]").body, "json: cannot unmarshal array into a request object");
}

}  // namespace
}  // namespace pellorand::handler
