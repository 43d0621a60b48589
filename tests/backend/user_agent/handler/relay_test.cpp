// The pure steps of the local API.
#include <gtest/gtest.h>

#include <deque>

#include "backend/user_agent/handler/relay.hpp"
#include "core/server/context.hpp"
#include "core/utils/json.hpp"
#include "tests/backend/user_agent/handler/recorded_reply.hpp"

namespace pellorand::handler {
namespace {

// The decoded object is encoded again for comparison, so the expected text shows what survived
// decoding and not the caller's own spelling.
TEST(DecodeBody, TakesOneObject) {
  struct Case {
    std::string body;
    bool ok;
    std::string encoded;  // when ok
  };
  // Encoding sorts the keys, so "model" comes before "stream" whatever the input order. Text after
  // the first object is ignored, and null counts as an empty object, but an empty body is an
  // error. Numbers pass through a double: 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so it comes back as 9007199254740992.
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
    if (c.ok) {
      EXPECT_EQ(json::Encode(boost::json::value(r.value())).value(), c.encoded) << c.body;
    }
  }
}

// Only "Bearer " with its capital and its space is cut off. Any other header value is taken whole
// as the key, so a lower-case "bearer" stays part of it and will match no key stored without it.
TEST(PresentedKey, BearerPrefixIsExact) {
  EXPECT_EQ(PresentedKey("Bearer sk-1"), "sk-1");
  EXPECT_EQ(PresentedKey("bearer sk-1"), "bearer sk-1");
  EXPECT_EQ(PresentedKey("sk-1"), "sk-1");
  EXPECT_EQ(PresentedKey(""), "");
  EXPECT_EQ(PresentedKey("Bearer "), "");
}

// Keys too short to hide their middle must still give a non-empty mask that does not contain them,
// even a key of one letter. A long key keeps four characters at each end around four stars, and an
// empty key stays empty.
TEST(MaskKey, NeverShowsTheWholeKey) {
  for (std::string key : {"sk-0123456789abcdef", "short", "x", "sk-12345678"}) {
    const auto masked = MaskKey(key);
    EXPECT_EQ(masked.find(key), std::string::npos) << key;
    EXPECT_FALSE(masked.empty()) << key;
  }
  EXPECT_EQ(MaskKey("sk-0123456789abcdef"), "sk-0****cdef");
  EXPECT_EQ(MaskKey(""), "");
}

// A role is filled in when it is missing, empty or not a string, as with the 7 below; a role that
// is already a text, such as "user", is left alone.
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

// The blank line is what ends an event in an event stream; without it a reader would join this
// event to the next.
TEST(AppendEvent, FramesOneEvent) {
  std::string out;
  AppendEvent(out, "x");
  EXPECT_EQ(out, "data: x\n\n");
}

// One streamed reply; the one with `done` set closes the stream.
agent::GatewayReply Piece(std::string chunk, bool done = false) {
  return gateway::LLMResponse{.Chunk = std::move(chunk), .Done = done, .Streaming = true};
}

TEST(RelayToCaller, EachOutcomeRenderedOnce) {
  using Kind = Outcome::Kind;
  const std::string chunk = R"({"choices":[{"delta":{"content":"hi"}}]})";
  // The chunk has no role, so the expected event also shows that relayed chunks go through
  // ChunkEventText's filling.
  const std::string event = R"(data: {"choices":[{"delta":{"content":"hi","role":"assistant"}}]})" "\n\n";
  const agent::GatewayReply record = gateway::ErrorResponse{"Busy", "try later", nullptr};
  struct Case {
    std::string name;
    bool stream;
    std::deque<Result<agent::GatewayReply>> replies;
    Kind kind;
    int status;
    std::string body;
    std::string type;
    std::int64_t events;
  };
  // Once an event is out, the status stays 200 and a failure can only be told in the body,
  // unframed; with nothing sent yet, the same timeout gives 400. The closing piece counts as an
  // event, so two chunks and an end make 3, while an error record does not count, so two chunks
  // and an error make 2.
  const std::vector<Case> cases = {
      {"whole answer", false, {agent::GatewayReply(gateway::LLMResponse{.Content = R"({"x":1})"})}, Kind::Answered, 200,
       R"({"x":1})", "application/json", 0},
      {"whole answer: only the first reply counts", false,
       {agent::GatewayReply(gateway::LLMResponse{.Content = "first", .Streaming = true}), agent::GatewayReply(gateway::LLMResponse{.Content = "second"})},
       Kind::Answered, 200, "first", "application/json", 0},
      {"error record instead of a whole answer", false, {record}, Kind::GatewayError, 400,
       R"({"code":"Busy","message":"try later"})", "application/json", 0},
      {"stream to its end", true, {Piece(chunk), Piece(chunk), Piece("", true)}, Kind::Answered, 200,
       event + event + "data: [DONE]\n\n", "text/event-stream;charset=UTF-8", 3},
      {"error record after two events: unframed", true, {Piece(chunk), Piece(chunk), record}, Kind::GatewayError, 200,
       event + event + R"({"code":"Busy","message":"try later"})", "text/event-stream;charset=UTF-8", 2},
      {"silence mid-stream: the text follows", true, {Piece(chunk), Error(agent::Errc::timeout)}, Kind::Timeout,
       200, event + "timeout", "text/event-stream;charset=UTF-8", 1},
      {"nothing at all: 400 and the text", true, {Error(agent::Errc::timeout)}, Kind::Timeout, 400, "timeout",
       "text/plain; charset=utf-8", 0},
      {"a caller too slow", true, {Piece(chunk), Error(agent::Errc::caller_too_slow)}, Kind::TooSlow, 200,
       event + std::string(agent::kCallerTooSlow), "text/event-stream;charset=UTF-8", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedReply out;
    ChatDialect chat;
    Tally tally;
    const Outcome o = RelayListed(c.replies, out, chat, c.stream, tally);
    EXPECT_EQ(o.kind, c.kind);
    // The body is compared after this step, so it covers both what was relayed and what the ending
    // adds; an ending written by both would show up as doubled text.
    chat.Render(o, out, c.stream);
    EXPECT_EQ(out.Status(), c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(out.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(tally.events, c.events);
  }
}

}  // namespace
}  // namespace pellorand::handler
