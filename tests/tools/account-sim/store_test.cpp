// The simulated services' logic alone: calls in, envelopes out, without a network.
#include "tools/account-sim/store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "core/utils/json.hpp"

namespace pellorand::accountsim {
namespace {

namespace bj = boost::json;

// Nothing connects to this address; the tests only compare it with what the market rows and the
// model list give back.
constexpr std::string_view kGateway = "ws://127.0.0.1:9/";
// 2024-03-10 12:00:00 UTC.
constexpr std::int64_t kNow = 1710072000;

// Taken from the reply's headers, as the page does it. The id is text here and has to go through
// Num before it is put in a body.
struct Login {
  std::string id;
  std::string jwt;
};

std::string Encode(const bj::value& v) { return *json::Encode(v); }

class StoreTest : public ::testing::Test {
 protected:
  // The limits are a constructor argument so that a derived fixture can tighten them. The market
  // is seeded with kNow, the same time each call carries, so nothing ages during a test and
  // last_update can be compared exactly.
  explicit StoreTest(Limits limits = {}) : store_(SeedMarket(kGateway, kNow), limits) {}

  // Takes a pointer to the handler and calls it directly. The body is passed as raw text, so a
  // test can send something that is not JSON. The query is left unset, so handlers that read one
  // go through Get.
  Reply Post(Reply (Store::*handle)(const Call&), std::string_view jwt, const std::string& body) {
    Call call;
    call.jwt = jwt;
    call.body = body;
    call.now = kNow;
    return (store_.*handle)(call);
  }
  // Encodes a JSON value and passes it to the overload above. A std::string picks that overload
  // directly and is not quoted as a JSON string.
  Reply Post(Reply (Store::*handle)(const Call&), std::string_view jwt, const bj::value& body) {
    return Post(handle, jwt, Encode(body));
  }

  Reply Get(Reply (Store::*handle)(const Call&), std::string_view jwt, std::map<std::string, std::string> query) {
    Call call;
    call.jwt = jwt;
    // The lambda owns its copy of the map. A missing key gives nullopt, which the handler can tell
    // apart from a key with an empty value.
    call.query = [query = std::move(query)](std::string_view key) -> std::optional<std::string> {
      const auto it = query.find(std::string(key));
      if (it == query.end()) return std::nullopt;
      return it->second;
    };
    call.now = kNow;
    return (store_.*handle)(call);
  }

  // Sends the right captcha code, so the outcome depends on the phone number alone.
  Reply SendCode(const std::string& phone) {
    return Post(&Store::PhoneCode, "",
                bj::object{{"graph_code", "1234"}, {"phone", phone}, {"t", "1710072000"}, {"regType", "phone"}});
  }

  // Checks nothing itself, so it serves both refused and accepted logins. It does not send a code
  // first; the caller does that when the login should work.
  Reply TryLogin(const std::string& phone, const std::string& code) {
    return Post(&Store::PhoneLogin, "",
                bj::object{{"phone", phone}, {"phone_code", code}, {"t", "1710072001"}, {"invite_code", ""}});
  }

  // The names are compared exactly, since no HTTP layer changes their case here. A header that is
  // not set gives "", which the tests use for a login that failed.
  static std::string Header(const Reply& r, std::string_view name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return "";
  }

  // Requests a new code each time, because a login uses its code up. Calling it twice for one
  // phone therefore works and gives a second token for the same user.
  Login LogIn(const std::string& phone) {
    EXPECT_EQ(Code(SendCode(phone)), 0);
    const Reply r = TryLogin(phone, "123456");
    EXPECT_EQ(Code(r), 0) << Encode(r.body);
    return {Header(r, "id"), Header(r, "jwt")};
  }

  // Most calls report errcode and the statistics calls report code. A reply with neither makes
  // at() throw, so a malformed envelope cannot pass for success.
  static std::int64_t Code(const Reply& r) {
    const auto& o = r.body.as_object();
    return (o.contains("errcode") ? o.at("errcode") : o.at("code")).as_int64();
  }
  // The result refers into the reply. A test that keeps it must keep the reply in a named variable
  // too; using it on a temporary is fine within one expression.
  static const bj::value& Data(const Reply& r) { return r.body.as_object().at("data"); }

  static std::int64_t Num(const std::string& id) { return std::stoll(id); }

