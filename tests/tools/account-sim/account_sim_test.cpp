// The built simulator as a child process, called over loopback as the page's web view calls it.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/user_agent/model/model.hpp"
#include "core/utils/json.hpp"
#include "tests/support/child_process.hpp"

namespace pellorand::accountsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;

// PELLORAND_BINARY_DIR has to be defined by the build as a string; this file does not compile
// without it.
const std::string kBinary = std::string(PELLORAND_BINARY_DIR) + "/tools/account-sim";

// Holds copies taken out of the response, so a test can keep it after the connection is gone.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // A body that does not parse becomes a JSON null, and calling at() on that throws. A test that
  // expected an envelope then fails by exception instead of reading through an empty result.
  bj::value Json() const {
    auto v = json::Parse(body);
    return v ? *v : bj::value();
  }
  // The name must be given in lower case, since Send stores it that way. A header that is absent
  // and one that is empty both come back as "".
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class AccountSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so runs side by side do not collide. The gateway
    // address is only handed back in model rows; no test here connects to it.
    sim_ = std::make_unique<testing::ChildProcess>(
        kBinary, std::vector<std::string>{"--port", "0", "--gateway", "ws://127.0.0.1:9/", "--quiet"});
    // Waiting for this line also holds the test back until the simulator listens. Group 1 of the
    // pattern is the port it was given.
    port_ = std::stoi(sim_->WaitFor(R"(account-sim listening port=(\d+))")[1]);
  }

  // Opens a new connection for each call and blocks until the whole response is in, so no call
  // depends on the connection of an earlier one. The Boost calls throw on a network failure, which
  // fails the test.
  Answer Send(http::verb method, const std::string& target, const std::string& body,
              const std::map<std::string, std::string>& headers = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::origin, "pellorand://app");
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    // The caller's headers go in last, and set replaces a field of the same name, so a test can
    // override the defaults above.
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    // Works out Content-Length from the body, so it has to follow the body assignment.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(socket, buf, res);
    Answer a;
    a.status = res.result_int();
    for (const auto& f : res) {
      std::string name(f.name_string());
      // tolower is undefined for negative values, and char may be signed, hence the cast to
      // unsigned char first.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // If a header is repeated, the last value wins.
      a.headers[name] = std::string(f.value());
    }
    a.body = res.body();
    return a;
  }

  // Adds the /api prefix, so callers give the path without it. An empty jwt leaves the header out
  // altogether, which is how the tests make a call without a login.
  Answer Post(const std::string& path, const bj::value& body, const std::string& jwt = "") {
    std::map<std::string, std::string> headers;
    if (!jwt.empty()) headers["jwt"] = jwt;
    return Send(http::verb::post, "/api" + path, *json::Encode(body), headers);
  }

  // Both values come from the headers of the login reply, not from its body.
  struct Login {
    std::string id;
    std::string jwt;
  };

  // The page's order: the captcha, a code for the phone, then the login with that code.
  Login LogIn(const std::string& phone) {
    const Answer captcha = Post("/system/graphCode", bj::object{{"t", "1710072000"}});
    EXPECT_EQ(captcha.Json().at("data").at("code"), "1234");
    // The captcha reply is fixed, so its code can be written out here. This call must come before
    // the login, which only accepts a code already sent to the phone.
    const Answer code =
        Post("/system/phoneCode",
             bj::object{{"graph_code", "1234"}, {"phone", phone}, {"t", "1710072000"}, {"regType", "phone"}});
    EXPECT_EQ(code.Json().at("errcode"), 0) << code.body;
    const Answer login =
        Post("/system/phoneLogin",
             bj::object{{"phone", phone}, {"phone_code", "123456"}, {"t", "1710072001"}, {"invite_code", ""}});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.Json().at("errcode"), 0) << login.body;
    // The page reads the login from these headers, which a web view shows it only when exposed.
    EXPECT_NE(login.Header("access-control-expose-headers").find("jwt"), std::string::npos);
    EXPECT_NE(login.Header("access-control-expose-headers").find("id"), std::string::npos);
    EXPECT_EQ(login.Header("access-control-allow-origin"), "*");
    // The checks above do not stop the test, so either string may be empty here. Callers that
    // depend on them assert it themselves.
    return {login.Header("id"), login.Header("jwt")};
  }

  // The test framework builds a new fixture for each test, so each one talks to a simulator
  // process of its own.
  std::unique_ptr<testing::ChildProcess> sim_;
  int port_ = 0;
};

