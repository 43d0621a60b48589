// The page's arguments and results: pure functions, no database.
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "backend/user_agent/history/history.hpp"
#include "core/utils/json.hpp"

namespace pellorand::history {
namespace {

// Bad JSON in a test's own input is reported here with its text. The null returned then lets the
// test go on, though to the parsers null is a valid argument that means all defaults.
boost::json::value Parse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : boost::json::value();
}

// A failed encoding is reported here and gives an empty text, which then also fails the caller's
// comparison.
std::string Encode(const boost::json::value& v) {
  auto text = json::Encode(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// The whole message is compared, since it has to name the key, the rule and the value that broke
// it.
TEST(ParseQuery, BadArgumentsAreRefusedWithTheirReason) {
  // Unknown keys are refused instead of ignored, so a misspelt filter cannot quietly return
  // everything; names and outcomes are case-sensitive. The time limit is tested one past its end,
  // with 253402300800000. The page number 18446744073709551615 is the largest unsigned 64-bit
  // value and does not fit a signed one, so it gets a message of its own instead of turning
  // negative.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([])", "ListRequests: the query must be an object or null, got array"},
      {R"("x")", "ListRequests: the query must be an object or null, got string"},
      {R"({"modle":"a"})", R"(ListRequests: unknown key "modle")"},
      {R"({"Model":"a"})", R"(ListRequests: unknown key "Model")"},
      {R"({"model":1})", R"(ListRequests: "model" must be a string, got number)"},
      {R"({"key":true})", R"(ListRequests: "key" must be a string, got bool)"},
      {R"({"outcome":"bad"})", R"(ListRequests: "outcome" must be "ok", "failed" or "", got "bad")"},
      {R"({"outcome":"OK"})", R"(ListRequests: "outcome" must be "ok", "failed" or "", got "OK")"},
      {R"({"outcome":0})", R"(ListRequests: "outcome" must be a string, got number)"},
      {R"({"from":"1"})", R"(ListRequests: "from" must be an integer, got string)"},
      {R"({"from":1.5})", R"(ListRequests: "from" must be an integer, got 1.5)"},
      {R"({"from":-1})", R"(ListRequests: "from" must be a Unix time in ms between 0 and 253402300799999, got -1)"},
      {R"({"to":253402300800000})",
       R"(ListRequests: "to" must be a Unix time in ms between 0 and 253402300799999, got 253402300800000)"},
      {R"({"from":5,"to":3})", R"(ListRequests: "from" must not be after "to", got 5 and 3)"},
      {R"({"page":0})", R"(ListRequests: "page" must be at least 1, got 0)"},
      {R"({"page":-3})", R"(ListRequests: "page" must be at least 1, got -3)"},
      {R"({"page":18446744073709551615})", R"(ListRequests: "page" is too large, got 18446744073709551615)"},
      {R"({"size":0})", R"(ListRequests: "size" must be between 1 and 200, got 0)"},
      {R"({"size":201})", R"(ListRequests: "size" must be between 1 and 200, got 201)"},
      {R"({"size":[20]})", R"(ListRequests: "size" must be an integer, got array)"},
  };
  for (const auto& [input, want] : cases) {
    auto q = ParseQuery(Parse(input));
    // Stops at a query that was wrongly accepted, because there is no error to read from it.
    ASSERT_FALSE(q.ok()) << input;
    EXPECT_EQ(q.error().Text(), want) << input;
  }
}

TEST(ParseQuery, DefaultsAndGivenValues) {
  // A key given as null means the same as a key left out, and a null query the same as an empty
  // one.
  for (const char* empty : {"null", "{}", R"({"model":null,"page":null})"}) {
    auto q = ParseQuery(Parse(empty));
    ASSERT_TRUE(q.ok()) << empty;
    EXPECT_EQ(q->model, "");
    EXPECT_EQ(q->outcome, OutcomeFilter::Any);
    EXPECT_EQ(q->from, 0);
    // Zero stands for no upper limit, not for a window that ends in 1970.
    EXPECT_EQ(q->to, 0);
    EXPECT_EQ(q->page, 1);
    EXPECT_EQ(q->size, 20);
  }
  // Equal "from" and "to" sit just on the allowed side of the order check, and 200.0 is both the
  // largest size and a number written as a double.
  auto q = ParseQuery(Parse(
      R"({"model":"sim-chat","outcome":"failed","key":"sk-a****wxyz","from":1700000000000,"to":1700000000000,"page":3,"size":200.0})"));
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_EQ(q->model, "sim-chat");
  EXPECT_EQ(q->outcome, OutcomeFilter::Failed);
  EXPECT_EQ(q->key, "sk-a****wxyz");
  EXPECT_EQ(q->from, 1'700'000'000'000);
  EXPECT_EQ(q->to, 1'700'000'000'000) << "an empty window is allowed";
  EXPECT_EQ(q->page, 3);
  EXPECT_EQ(q->size, 200) << "a whole double is an integer";
  // "from" after an open "to" is not a conflict.
  EXPECT_TRUE(ParseQuery(Parse(R"({"from":9,"to":0,"outcome":"ok"})")).ok());
  EXPECT_EQ(ParseQuery(Parse(R"({"outcome":""})"))->outcome, OutcomeFilter::Any);
}

TEST(ParseRange, DefaultsAndChecks) {
  // The current time is passed in, so the defaults can be checked to the millisecond.
  const std::int64_t now = 1'700'000'000'000;
  auto r = ParseRange(Parse("null"), now);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->to, now);
  // The default window is one hour, 3,600,000 ms, counted back from its end.
  EXPECT_EQ(r->from, now - 3'600'000);
  EXPECT_EQ(r->buckets, 24);

  r = ParseRange(Parse(R"({"to":5000000})"), now);
  ASSERT_TRUE(r.ok());
  // The hour follows the given end and not the clock: 5,000,000 - 3,600,000 gives 1,400,000.
  EXPECT_EQ(r->from, 5'000'000 - 3'600'000) << "an hour before the given end";
  r = ParseRange(Parse(R"({"from":10,"to":20,"buckets":200})"), now);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->from, 10);
  EXPECT_EQ(r->buckets, 200);