  // Made new for each test, so users, codes and tokens do not carry over.
  Store store_;
};

TEST_F(StoreTest, GraphCodeIsFixedAndNeedsATimeStamp) {
  const Reply r = Post(&Store::GraphCode, "", bj::object{{"t", "1710072000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Code(r), 0);
  EXPECT_EQ(Data(r).at("code"), "1234");
  // The same call without the time stamp t is refused.
  EXPECT_EQ(Code(Post(&Store::GraphCode, "", bj::object{})), kInvalidRequest);
}

TEST_F(StoreTest, PhoneCodeChecksPhoneGraphCodeAndBody) {
  // The body is text and not a JSON value, so that bodies which do not parse fit in the same
  // table.
  struct Case {
    std::string body;
    std::int64_t want;
  };
  const auto body = [](std::string phone, std::string graph, std::string t) {
    return Encode(bj::object{{"graph_code", graph}, {"phone", phone}, {"t", t}, {"regType", "phone"}});
  };
  // The first row is accepted, and the rows built with body() change one field of it, so each
  // refusal has one cause. The later rows break the body itself: no JSON, no object, and a phone
  // sent as a number, which is not converted to text.
  const Case cases[] = {
      {body("13800138000", "1234", "1"), 0},
      {body("1380013800", "1234", "1"), kInvalidRequest},   // ten digits
      {body("23800138000", "1234", "1"), kInvalidRequest},  // not a mobile number
      {body("1380013800x", "1234", "1"), kInvalidRequest},  // not digits
      {body("13800138000", "4321", "1"), kWrongGraphCode},
      {body("13800138000", "", "1"), kWrongGraphCode},
      {body("13800138000", "1234", ""), kInvalidRequest},  // no captcha time stamp
      {"not json", kInvalidRequest},
      {"[]", kInvalidRequest},
      {R"({"phone": 13800138000, "graph_code": "1234", "t": "1"})", kInvalidRequest},
  };
  for (const auto& c : cases) {
    const Reply r = Post(&Store::PhoneCode, "", c.body);
    EXPECT_EQ(Code(r), c.want) << c.body << " -> " << Encode(r.body);
    if (c.want == 0) {
      // No message is really sent, so the reply has to tell the user the code to type.
      EXPECT_NE(Data(r).as_string().find("123456"), std::string::npos) << "the simulated code is told";
    }
  }
}

TEST_F(StoreTest, LoginNeedsTheCodeSentToThatPhoneAndUsesItOnce) {
  // Must run before the first SendCode, while the store knows no code for this phone.
  EXPECT_EQ(Code(TryLogin("13800138000", "123456")), kWrongSmsCode) << "no code was sent";

  ASSERT_EQ(Code(SendCode("13800138000")), 0);
  // The code text is the same for both phones, so only the link between code and phone can refuse
  // this login.
  EXPECT_EQ(Code(TryLogin("13900139000", "123456")), kWrongSmsCode) << "the code went to another phone";
  const Reply wrong = TryLogin("13800138000", "654321");
  EXPECT_EQ(Code(wrong), kWrongSmsCode);
  EXPECT_TRUE(wrong.headers.empty()) << "a failed login sets no login state";

  const Reply ok = TryLogin("13800138000", "123456");
  // The wrong try two steps earlier must not use up the code, or a typing mistake would force the
  // user to ask for a new one.
  ASSERT_EQ(Code(ok), 0) << "a wrong try leaves the code usable";
  const auto& info = Data(ok).at("user_info");
  EXPECT_EQ(info.at("is_admin"), 0);
  EXPECT_EQ(info.at("is_private"), 0);
  const std::string id = Header(ok, "id");
  const std::string jwt = Header(ok, "jwt");
  EXPECT_GT(Num(id), 0);
  EXPECT_EQ(jwt.size(), 32u);

  // Repeats the login that just worked. It fails only because success consumed the code.
  EXPECT_EQ(Code(TryLogin("13800138000", "123456")), kWrongSmsCode) << "the code was used up";

  // LogIn sends a fresh code, so this login can succeed. The user id belongs to the phone, while
  // the token belongs to the single login.
  const Login again = LogIn("13800138000");
  EXPECT_EQ(again.id, id) << "the same phone is the same user";
  EXPECT_NE(again.jwt, jwt);
  // Two tokens stay within the default limit per user. TokenLimitTest covers what happens beyond
  // it.
  for (const auto& token : {jwt, again.jwt}) {
    EXPECT_EQ(Post(&Store::GetApiKeys, token, bj::object{}).status, 200) << "both logins stay valid";
  }
  EXPECT_NE(LogIn("13900139000").id, id);
}

TEST_F(StoreTest, MissingOrUnknownTokenIsRefusedWith401) {
  const Login me = LogIn("13800138000");
  // Walks the table of endpoints, so a handler added there is checked without a change here. The
  // /system/ calls are skipped because they serve callers who have not logged in.
  for (const auto& e : Endpoints()) {
    if (e.path.starts_with("/system/")) continue;
    // One caller sends no token; the other sends one of the right length that was never issued.
    for (const std::string_view jwt : {std::string_view(), std::string_view("0123456789abcdef0123456789abcdef")}) {
      Call call;
      call.jwt = jwt;
      call.body = "{}";
      // Answers each key with the id of a real user, so a refusal cannot be blamed on an unknown
      // user. The empty body lacks fields some handlers need, so a 401 also shows that the token
      // is checked before the body.
      call.query = [&](std::string_view) { return std::optional<std::string>(me.id); };
      call.now = kNow;
      const Reply r = (store_.*e.handle)(call);
      EXPECT_EQ(r.status, 401) << e.path << " jwt=" << jwt;
      EXPECT_EQ(Code(r), kLoginRequired) << e.path;
    }
  }
  // The market is open without a login, but an unknown login is an expired one.
  const bj::object page{{"skip", 0}, {"limit", 50}, {"sort", ""}};
  EXPECT_EQ(Post(&Store::Query, "", page).status, 200);
  EXPECT_EQ(Post(&Store::Query, "ffffffffffffffffffffffffffffffff", page).status, 401);
}

// A fixture of its own, because the limits are fixed when the store is constructed.
class TokenLimitTest : public StoreTest {
 protected:
  // The designated initializer changes this one limit and leaves the others at their defaults.
  TokenLimitTest() : StoreTest(Limits{.tokens_per_user = 2}) {}
};

TEST_F(TokenLimitTest, OldestTokenEndsBeyondTheLimit) {
  const Login first = LogIn("13800138000");
  const Login second = LogIn("13800138000");
  const Login third = LogIn("13800138000");
  // With a limit of two, the third login pushes out the first token. The two later ones keep
  // working, so the limit ends the oldest login instead of refusing a new one.
  EXPECT_EQ(Post(&Store::GetApiKeys, first.jwt, bj::object{}).status, 401);
  EXPECT_EQ(Post(&Store::GetApiKeys, second.jwt, bj::object{}).status, 200);
  EXPECT_EQ(Post(&Store::GetApiKeys, third.jwt, bj::object{}).status, 200);
}

TEST_F(StoreTest, MarketPagesThroughTheModelsOfTheUsersType) {
  const auto query = [&](std::string_view jwt, std::int64_t skip, std::int64_t limit) {
    return Post(&Store::Query, jwt, bj::object{{"skip", skip}, {"limit", limit}, {"sort", ""}});
  };
  // An empty token is an anonymous caller, who sees the four public models of the six in the
  // market.
  const Reply all = query("", 0, 50);
  ASSERT_EQ(Code(all), 0);
  const auto& data = Data(all).as_array();
  // The page expects two elements: the array of rows, then an array holding one object with the
  // total.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].as_array().size(), 4u);
  EXPECT_EQ(data[1].at(0).at("total_count"), 4);
  const auto& row = data[0].at(0);
  EXPECT_EQ(row.at("info_model_id"), "sim-chat-v1");
  EXPECT_EQ(row.at("provider_provider_id"), "sim");
  EXPECT_EQ(row.at("info_name"), "sim-chat");
  EXPECT_EQ(row.at("info_address").as_string(), kGateway);
  EXPECT_EQ(row.at("info_input_price"), 1250);
  // Prices must be whole numbers in the JSON; a floating-point value would fail here even if it
  // were equal.
  EXPECT_TRUE(row.at("info_output_price").is_int64());
  EXPECT_TRUE(row.at("info_cache_price").is_int64());
  EXPECT_EQ(row.at("info_last_update"), kNow);

  // Skipping one of the four rows and taking two gives the second and third. The total stays 4,
  // because it counts the matching models and not the rows on this page.
  const Reply second_page = query("", 1, 2);
  EXPECT_EQ(Data(second_page).at(0).as_array().size(), 2u);
  EXPECT_EQ(Data(second_page).at(0).at(0).at("info_model_id"), "sim-coder-v1");
  EXPECT_EQ(Data(second_page).at(1).at(0).at("total_count"), 4);
  // Skipping past the end is an empty page and not an error.
  EXPECT_TRUE(Data(query("", 10, 50)).at(0).as_array().empty());

  // A negative skip and a limit of 10001 are refused, not clamped to the nearest allowed value.
  EXPECT_EQ(Code(query("", -1, 50)), kInvalidRequest);
  EXPECT_EQ(Code(query("", 0, 10001)), kInvalidRequest);

  const Login me = LogIn("13800138000");
  ASSERT_EQ(Code(Post(&Store::SetPrivate, me.jwt, bj::object{{"user_id", Num(me.id)}, {"enable", 1}})), 0);
  // The private type replaces the public market and does not add to it: the user now sees the two
  // private models, not all six.
  const Reply priv = query(me.jwt, 0, 50);
  EXPECT_EQ(Data(priv).at(1).at(0).at("total_count"), 2);
  EXPECT_EQ(Data(priv).at(0).at(0).at("info_model_id"), "sim-private-v1");
  EXPECT_EQ(Data(query("", 0, 50)).at(1).at(0).at("total_count"), 4) << "other callers still see the public market";
}

TEST_F(StoreTest, SelectionIsKeptPerUserAndPerModelType) {
  const Login a = LogIn("13800138000");
  const Login b = LogIn("13900139000");
  // The user_id is separate from the login, so that a test can send one that does not belong to
  // the token.
  const auto save = [&](const Login& who, std::int64_t user_id, bj::array ids) {
    return Post(&Store::SaveSelected, who.jwt,
                bj::object{{"user_id", user_id},
                           {"select_models", bj::array{bj::object{{"node_id", ""}, {"model_ids", ids}}}}});
  };
  const auto ids_of = [&](const Login& who) {
    const Reply r = Post(&Store::GetSelected, who.jwt, bj::object{{"skip", 0}, {"limit", 10000}, {"sort", ""}});
    EXPECT_EQ(Code(r), 0);
    const auto& data = Data(r).as_array();
    // A fatal assertion cannot be used in a lambda that returns a value. If the array is short,
    // at() below throws and ends the test.
    EXPECT_EQ(data.size(), 2u) << "the page needs two elements";
    std::vector<std::string> ids;
    for (const auto& row : data.at(0).as_array()) ids.emplace_back(row.at("model_id").as_string());
    // The total has to match the rows that can be listed, so a kept id unknown to the market is
    // not counted.
    EXPECT_EQ(data.at(1).at(0).at("total_count"), static_cast<std::int64_t>(ids.size()));
    return ids;
  };
  using Ids = std::vector<std::string>;

  EXPECT_EQ(ids_of(a), Ids{});
  // Duplicates collapse; an id the market does not know is kept but cannot be listed.
  ASSERT_EQ(Code(save(a, Num(a.id), {"sim-coder-v1", "sim-chat-v1", "sim-coder-v1", "from-elsewhere"})), 0);
  // The order is that of first appearance in the request. In the market sim-chat-v1 comes before
  // sim-coder-v1, so this shows the rows are not sorted back into market order.
  EXPECT_EQ(ids_of(a), (Ids{"sim-coder-v1", "sim-chat-v1"}));
  EXPECT_EQ(ids_of(b), Ids{}) << "another user's choice is separate";

  // The reply gets a name because row refers into it.
  const Reply row_reply = Post(&Store::GetSelected, a.jwt, bj::object{{"skip", 0}, {"limit", 10}, {"sort", ""}});
  const auto& row = Data(row_reply).at(0).at(0);
  // These rows use plain field names, where the market query puts info_ in front of them.
  EXPECT_EQ(row.at("name"), "sim-coder");
  EXPECT_EQ(row.at("address").as_string(), kGateway);
  EXPECT_EQ(row.at("input_price"), 200);
  EXPECT_EQ(row.at("output_price"), 800);
  EXPECT_EQ(row.at("cache_price"), 50);
  EXPECT_EQ(row.at("last_update"), kNow);

  EXPECT_EQ(Code(save(b, Num(a.id), {"sim-mini-v1"})), kNotYours) << "a user_id other than the login's";
  // The refused save named this user's id, so the list is read again to show it was left alone.
  EXPECT_EQ(ids_of(a), (Ids{"sim-coder-v1", "sim-chat-v1"}));
  EXPECT_EQ(Code(save(a, Num(a.id), {""})), kInvalidRequest);
  // Leaving select_models out is an error and is not taken as an empty choice.
  EXPECT_EQ(Code(Post(&Store::SaveSelected, a.jwt, bj::object{{"user_id", Num(a.id)}})), kInvalidRequest);

  // Private: every private model to start with, saved apart from the public choice.
  const auto set_private = [&](std::int64_t enable) {
    return Code(Post(&Store::SetPrivate, a.jwt, bj::object{{"user_id", Num(a.id)}, {"enable", enable}}));
  };
  ASSERT_EQ(set_private(1), 0);
  EXPECT_EQ(ids_of(a), (Ids{"sim-private-v1", "sim-private-coder-v1"}));
  // Saved while the user is private, so it replaces only the private choice. Switching back below
  // brings out the public one as it was left.
  ASSERT_EQ(Code(save(a, Num(a.id), {"sim-private-coder-v1"})), 0);
  EXPECT_EQ(ids_of(a), Ids{"sim-private-coder-v1"});
  ASSERT_EQ(set_private(0), 0);
  EXPECT_EQ(ids_of(a), (Ids{"sim-coder-v1", "sim-chat-v1"}));
  // The flag takes 0 or 1; other numbers such as 2 are not read as true.
  EXPECT_EQ(set_private(2), kInvalidRequest);
  EXPECT_EQ(Code(Post(&Store::SetPrivate, a.jwt, bj::object{{"user_id", Num(b.id)}, {"enable", 1}})), kNotYours);

  // The next login reports the type.
  ASSERT_EQ(set_private(1), 0);
  // LogIn returns only the headers, and the type is in the reply's body, so the two steps are done
  // by hand here.
  ASSERT_EQ(Code(SendCode("13800138000")), 0);
  EXPECT_EQ(Data(TryLogin("13800138000", "123456")).at("user_info").at("is_private"), 1);
}

TEST_F(StoreTest, KeyLinesAreKeptPerUserAsSent) {
  const Login a = LogIn("13800138000");
  const Login b = LogIn("13900139000");
  // The return type is deduced without a reference, so the keys are copied out before the
  // temporary reply is destroyed.
  const auto keys_of = [&](const Login& who) {
    return Data(Post(&Store::GetApiKeys, who.jwt, bj::object{})).at("api_keys");
  };

  EXPECT_EQ(keys_of(a), bj::array{});
  // The service does not interpret the lines. Comparing the arrays checks both their text and
  // their order.
  const bj::array lines{"work|sk-aaaa|1|1710000000", "spare|sk-bbbb|0|1710000001"};
  ASSERT_EQ(Code(Post(&Store::SaveApiKeys, a.jwt, bj::object{{"api_keys", lines}})), 0);
  EXPECT_EQ(keys_of(a), lines);
  EXPECT_EQ(keys_of(b), bj::array{});

  // Each save is refused for one reason: no list, a text in place of the list, a number in place
  // of a line, a line of 513 characters, and 201 lines. Those 201 are short, so it is their number
  // that is refused, with a code of its own.
  const struct {
    std::string body;
    std::int64_t want;
  } refused[] = {
      {"{}", kInvalidRequest},
      {R"({"api_keys": "work|sk-aaaa|1|1"})", kInvalidRequest},
      {R"({"api_keys": [1]})", kInvalidRequest},
      {Encode(bj::object{{"api_keys", bj::array{std::string(513, 'k')}}}), kInvalidRequest},
      {Encode(bj::object{{"api_keys", bj::array(201, bj::value("x|y|0|1"))}}), kTooMany},
  };
  for (const auto& r : refused) {
    // Some of these bodies are thousands of characters long, so a failure message shows only the
    // start.
    EXPECT_EQ(Code(Post(&Store::SaveApiKeys, a.jwt, r.body)), r.want) << r.body.substr(0, 60);
  }
  EXPECT_EQ(keys_of(a), lines) << "a refused save changes nothing";

  // An empty list is a valid save that clears the keys, unlike the missing list refused above.
  ASSERT_EQ(Code(Post(&Store::SaveApiKeys, a.jwt, bj::object{{"api_keys", bj::array{}}})), 0);
  EXPECT_EQ(keys_of(a), bj::array{});
}

TEST_F(StoreTest, StatisticsAreStablePerUserAndDay) {
  const Login me = LogIn("13800138000");
  const Login other = LogIn("13900139000");

  const Reply daily = Get(&Store::Daily, me.jwt, {{"user_id", me.id}});
  ASSERT_EQ(Code(daily), 0) << Encode(daily.body);
  const auto& d = daily.body.at("content");
  // Whole days since 1970: 1710072000 / 86400 is 19792 and a half, cut to 19792, so the figures
  // belong to the UTC day and not to the hour of the call.
  const auto today = FiguresOf(Num(me.id), kNow / 86400);
  EXPECT_EQ(d.at("request_count"), today.request_count);
  EXPECT_EQ(d.at("total_tokens"), today.total_tokens);
  EXPECT_EQ(d.at("total_cost"), today.total_cost);
  EXPECT_GT(d.at("history_cost").as_int64(), 10 * today.total_cost) << "spending so far includes earlier days";
  // The same question must give the same body again, so the figures cannot come from a random
  // source or a counter of calls.
  EXPECT_EQ(Get(&Store::Daily, me.jwt, {{"user_id", me.id}}).body, daily.body);

  const Reply trend = Get(&Store::Trend, me.jwt, {{"user_id", me.id}, {"days", "7"}});
  ASSERT_EQ(Code(trend), 0);
  const auto& points = trend.body.at("content").as_array();
  ASSERT_EQ(points.size(), 7u);
  // Seven days include today: 4 March to 10 March, oldest first.
  EXPECT_EQ(points.front().at("date"), "2024-03-04");
  EXPECT_EQ(points.back().at("date"), "2024-03-10");
  EXPECT_EQ(points.back().at("request_count"), today.request_count);
  // The trend gives a thousandth of the daily cost, rounded to the nearest whole number: 1499
  // becomes 1 and 1500 becomes 2.
  EXPECT_EQ(points.back().at("total_cost"), (today.total_cost + 500) / 1000);
  EXPECT_EQ(Get(&Store::Trend, me.jwt, {{"user_id", me.id}, {"days", "30"}}).body.at("content").as_array().size(), 30u);

  // Each query has one thing wrong: another user's id, a missing user_id, an id with letters after
  // the digits, which is not read as 12, days outside the range, days that are no number, and no
  // days at all.
  const struct {
    std::map<std::string, std::string> query;
    std::int64_t want;
  } refused[] = {
      {{{"user_id", other.id}, {"days", "7"}}, kNotYours},
      {{{"days", "7"}}, kInvalidRequest},
      {{{"user_id", "12ab"}, {"days", "7"}}, kInvalidRequest},
      {{{"user_id", me.id}, {"days", "0"}}, kInvalidRequest},
      {{{"user_id", me.id}, {"days", "367"}}, kInvalidRequest},
      {{{"user_id", me.id}, {"days", "seven"}}, kInvalidRequest},
      {{{"user_id", me.id}}, kInvalidRequest},
  };
  for (const auto& r : refused) {
    const Reply got = Get(&Store::Trend, me.jwt, r.query);
    // With a valid login a refusal stays HTTP 200 and the reason is in the envelope, with null
    // content. Only a bad token changes the status.
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(Code(got), r.want) << Encode(got.body);
    EXPECT_TRUE(got.body.at("content").is_null());
  }
  EXPECT_EQ(Code(Get(&Store::Daily, me.jwt, {{"user_id", other.id}})), kNotYours);
}

TEST(Market, GatewayServesEveryModelAndTheModelListHoldsThePublicOnes) {
  const auto market = SeedMarket(kGateway, kNow);
  // The gateway list has name and provider pairs without the version, so the model id sim-chat-v1
  // appears as sim-chat. The private models are included, since the gateway has to serve them to
  // private users.
  EXPECT_EQ(
      GatewayModels(market),
      "sim-chat:sim,sim-coder:sim,sim-mini:sim-lab,sim-long:sim-lab,sim-private:sim-lab,sim-private-coder:sim-lab");
  const bj::value list = PublicModelList(market);
  model::ModelList parsed;
  // Parsing with the program's own loader checks that the list is one it can read, not merely
  // valid JSON.
  ASSERT_FALSE(model::FromJson(list, parsed)) << Encode(list);
  ASSERT_EQ(parsed.Models.size(), 4u);
  for (const auto& m : parsed.Models) {
    EXPECT_EQ(m.Address, kGateway);
    EXPECT_EQ(m.Name.find("private"), std::string::npos);
  }
}

}  // namespace
}  // namespace pellorand::accountsim
