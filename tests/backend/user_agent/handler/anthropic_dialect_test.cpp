// The Messages API around the relay: how each way a call ends reaches an Anthropic client.
#include "backend/user_agent/handler/anthropic_dialect.hpp"

#include <gtest/gtest.h>

#include "core/utils/json.hpp"
#include "tests/backend/user_agent/handler/recorded_reply.hpp"

namespace pellorand::handler {
namespace {

namespace bj = boost::json;

// The x-api-key header wins over Authorization, but an empty one counts as absent. From
// Authorization a "Bearer " prefix is taken off if there is one, and otherwise the value is the
// key as it stands. With neither header the key is empty.
TEST(AnthropicDialect, PresentedKey) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;
  } cases[] = {
      {{{"x-api-key", "k1"}}, "k1"},
      {{{"X-Api-Key", "k1"}, {"Authorization", "Bearer k2"}}, "k1"},
      {{{"Authorization", "Bearer k2"}}, "k2"},
      {{{"x-api-key", ""}, {"Authorization", "k3"}}, "k3"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    server::Headers h;
    for (const auto& [n, v] : c.headers) h.Set(n, v);
    EXPECT_EQ(AnthropicDialect().PresentedKey(h), c.key);
  }
}

TEST(AnthropicDialect, RefusalsByStatusAndType) {
  using Why = Outcome::Refusal;
  // A refusal gets a status that tells the client what to change, or 529 when the gateway is not
  // connected. A failure after the request was accepted, be it silence or an error record, is a
  // 500 with type api_error.
  const struct {
    Outcome o;
    int status;
    std::string_view type;
  } cases[] = {
      {Outcome::Refused(Why::Body, "x"), 400, "invalid_request_error"},
      {Outcome::Refused(Why::Key, "token validation failed"), 401, "authentication_error"},
      {Outcome::Refused(Why::Login, "用户未登录"), 401, "authentication_error"},
      {Outcome::Refused(Why::Model, "model not found"), 404, "not_found_error"},
      {Outcome::Refused(Why::Gateway, "agent client not connected"), 529, "overloaded_error"},
      {Outcome::Failed(Outcome::Kind::Timeout, "timeout"), 500, "api_error"},
      {Outcome{Outcome::Kind::GatewayError, "{}", "Busy: try later"}, 500, "api_error"},
  };
  for (const auto& c : cases) {
    const auto f = MessagesFailureOf(c.o);
    EXPECT_EQ(f.status, c.status) << c.o.text;
    EXPECT_EQ(f.type, c.type) << c.o.text;
  }
}

// One streamed reply of the gateway. The last one carries done = true and may have an empty chunk.
agent::GatewayReply Piece(std::string chunk, bool done = false) {
  return gateway::LLMResponse{.Chunk = std::move(chunk), .Done = done, .Streaming = true};
}

// The last event of a stream's text.
std::string LastEvent(const std::string& body) {
  // An event ends with a blank line. In "A\n\nB\n\n" the last one is at 4; the search for the one
  // before starts at 3, or it would find the same again, and gives 1, so the event is the text
  // from 3 to 4, "B". With a single event there is no earlier blank line and the text starts at 0.
  const auto end = body.rfind("\n\n");
  const auto start = body.rfind("\n\n", end - 1);
  return body.substr(start == std::string::npos ? 0 : start + 2, end - (start == std::string::npos ? 0 : start + 2));
}

TEST(AnthropicDialect, EachOutcomeRenderedOnce) {
  const std::string chunk = R"({"choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":null}]})";
  const agent::GatewayReply record = gateway::ErrorResponse{"Busy", "try later", nullptr};
  const std::string busy = R"({"type":"error","error":{"type":"api_error","message":"Busy: try later"}})";
  // Each case lists the replies in the order the relay receives them. What counts is whether a
  // piece came first: before it the status is still open and a failure is a plain 500 in JSON,
  // even for a stream; after it the 200 has gone out and the failure can only be an event.
  const struct {
    std::string name;
    bool stream;
    std::deque<Result<agent::GatewayReply>> replies;
    int status;
    std::string type;
    std::string last;  // the body (whole), or the last event (stream)
  } cases[] = {
      {"error record before anything", true, {record}, 500, "application/json", busy},
      {"silence before anything", true, {Error(agent::Errc::timeout)}, 500, "application/json",
       R"({"type":"error","error":{"type":"api_error","message":"timeout"}})"},
      {"stream to its end", true, {Piece(chunk), Piece("", true)}, 200, "text/event-stream; charset=utf-8",
       "event: message_stop\ndata: {\"type\":\"message_stop\"}"},
      {"error record mid-stream: an error event", true, {Piece(chunk), record}, 200,
       "text/event-stream; charset=utf-8", "event: error\ndata: " + busy},
      {"silence mid-stream: an error event", true, {Piece(chunk), Error(agent::Errc::timeout)}, 200,
       "text/event-stream; charset=utf-8",
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"timeout\"}}"},
      {"error record for a whole answer", false, {record}, 500, "application/json", busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedReply out;
    // A new dialect for each case, because it carries what it learned from one request into that
    // request's answer.
    AnthropicDialect dialect;
    ASSERT_TRUE(dialect.Request(json::Parse(R"({"model":"m","messages":[]})").value()).ok());
    Tally tally;
    // RelayListed is an argument, so the relay has finished before Render starts. Both write to
    // the same reply, and comparing the whole body or the last event would show an ending written
    // twice or missing.
    dialect.Render(RelayListed(c.replies, out, dialect, c.stream, tally), out, c.stream);
    EXPECT_EQ(out.Status(), c.status);
    EXPECT_EQ(out.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(c.stream && c.status == 200 ? LastEvent(out.body) : out.body, c.last);
  }
}

TEST(AnthropicDialect, WholeAnswerIsAMessage) {
  RecordedReply out;
  AnthropicDialect dialect;
  ASSERT_TRUE(dialect.Request(json::Parse(R"({"model":"m","messages":[]})").value()).ok());
  Tally tally;
  // A whole answer arrives in Content, not in Chunk, and is turned into the other API's shape: the
  // text moves from choices to content, and prompt_tokens 3 becomes input_tokens 3.
  const auto o = RelayListed({agent::GatewayReply(gateway::LLMResponse{
                                 .Content = R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],)"
                                            R"("usage":{"prompt_tokens":3,"completion_tokens":1}})"})},
                             out, dialect, false, tally);
  EXPECT_EQ(o.kind, Outcome::Kind::Answered);
  EXPECT_EQ(out.Status(), 200);
  const auto msg = json::Parse(out.body).value();
  // The rest of the id is not fixed, so just its prefix is checked. The model comes from the
  // request, as the gateway's answer names none.
  EXPECT_TRUE(msg.at("id").as_string().starts_with("msg_"));
  EXPECT_EQ(msg.at("model"), "m");
  EXPECT_EQ(msg.at("content").at(0).at("text"), "hi");
  EXPECT_EQ(msg.at("usage").at("input_tokens"), 3);
}

}  // namespace
}  // namespace pellorand::handler