TEST_F(AccountSimTest, LoginThenModelsKeysAndStatisticsPerUser) {
  const Login a = LogIn("13800138000");
  const Login b = LogIn("13900139000");
  ASSERT_FALSE(a.jwt.empty());
  // Two missing ids would be equal, so this also stops a test in which neither login delivered
  // one.
  ASSERT_NE(a.id, b.id);

  const bj::array lines{"work|sk-aaaa|1|1710000000"};
  EXPECT_EQ(Post("/user/userSaveApiKeys", bj::object{{"api_keys", lines}}, a.jwt).Json().at("errcode"), 0);
  // The line must come back exactly as it was saved, while the second user, who saved nothing,
  // gets an empty list and not an error.
  EXPECT_EQ(Post("/user/userGetApiKeys", bj::object{}, a.jwt).Json().at("data").at("api_keys"), lines);
  EXPECT_EQ(Post("/user/userGetApiKeys", bj::object{}, b.jwt).Json().at("data").at("api_keys"), bj::array{});

  // The login header carries the id as text but this body wants a number, hence the conversion.
  const bj::object save{
      {"user_id", std::stoll(a.id)},
      {"select_models", bj::array{bj::object{{"node_id", ""}, {"model_ids", bj::array{"sim-mini-v1"}}}}}};
  EXPECT_EQ(Post("/user/userSaveLLMInfo", save, a.jwt).Json().at("errcode"), 0);
  const bj::object page{{"skip", 0}, {"limit", 10000}, {"sort", ""}};
  const bj::value mine = Post("/user/userGetSelectLLMInfo", page, a.jwt).Json();
  // The first element of data is the array of rows. Its size is asserted before the lines below
  // index into it.
  ASSERT_EQ(mine.at("data").at(0).as_array().size(), 1u) << mine;
  EXPECT_EQ(mine.at("data").at(0).at(0).at("model_id"), "sim-mini-v1");
  // This is the address given to the simulator with --gateway in SetUp.
  EXPECT_EQ(mine.at("data").at(0).at(0).at("address"), "ws://127.0.0.1:9/");
  EXPECT_TRUE(Post("/user/userGetSelectLLMInfo", page, b.jwt).Json().at("data").at(0).as_array().empty());

  const Answer daily = Send(http::verb::get, "/api/daily?user_id=" + a.id, "", {{"jwt", a.jwt}, {"id", a.id}});
  // The statistics calls answer with code and content where the other calls use errcode and data.
  EXPECT_EQ(daily.Json().at("code"), 0) << daily.body;
  EXPECT_TRUE(daily.Json().at("content").at("request_count").is_int64());
  // No id header is sent this time: the token alone identifies the caller. Thirty days give thirty
  // points.
  const Answer trend = Send(http::verb::get, "/api/trend?user_id=" + a.id + "&days=30", "", {{"jwt", a.jwt}});
  EXPECT_EQ(trend.Json().at("content").as_array().size(), 30u) << trend.body;
}

TEST_F(AccountSimTest, MissingOrUnknownTokenGets401ThePageCanRead) {
  // The empty token is tried in two forms: Post leaves the header out, while the direct Send below
  // passes it with an empty value. The other token has the length of a real one but was never
  // issued.
  for (const std::string jwt : {"", "ffffffffffffffffffffffffffffffff"}) {
    const Answer a = Post("/user/userGetApiKeys", bj::object{}, jwt);
    EXPECT_EQ(a.status, 401) << "jwt=" << jwt;
    EXPECT_EQ(a.Header("access-control-allow-origin"), "*") << "else the web view hides the status";
    const Answer s = Send(http::verb::get, "/api/daily?user_id=10001", "", {{"jwt", jwt}});
    EXPECT_EQ(s.status, 401);
  }
  EXPECT_EQ(Post("/system/query", bj::object{{"skip", 0}, {"limit", 50}, {"sort", ""}}).status, 200)
      << "the market is open without a login";
  EXPECT_EQ(Post("/system/nothing", bj::object{}).status, 404);
}

TEST_F(AccountSimTest, PreflightAllowsThePagesHeaders) {
  for (const std::string path : {"/api/user/userSaveApiKeys", "/api/daily"}) {
    // A browser asks this before a cross-origin call with such headers, and the question itself
    // carries no token, so it must succeed without a login.
    const Answer a =
        Send(http::verb::options, path, "",
             {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content-type,id,jwt"}});
    EXPECT_EQ(a.status, 204) << path;
    EXPECT_EQ(a.Header("access-control-allow-origin"), "*");
    const std::string allowed = a.Header("access-control-allow-headers");
    // The search is case-sensitive. The request spells content-type in lower case, so finding
    // Content-Type shows that the list is not just an echo of what was asked for.
    for (const char* h : {"Content-Type", "jwt", "id"}) EXPECT_NE(allowed.find(h), std::string::npos) << h;
    EXPECT_NE(a.Header("access-control-allow-methods").find("POST"), std::string::npos);
    EXPECT_NE(a.Header("access-control-allow-methods").find("GET"), std::string::npos);
  }
}

TEST(AccountSimCommand, PrintsAModelListTheProgramLoads) {
  testing::ChildProcess proc(kBinary, {"--gateway", "ws://127.0.0.1:9/", "--print-model-list"});
  // Group 0 is the whole match, so the text includes the line end that shows the list was printed
  // completely.
  const std::string text = proc.WaitFor(R"(\{"models":.*\}\n)")[0];
  auto v = json::Parse(text);
  ASSERT_TRUE(v) << text;
  model::ModelList list;
  // FromJson returns an error that tests as false when there is none, so ASSERT_FALSE means the
  // list was loaded.
  ASSERT_FALSE(model::FromJson(*v, list));
  ASSERT_FALSE(list.Models.empty());
  EXPECT_EQ(list.Models.front().Address, "ws://127.0.0.1:9/");

  // An http address has the wrong scheme for a gateway. The program has to say so, and a wait that
  // throws instead fails the test.
  testing::ChildProcess bad(kBinary, {"--gateway", "http://127.0.0.1:9/"});
  EXPECT_NO_THROW(bad.WaitFor("must be a ws:// or wss:// address"));
}

}  // namespace
}  // namespace pellorand::accountsim