  // The order check runs on the completed range. A lone "from" of 1800000000000 is refused because
  // the missing "to" has become `now`, 1700000000000, and the message shows that filled-in value.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"(3)", "RequestSummary: the range must be an object or null, got number"},
      {R"({"bucket":3})", R"(RequestSummary: unknown key "bucket")"},
      {R"({"buckets":0})", R"(RequestSummary: "buckets" must be between 1 and 200, got 0)"},
      {R"({"buckets":201})", R"(RequestSummary: "buckets" must be between 1 and 200, got 201)"},
      {R"({"buckets":"24"})", R"(RequestSummary: "buckets" must be an integer, got string)"},
      {R"({"from":20,"to":10})", R"(RequestSummary: "from" must not be after "to", got 20 and 10)"},
      {R"({"from":1800000000000})",
       R"(RequestSummary: "from" must not be after "to", got 1800000000000 and 1700000000000)"},
      {R"({"to":-5})", R"(RequestSummary: "to" must be a Unix time in ms between 0 and 253402300799999, got -5)"},
  };
  for (const auto& [input, want] : bad) {
    auto got = ParseRange(Parse(input), now);
    ASSERT_FALSE(got.ok()) << input;
    EXPECT_EQ(got.error().Text(), want) << input;
  }
}

TEST(HistoryJson, RecordAndResultsAsThePageReadsThem) {
  // The events, gateway, asked model and first byte time are left unset, to show how each is
  // written when there is nothing to tell.
  Record r;
  r.id = 7;
  r.started_at = 1'700'000'000'123;
  r.route = "/v1/embeddings";
  r.model = "sim-chat";
  r.key = "sk-a****wxyz";
  r.stream = false;
  r.status = 400;
  r.outcome = "Internal: gateway connection lost";
  r.total_ms = 1.5;
  r.bytes_in = 10;
  r.bytes_out = 70;
  // Comparing the encoded text pins the names and order of the keys as well as their values. A
  // missing first byte time is written as null, not as 0, which would read as an instant answer.
  EXPECT_EQ(Encode(ToJson(r)),
            R"({"id":7,"started_at":1700000000123,"route":"/v1/embeddings","model":"sim-chat","key":"sk-a****wxyz",)"
            R"("stream":false,"status":400,"outcome":"Internal: gateway connection lost","ok":false,)"
            R"("first_byte_ms":null,"total_ms":1.5,"events":0,"bytes_in":10,"bytes_out":70,"gateway":"","asked_model":""})");
  // Only the outcome changes and the status stays 400, yet "ok" turns true below: the flag is
  // derived from the outcome text alone.
  r.outcome = "ok";
  r.first_byte_ms = 0.25;
  const auto v = ToJson(r);
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("first_byte_ms"), 0.25);

  // A page that could not be read still has its full shape, with no records and the reason in
  // "unavailable". There is no "dropped" key while the count is zero.
  EXPECT_EQ(Encode(ToJson(Page{.records = {}, .total = 0, .page = 2, .size = 5, .unavailable = "database is locked"})),
            R"({"records":[],"total":0,"page":2,"size":5,"unavailable":"database is locked"})");
  EXPECT_EQ(Encode(ToJson(Cleared{.removed = 3})), R"({"removed":3,"unavailable":""})");

  // Percentiles that were never set come out as null in each part of the summary. The overall
  // figures carry no "model" key, though they use the same type as the entries in "models".
  Summary s{.from = 0, .to = 10};
  s.overall = Stats{.count = 2, .failed = 1, .error_rate = 0.5, .total_p50 = 4, .total_p95 = 9};
  s.models.push_back(Stats{.model = "m", .count = 2, .failed = 1, .error_rate = 0.5});
  s.series.push_back(Bucket{.start = 0, .end = 10, .count = 2, .failed = 1, .first_byte_p50 = 3});
  EXPECT_EQ(Encode(ToJson(s)),
            R"({"from":0,"to":10,)"
            R"("overall":{"count":2,"failed":1,"error_rate":0.5,"first_byte_p50":null,"first_byte_p95":null,"total_p50":4,"total_p95":9},)"
            R"("models":[{"model":"m","count":2,"failed":1,"error_rate":0.5,"first_byte_p50":null,"first_byte_p95":null,"total_p50":null,"total_p95":null}],)"
            R"("series":[{"start":0,"end":10,"count":2,"failed":1,"first_byte_p50":3,"first_byte_p95":null}],)"
            R"("refused_key":0,"unavailable":""})");
  // Records lost to a disk that refused them too long are told, once there are any.
  EXPECT_EQ(ToJson(Page{.dropped = 12}).at("dropped"), 12);
  // The count of refused keys is written even at zero, as in the text above, while "dropped"
  // appears only once it is more than zero.
  s.refused_key = 4;
  s.dropped = 3;
  EXPECT_EQ(ToJson(s).at("refused_key"), 4);
  EXPECT_EQ(ToJson(s).at("dropped"), 3);
}

}  // namespace
}  // namespace pellorand::history
