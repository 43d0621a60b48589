/*
 * Pins the exact JSON text of gateway envelopes and their payload records, and what is accepted
 * when they are read back. The write tests turn a record into a payload with ToJson, wrap it with
 * Envelope and compare the encoded text with what Wire composes around the same fixed ids. The
 * read tests go the other way, through Decode and then DecodePayload, or through FromJson for a
 * payload alone. An error that tests true means the input was refused, so EXPECT_FALSE around such
 * a call expects success.
 */
#include "backend/gateway/message.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/utils/json.hpp"

namespace pellorand::gateway {
namespace {

namespace bj = boost::json;

// Despite the name a failure does not end the test: it is recorded and null is returned. The
// ASSERT macros can't be used here, since they return without a value.
bj::value ParseOrDie(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.ok()) << v.error().Text() << " in " << text;
  return v ? std::move(v).value() : bj::value();
}

std::string Text(const bj::value& v) {
  auto text = json::Encode(v);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text ? std::move(text).value() : std::string();
}

std::string EncodeOrDie(const GenericMessage& m) {
  auto text = Encode(m);
  EXPECT_TRUE(text.ok()) << text.error().Text();
  return text ? std::move(text).value() : std::string();
}

// A zero `ts` leaves the timestamp out of the encoded text. The ids must stay equal to those in
// kIds, or every comparison with Wire fails.
GenericMessage Envelope(std::string_view command, bj::value payload, std::int64_t ts = 0) {
  GenericMessage m;
  m.Command = std::string(command);
  m.SessionId = "0123456789abcdef0123456789abcdef";
  m.RequestId = "fedcba9876543210fedcba9876543210";
  m.Payload = std::move(payload);
  m.Timestamp = ts;
  return m;
}

constexpr std::string_view kIds =
    R"("session_id":"0123456789abcdef0123456789abcdef","request_id":"fedcba9876543210fedcba9876543210")";

// `tail` is raw text placed after the payload and brings its own leading comma, as in
// `,"timestamp":17`. The doubled braces are fmt's escape for single ones.
std::string Wire(std::string_view command, std::string_view payload, std::string_view tail = "") {
  return fmt::format(R"({{"command":"{}",{},"payload":{}{}}})", command, kIds, payload, tail);
}

// The params of an "llm" request as the gateway sees them, for a body as the local caller sent it.
std::string ParamsOnWire(std::string_view body) {
  LLMRequest req;
  req.Params = ParseOrDie(body);
  // ToJson is the step that normalises the params, so they are taken from its result and written
  // without the envelope around them.
  const auto payload = ToJson(std::move(req));
  std::string out;
  EXPECT_FALSE(json::Append(out, payload.as_object().at("params")));
  return out;
}

TEST(EnvelopeWrite, EmptyLLMRequestKeepsEveryKeyAndLeavesOutZeroTimestamp) {
  LLMRequest req;
  EXPECT_EQ(EncodeOrDie(Envelope(kCommandLLM, ToJson(std::move(req)))),
            Wire("llm",
                 R"({"meta":{"user_id":0,"token":"","version":"","client_key":""},)"
                 R"("mode":"","model_id":"","provider":"","params":null})"));
}

// Sorting applies to the params at every depth shown, also to an object inside an array:
// {"z":0,"y":null} under "b" comes out with y first. The record's own keys keep their field order,
// with "mode" before "model_id".
TEST(EnvelopeWrite, FullLLMRequestInFieldOrderWithSortedParams) {
  LLMRequest req;
  req.Meta = {42, "tok", "1.0.0", "sk-local"};
  req.ModelId = "m-1";
  req.Provider = "openai";
  req.Params = ParseOrDie(R"({"stream": true, "model": "m", "opts": {"b": [{"z": 0, "y": null}], "a": 2}})");
  EXPECT_EQ(EncodeOrDie(Envelope(kCommandLLM, ToJson(std::move(req)), 1700000000)),
            Wire("llm",
                 R"({"meta":{"user_id":42,"token":"tok","version":"1.0.0","client_key":"sk-local"},)"
                 R"("mode":"","model_id":"m-1","provider":"openai",)"
                 R"("params":{"model":"m","opts":{"a":2,"b":[{"y":null,"z":0}]},"stream":true}})",
                 R"(,"timestamp":1700000000)"));
}

// Integers beyond 2^53 lose their low digits: 2^53 + 1 lies halfway between two doubles and goes
// to the even one, 9007199254740992. Larger ones are written with the shortest digits that give
// the same double, then filled with zeros. The exponent form begins at 1e21 on the large side, and
// on the small side between 0.000001, still written plainly, and 1e-7.
TEST(EnvelopeWrite, ParamsNumbersPassThroughADouble) {
  const struct {
    std::string_view body;
    std::string_view wire;
  } cases[] = {
      {R"({"n":9007199254740993})", R"({"n":9007199254740992})"},  // 2^53 + 1
      {R"({"n":12345678901234567890})", R"({"n":12345678901234567000})"},
      {R"({"n":-9223372036854775807})", R"({"n":-9223372036854776000})"},
      {R"({"n":1e21})", R"({"n":1e+21})"},
      {R"({"n":0.0000001})", R"({"n":1e-7})"},
      {R"({"n":0.000001})", R"({"n":0.000001})"},
      {R"({"n":1.0})", R"({"n":1})"},
      {R"({"n":[3, -0.5]})", R"({"n":[3,-0.5]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParamsOnWire(c.body), c.wire) << c.body;
}

TEST(EnvelopeWrite, ParamsBuiltInCodeAreNormalisedToo) {
  LLMRequest req;
  req.Params = bj::object{{"z", 1}, {"a", bj::object{{"d", 2u}, {"c", true}}}};
  const auto payload = ToJson(std::move(req));
  const auto& params = payload.as_object().at("params");
  EXPECT_EQ(*json::Encode(params), R"({"a":{"c":true,"d":2},"z":1})");
  // The text alone can't show this, since an integer 1 and a double 1 are both written as 1.
  EXPECT_TRUE(params.at("z").is_double());
  EXPECT_TRUE(params.at("a").at("d").is_double());
}

TEST(EnvelopeWrite, EscapesHtmlAndLineSeparatorsEverywhere) {
  LLMRequest req;
  req.Params = bj::object{{"q", "<a href=\"x\">&\u2028\u2029é\n"}};
  const auto text = EncodeOrDie(Envelope(kCommandLLM, ToJson(std::move(req))));
  EXPECT_NE(text.find(R"("params":{"q":"\u003ca href=\"x\"\u003e\u0026\u2028\u2029é\n"})"), std::string::npos) << text;

  // A payload read from a gateway is written back compact, with the same escapes.
  auto in = Decode(R"({ "command" : "llm", "payload" : { "content" : "1 < 2 & 3 > 2", "x" : [ 1 , 2 ] } })");
  ASSERT_TRUE(in.ok()) << in.error().Text();
  // Ids absent from the input are written as empty strings, not left out.
  EXPECT_EQ(EncodeOrDie(*in),
            R"({"command":"llm","session_id":"","request_id":"","payload":{"content":"1 \u003c 2 \u0026 3 \u003e 2","x":[1,2]}})");
}

TEST(EnvelopeWrite, MetricRequest) {
  // A list that was never set and an empty one stay distinct on the wire: null against [].
  EXPECT_EQ(EncodeOrDie(Envelope(kCommandMetric, ToJson(MetricRequest{}), 17)),
            Wire("metric", R"({"models":null})", R"(,"timestamp":17)"));
  EXPECT_EQ(Text(ToJson(MetricRequest{std::vector<std::string>{}})), R"({"models":[]})");
  EXPECT_EQ(Text(ToJson(MetricRequest{std::vector<std::string>{"a", "b"}})), R"({"models":["a","b"]})");
}

// An LLMResponse leaves out empty strings and false flags, so a default one is {}. An
// ErrorResponse writes its code and message even when empty and drops only null details.
TEST(EnvelopeWrite, ReplyRecords) {
  const struct {
    bj::value payload;
    std::string_view wire;
  } cases[] = {
      {ToJson(LLMResponse{}), "{}"},
      {ToJson(LLMResponse{"c", "k", true, true}), R"({"content":"c","chunk":"k","done":true,"streaming":true})"},
      {ToJson(LLMResponse{"", "", true, false}), R"({"done":true})"},
      {ToJson(ErrorResponse{"E", "m", nullptr}), R"({"code":"E","message":"m"})"},
      {ToJson(ErrorResponse{"", "", nullptr}), R"({"code":"","message":""})"},
      // Details are passed on as received: not re-sorted, numbers untouched.
      {ToJson(ErrorResponse{"E", "m", ParseOrDie(R"({"z":1,"a":[true]})")}),
       R"({"code":"E","message":"m","details":{"z":1,"a":[true]}})"},
      {ToJson(MetricResponse{"gw", {{"m", "p", 12.5, 1}}}),
       R"({"gateway":"gw","metrics":[{"model_name":"m","provider":"p","latency":12.5,"health_score":1}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeOrDie(Envelope("x", c.payload)), Wire("x", c.wire));
}

TEST(EnvelopeWrite, IDAndModelDump) {
  auto m = Envelope(kCommandLLM, nullptr);
  EXPECT_EQ(m.ID(), "0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210");
  EXPECT_EQ(m.ModelDump(), Wire("llm", "null"));

  m.Payload = bj::object{{"latency", std::numeric_limits<double>::infinity()}};
  // JSON has no infinity, so encoding fails. ModelDump then returns the error as its text, while
  // Encode reports it; rfind with position 0 tests for a prefix, so more detail may follow.
  EXPECT_EQ(m.ModelDump().rfind("Error marshaling message: json: unsupported value", 0), 0u) << m.ModelDump();
  EXPECT_FALSE(Encode(m).ok());
}

TEST(EnvelopeRead, EnvelopeFields) {
  // Keys match whatever their letter case, and the unknown "extra" is ignored. A payload of null
  // counts as present.
  auto m = Decode(R"({"COMMAND":"error","Session_Id":"s","request_id":"r","payload":null,"timestamp":17,"extra":[1]})");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->Command, "error");
  EXPECT_EQ(m->ID(), "s:r");
  EXPECT_EQ(m->Timestamp, 17);
  EXPECT_FALSE(m->PayloadMissing);
  EXPECT_TRUE(m->Payload.is_null());

  auto no_ts = Decode(R"({"command":"llm","session_id":"s","request_id":"r","payload":{}})");
  ASSERT_TRUE(no_ts.ok());
  EXPECT_EQ(no_ts->Timestamp, 0);

  // Values of the wrong type are refused rather than converted, as are an array around the
  // envelope, a second value after it, a cut-off object and empty text.
  for (std::string_view bad : {
           R"({"command":"llm","timestamp":1.5})",
           R"({"command":"llm","timestamp":"1"})",
           R"({"command":5})",
           R"([{"command":"llm"}])",
           R"({"command":"llm"} {})",
           R"({"command":"llm")",
           "",
       }) {
    EXPECT_FALSE(Decode(bad).ok()) << bad;
  }
}

TEST(EnvelopeRead, MissingPayloadFailsEveryRecordButNullIsAnEmptyRecord) {
  // Decode accepts such an envelope and only sets PayloadMissing; the error comes when a record is
  // asked for.
  auto missing = Decode(R"({"command":"llm","session_id":"s","request_id":"r"})");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->PayloadMissing);
  LLMResponse resp;
  ErrorResponse err;
  MetricResponse metrics;
  EXPECT_EQ(DecodePayload(*missing, resp).Text(), kMissingPayloadError);
  EXPECT_EQ(DecodePayload(*missing, err).Text(), kMissingPayloadError);
  EXPECT_EQ(DecodePayload(*missing, metrics).Text(), kMissingPayloadError);
  // Written again, a missing payload is null.
  EXPECT_EQ(EncodeOrDie(*missing), R"({"command":"llm","session_id":"s","request_id":"r","payload":null})");

  auto null = Decode(R"({"command":"llm","payload":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(DecodePayload(*null, resp));
  EXPECT_TRUE(resp.Content.empty());
  EXPECT_FALSE(resp.Streaming);
  EXPECT_FALSE(resp.Done);
}

TEST(EnvelopeRead, LLMResponsePayloads) {
  // The first chunk is JSON text carried inside a string: one level of escapes is removed and it
  // is not parsed further. A null field reads as its default, but "true" and 1 are not taken for
  // booleans.
  const struct {
    std::string_view payload;
    bool ok;
    LLMResponse want;
  } cases[] = {
      {R"({"chunk":"{\"a\":1}","streaming":true})", true, {"", R"({"a":1})", false, true}},
      {R"({"Done":true,"STREAMING":true,"chunk":"","unknown":[1]})", true, {"", "", true, true}},
      {R"({"content":"whole","done":null})", true, {"whole", "", false, false}},
      {R"({"done":"true"})", false, {}},
      {R"({"streaming":1})", false, {}},
      {R"({"content":5})", false, {}},
      {R"("text")", false, {}},
      {R"([])", false, {}},
  };
  for (const auto& c : cases) {
    auto m = Decode(Wire("llm", c.payload));
    // The refused cases get past this too, since the payload's shape is checked only by
    // DecodePayload.
    ASSERT_TRUE(m.ok()) << c.payload;
    LLMResponse got;
    const auto err = DecodePayload(*m, got);
    EXPECT_EQ(!err, c.ok) << c.payload << ": " << err.Text();
    if (!c.ok) continue;
    EXPECT_EQ(got.Content, c.want.Content) << c.payload;
    EXPECT_EQ(got.Chunk, c.want.Chunk) << c.payload;
    EXPECT_EQ(got.Done, c.want.Done) << c.payload;
    EXPECT_EQ(got.Streaming, c.want.Streaming) << c.payload;
  }
}

TEST(EnvelopeRead, ErrorAndMetricPayloads) {
  ErrorResponse err;
  EXPECT_FALSE(FromJson(ParseOrDie(R"({"code":"RateLimited","message":"slow down","details":{"retry":3}})"), err));
  EXPECT_EQ(err.Code, "RateLimited");
  EXPECT_EQ(err.Message, "slow down");
  EXPECT_EQ(Text(err.Details), R"({"retry":3})");
  ErrorResponse not_object;
  EXPECT_TRUE(FromJson(ParseOrDie(R"("boom")"), not_object));

  MetricResponse metrics;
  EXPECT_FALSE(FromJson(
      ParseOrDie(R"({"gateway":"gw","metrics":[{"model_name":"m","provider":"p","latency":120,"health_score":0.5}]})"),
      metrics));
  EXPECT_EQ(metrics.Gateway, "gw");
  ASSERT_EQ(metrics.Metrics.size(), 1u);
  EXPECT_EQ(metrics.Metrics[0].ModelName, "m");
  // Latency is a floating-point field, yet a JSON integer is accepted for it.
  EXPECT_EQ(metrics.Metrics[0].Latency, 120);
  EXPECT_EQ(metrics.Metrics[0].HealthScore, 0.5);
  MetricResponse bad;
  // One bad element fails the whole record: an unreadable latency is not skipped.
  EXPECT_TRUE(FromJson(ParseOrDie(R"({"metrics":[{"latency":"fast"}]})"), bad));
  EXPECT_TRUE(FromJson(ParseOrDie(R"({"metrics":{}})"), bad));

  MetricRequest req;
  EXPECT_FALSE(FromJson(ParseOrDie(R"({"models":null})"), req));
  // Null leaves the list unset, the counterpart of an unset list being written as null.
  EXPECT_FALSE(req.Models.has_value());
  EXPECT_FALSE(FromJson(ParseOrDie(R"({"models":["a"]})"), req));
  EXPECT_EQ(req.Models, std::vector<std::string>{"a"});
}

TEST(EnvelopeRead, LLMRequestRoundTrip) {
  LLMRequest sent;
  sent.Meta = {7, "t", "1.0.0", "k"};
  sent.ModelId = "id";
  sent.Provider = "p";
  sent.Params = ParseOrDie(R"({"stream":true,"model":"m"})");
  auto m = Decode(EncodeOrDie(Envelope(kCommandLLM, ToJson(sent))));
  ASSERT_TRUE(m.ok());
  LLMRequest got;
  ASSERT_FALSE(DecodePayload(*m, got));
  EXPECT_EQ(got.Meta.UserId, 7);
  EXPECT_EQ(got.Meta.ClientKey, "k");
  EXPECT_EQ(got.ModelId, "id");
  // The keys come back sorted, not in the order sent, because the params were normalised on the
  // way out.
  EXPECT_EQ(Text(got.Params), R"({"model":"m","stream":true})");

  LLMRequest bad;
  // Params given as a string are refused, and a quoted "7" is not converted to a user id.
  EXPECT_TRUE(FromJson(ParseOrDie(R"({"params":"m"})"), bad));
  EXPECT_TRUE(FromJson(ParseOrDie(R"({"meta":{"user_id":"7"}})"), bad));
}

}  // namespace
}  // namespace pellorand::gateway
