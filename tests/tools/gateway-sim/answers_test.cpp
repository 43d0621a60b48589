/*
 * Checks how one request record becomes the list of reply records the simulated gateway would
 * send, without opening a connection. Request wraps JSON parameters in a record, BuildAnswer turns
 * it into replies, and Llm and Chunk unwrap those again for comparison. The helpers that choose a
 * tool call, pick the reply text, cut it into pieces and read the model list are also tested
 * directly. Time and ids are passed in, so whole encoded records can be compared as text, and the
 * tests share no changing state.
 */
#include "tools/gateway-sim/answers.hpp"

#include <gtest/gtest.h>

#include "core/utils/json.hpp"

namespace pellorand::gatewaysim {
namespace {

namespace bj = boost::json;
using gateway::GenericMessage;

// Comes back both as the timestamp of each record and as the created field inside a chunk.
constexpr std::int64_t kNow = 1700000000;

// The fixed ids come back in the replies: s1:r1 as the record's ID, and r1 inside chatcmpl-r1 and
// call_r1. The parameters must be valid JSON, because the parse result is used without a check.
GenericMessage Request(std::string_view command, std::string_view params) {
  GenericMessage m;
  m.Command = std::string(command);
  m.SessionId = "s1";
  m.RequestId = "r1";
  gateway::LLMRequest req;
  req.Params = *json::Parse(params);
  m.Payload = gateway::ToJson(std::move(req));
  return m;
}

// DecodePayload returns an error that tests as false on success. A failure is recorded here, and
// the caller goes on with whatever was decoded.
gateway::LLMResponse Llm(const GenericMessage& reply) {
  gateway::LLMResponse r;
  EXPECT_FALSE(gateway::DecodePayload(reply, r));
  return r;
}

// A chunk is JSON text inside the record's own JSON, so it is parsed a second time. Do not use
// this on the done record, whose chunk is empty.
bj::object Chunk(const GenericMessage& reply) { return json::Parse(Llm(reply).Chunk)->as_object(); }

TEST(BuildAnswer, StreamEchoesTheLastUserMessageWordByWord) {
  // Only the last user message counts, not "earlier". In the raw string, \n is a JSON escape, so
  // the content has both a double space and a line break between its words.
  const auto req = Request("llm", R"({"model":"m","stream":true,"messages":[
      {"role":"user","content":"earlier"},{"role":"assistant","content":"x"},
      {"role":"user","content":"hello  big\nworld"}]})");
  const auto a = BuildAnswer(req, {}, kNow);
  EXPECT_TRUE(a.streamed);
  EXPECT_FALSE(a.close_after);
  ASSERT_EQ(a.replies.size(), 5u);  // three words, the closing chunk, done
  for (const auto& r : a.replies) {
    EXPECT_EQ(r.Command, "llm");
    EXPECT_EQ(r.ID(), "s1:r1");
    EXPECT_EQ(r.Timestamp, kNow);
  }
  // Comparing the whole text pins the order of the keys too. The finish reason is null as long as
  // text is still coming.
  EXPECT_EQ(Llm(a.replies[0]).Chunk,
            R"({"id":"chatcmpl-r1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
            R"("choices":[{"index":0,"delta":{"content":"hello"},"finish_reason":null}]})");
  std::string text;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto r = Llm(a.replies[i]);
    EXPECT_TRUE(r.Streaming);
    EXPECT_FALSE(r.Done);
    // The pieces carry their own leading space ("hello", " big", " world"), so a client only has
    // to join them. Each run of white space in the message has become a single space.
    text += Chunk(a.replies[i])["choices"].at(0).at("delta").at("content").as_string();
  }
  EXPECT_EQ(text, "hello big world");

  // The closing chunk carries the finish reason and no text; its delta is an empty object, not
  // null.
  const auto last = Chunk(a.replies[3])["choices"].at(0).as_object();
  EXPECT_EQ(last.at("finish_reason"), "stop");
  EXPECT_TRUE(last.at("delta").as_object().empty());

  const auto done = Llm(a.replies[4]);
  EXPECT_TRUE(done.Done);
  EXPECT_TRUE(done.Streaming);
  EXPECT_TRUE(done.Chunk.empty());
  // The payload shows only done and streaming: a field that is empty, such as the chunk, is left
  // out of the encoded record.
  EXPECT_EQ(*gateway::Encode(a.replies[4]),
            R"({"command":"llm","session_id":"s1","request_id":"r1","payload":{"done":true,"streaming":true},"timestamp":1700000000})");
}

TEST(BuildAnswer, WholeAnswerIsOneCompletionWithUsage) {
  // The stream value is the text "true" and not a boolean, so it does not turn streaming on. The
  // user's content is a list of parts, from which the text has to be taken.
  const auto req = Request("llm", R"({"model":"m","stream":"true","messages":[
      {"role":"system","content":"be brief"},{"role":"user","content":[{"type":"text","text":"a <b>"}]}]})");
  const auto a = BuildAnswer(req, {}, kNow);
  EXPECT_FALSE(a.streamed);
  ASSERT_EQ(a.replies.size(), 1u);
  const auto r = Llm(a.replies[0]);
  EXPECT_FALSE(r.Streaming);
  // Done marks the end of a stream. A whole answer is complete in one record and leaves it false.
  EXPECT_FALSE(r.Done);
  const auto whole = json::Parse(r.Content)->as_object();
  EXPECT_EQ(whole.at("object"), "chat.completion");
  EXPECT_EQ(whole.at("model"), "m");
  EXPECT_EQ(whole.at("choices").at(0).at("message").at("content"), "a <b>");
  EXPECT_EQ(whole.at("choices").at(0).at("finish_reason"), "stop");
  // The usage counts words: "be brief" and "a <b>" make 4 for the prompt, the echoed "a <b>" makes
  // 2, and the total is 6.
  EXPECT_EQ(json::Encode(whole.at("usage")).value(), R"({"prompt_tokens":4,"completion_tokens":2,"total_tokens":6})");
}

// A fragment without outer braces, to be spliced into a request object. The weather tool comes
// second, so a test can tell a choice by name from the default of taking the first. Its parameters
// cover text, a number, an enum, a boolean, a nested object and a list of types.
constexpr std::string_view kWeatherTools = R"("tools":[
    {"type":"function","function":{"name":"other","parameters":{"type":"object","properties":{}}}},
    {"type":"function","function":{"name":"weather","parameters":{"type":"object","properties":{
      "city":{"type":"string"},"days":{"type":"integer"},"unit":{"type":"string","enum":["c","f"]},
      "exact":{"type":"boolean"},"where":{"type":"object","properties":{"zip":{"type":["null","string"]}}}}}}}])";

TEST(BuildAnswer, ChoosesAToolCallWhenOffered) {
  // The tool is called when one is offered, unless tool_choice is "none" or the tool has already
  // answered. The value "required" still takes the first function, and an entry of another type,
  // such as web, does not count as one.
  const struct {
    std::string name;
    std::string params;
    std::optional<std::string> tool;  // the function called, none for text
  } cases[] = {
      {"first tool by default", R"({"messages":[{"role":"user","content":"hi"}],)" + std::string(kWeatherTools) + "}",
       "other"},
      {"named by tool_choice",
       R"({"tool_choice":{"type":"function","function":{"name":"weather"}},"messages":[{"role":"user","content":"hi"}],)" +
           std::string(kWeatherTools) + "}",
       "weather"},
      {"required", R"({"tool_choice":"required","messages":[{"role":"user","content":"hi"}],)" + std::string(kWeatherTools) + "}",
       "other"},
      {"tool_choice none", R"({"tool_choice":"none","messages":[{"role":"user","content":"hi"}],)" + std::string(kWeatherTools) + "}",
       std::nullopt},
      {"after the tool's result",
       R"({"messages":[{"role":"user","content":"hi"},{"role":"tool","tool_call_id":"c","content":"sunny"}],)" +
           std::string(kWeatherTools) + "}",
       std::nullopt},
      {"no tools", R"({"messages":[{"role":"user","content":"hi"}]})", std::nullopt},
      {"no function tools", R"({"tools":[{"type":"web"}],"messages":[{"role":"user","content":"hi"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto call = ChooseToolCall(*json::Parse(c.params), "call_1");
    // Asserted before c.tool is read, so a call where none was expected stops the test here.
    ASSERT_EQ(call.has_value(), c.tool.has_value()) << c.name;
    if (call) {
      EXPECT_EQ(call->name, *c.tool) << c.name;
      EXPECT_EQ(call->id, "call_1");
    }
  }
  // Arguments fit the schema, made from the user's words.
  const auto call = ChooseToolCall(*json::Parse(R"({"tool_choice":{"type":"function","function":{"name":"weather"}},)"
                                                R"("messages":[{"role":"user","content":"rainy Oslo"}],)" +
                                                std::string(kWeatherTools) + "}"),
                                   "c");
  ASSERT_TRUE(call);
  // Text fields take the user's words, the enum takes its first value and the boolean is true. The
  // zip field allows null or a string and gets the string, although null is listed first.
  EXPECT_EQ(call->arguments, R"({"city":"rainy Oslo","days":2,"unit":"c","exact":true,"where":{"zip":"rainy Oslo"}})");
}

// An agent's test asks for one tool by name in its prompt; the model calls it once, then answers
// with what it gave back, whatever reminders the agent adds after the result.
TEST(BuildAnswer, AUsersDirectiveNamesTheToolToCall) {
  const std::string tools(kWeatherTools);
  // Given arguments are used as they stand, without filling in the rest of the schema. A directive
  // for a tool that is not offered gives a text saying so and does not fall back to another tool.
  // In mail@tool there is no directive, so the default applies: the first tool, which has no
  // parameters and gets {}.
  const struct {
    std::string name;
    std::string messages;
    std::optional<std::string> call;  // name and arguments, none for text
    std::string text;                 // the answer when no call is made
  } cases[] = {
      {"named with arguments",
       R"([{"role":"user","content":[{"type":"text","text":"reminder"},{"type":"text","text":"go\n@tool weather {\"city\":\"Oslo\"}"}]}])",
       R"(weather {"city":"Oslo"})", ""},
      {"named without arguments: made from the schema",
       R"([{"role":"user","content":"@tool weather"}])", R"(weather {"city":"@tool weather","days":2,"unit":"c","exact":true,"where":{"zip":"@tool weather"}})", ""},
      {"a tool that is not offered", R"([{"role":"user","content":"@tool bash {}"}])", std::nullopt,
       "The tool bash is not offered."},
      {"answered, with a reminder after the result",
       R"([{"role":"user","content":"@tool weather {}"},
           {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"weather","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c","content":"sunny"},{"role":"user","content":"<reminder>"}])",
       std::nullopt, "The tool answered: sunny"},
      {"only at the start of a word", R"([{"role":"user","content":"mail@tool weather"}])", "other {}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = *json::Parse(R"({"messages":)" + c.messages + "," + tools + "}");
    // The same parameters go to both functions: ReplyText supplies the answer exactly where
    // ChooseToolCall returns nothing.
    const auto call = ChooseToolCall(params, "call_1");
    ASSERT_EQ(call.has_value(), c.call.has_value());
    if (call) {
      EXPECT_EQ(call->name + " " + call->arguments, *c.call);
    } else {
      EXPECT_EQ(ReplyText(params), c.text);
    }
  }
}

TEST(BuildAnswer, ToolCallWholeAndStreamed) {
  // The message contains a two-byte letter, which ends up in the arguments and must survive when
  // they are cut into pieces further down.
  const std::string params = R"({"model":"m","messages":[{"role":"user","content":"Oslo, überall"}],)" +
                             std::string(R"("tool_choice":{"type":"function","function":{"name":"weather"}},)") +
                             std::string(kWeatherTools) + "}";
  const auto whole = BuildAnswer(Request("llm", params), {}, kNow);
  ASSERT_EQ(whole.replies.size(), 1u);
  const auto w = json::Parse(Llm(whole.replies[0]).Content)->as_object();
  const auto& choice = w.at("choices").at(0).as_object();
  EXPECT_EQ(choice.at("finish_reason"), "tool_calls");
  // A message that calls a tool has null content, not an empty text.
  EXPECT_TRUE(choice.at("message").at("content").is_null());
  const auto& call = choice.at("message").at("tool_calls").at(0).as_object();
  EXPECT_EQ(call.at("id"), "call_r1");
  EXPECT_EQ(call.at("type"), "function");
  EXPECT_EQ(call.at("function").at("name"), "weather");
  // Kept as text, to be compared with the joined pieces of the streamed form below.
  const std::string args(call.at("function").at("arguments").as_string());
  EXPECT_TRUE(w.at("usage").at("completion_tokens").as_int64() > 0);

  // Sets the flag on the parsed parameters, so the streamed request is otherwise the same as the
  // whole one and must give the same arguments.
  auto p = *json::Parse(params);
  p.as_object()["stream"] = true;
  AnswerSettings settings;
  // For a tool call this is the number of pieces the arguments are cut into. With the head, the
  // closing chunk and the done record around them, 4 pieces make 7 replies.
  settings.chunks = 4;
  const auto streamed = BuildAnswer(Request("llm", json::Encode(p).value()), settings, kNow);
  ASSERT_EQ(streamed.replies.size(), 7u);  // id and name, four argument pieces, the closing chunk, done
  // The first chunk gives the id and the name with empty arguments. The later ones carry only the
  // index, by which a client knows which call a piece belongs to.
  const auto head = Chunk(streamed.replies[0])["choices"].at(0).at("delta").as_object();
  EXPECT_EQ(head.at("role"), "assistant");
  EXPECT_EQ(head.at("tool_calls").at(0).at("id"), "call_r1");
  EXPECT_EQ(head.at("tool_calls").at(0).at("function").at("name"), "weather");
  EXPECT_EQ(head.at("tool_calls").at(0).at("function").at("arguments"), "");
  std::string joined;
  for (std::size_t i = 1; i <= 4; ++i) {
    const auto delta = Chunk(streamed.replies[i])["choices"].at(0).at("delta").as_object();
    const auto& piece = delta.at("tool_calls").at(0).as_object();
    EXPECT_EQ(piece.at("index"), 0);
    EXPECT_FALSE(piece.contains("id"));
    joined += piece.at("function").at("arguments").as_string();
  }
  EXPECT_EQ(joined, args);
  EXPECT_EQ(Chunk(streamed.replies[5])["choices"].at(0).at("finish_reason"), "tool_calls");
  EXPECT_TRUE(Llm(streamed.replies[6]).Done);
}

TEST(BuildAnswer, AToolResultIsAnsweredWithTextAndUsageComesWhenAsked) {
  const auto req = Request("llm", R"({"model":"m","stream":true,"stream_options":{"include_usage":true},
      "tools":[{"type":"function","function":{"name":"f"}}],
      "messages":[{"role":"user","content":"weather?"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"c","content":"sunny and warm"}]})");
  const auto a = BuildAnswer(req, {}, kNow);
  std::string text;
  // Stops before the last three records: the closing chunk, the usage and done. Adding 3 on the
  // left avoids subtracting from an unsigned size, which would wrap around if there were fewer
  // than three.
  for (std::size_t i = 0; i + 3 < a.replies.size(); ++i) {
    text += Chunk(a.replies[i])["choices"].at(0).at("delta").at("content").as_string();
  }
  EXPECT_EQ(text, "The tool answered: sunny and warm");
  // Guards the two subtractions from the size that follow.
  ASSERT_GE(a.replies.size(), 3u);
  EXPECT_EQ(Chunk(a.replies[a.replies.size() - 3])["choices"].at(0).at("finish_reason"), "stop");
  // The usage has a chunk to itself between the closing chunk and done, with an empty list of
  // choices, so a client must not assume there is a first choice.
  const auto usage = Chunk(a.replies[a.replies.size() - 2]);
  EXPECT_TRUE(usage.at("choices").as_array().empty());
  // Tool results count towards the prompt: "weather?" is 1 word and "sunny and warm" is 3, making
  // 4, while the null content adds nothing. The answer has 6 words.
  EXPECT_EQ(json::Encode(usage.at("usage")).value(), R"({"prompt_tokens":4,"completion_tokens":6,"total_tokens":10})");
  EXPECT_TRUE(Llm(a.replies.back()).Done);
}

TEST(BuildAnswer, SplitBytesKeepsUtf8Whole) {
  EXPECT_EQ(SplitBytes("abcdef", 3), (std::vector<std::string>{"ab", "cd", "ef"}));
  // The number of pieces is kept even when there are fewer bytes than pieces. The cuts fall at
  // 2*i/3 rounded down, that is at 0, 1 and 2, so the empty piece comes first.
  EXPECT_EQ(SplitBytes("ab", 3), (std::vector<std::string>{"", "a", "b"}));
  // Six bytes in four pieces are a byte and a half each, so even cuts would land inside letters
  // and have to be moved.
  const std::string text = "\xc3\xbc\xc3\xbc\xc3\xbc";  // three two-byte letters
  const auto pieces = SplitBytes(text, 4);
  std::string joined;
  for (const auto& p : pieces) {
    // A byte whose top two bits are 10 continues a UTF-8 letter, as 0xBC does here, while 0xC3
    // starts one. No piece may begin with a continuation byte. The test for an empty piece comes
    // first because p[0] would have nothing to read.
    EXPECT_TRUE(p.empty() || (static_cast<unsigned char>(p[0]) & 0xC0) != 0x80) << p;
    joined += p;
  }
  EXPECT_EQ(joined, text);
}

TEST(BuildAnswer, ReplyTextFallsBackToAGreeting) {
  // No messages, no user message, a user message of blanks only, and messages that are not a list
  // all lead to the same greeting, so a poor request still gets an answer.
  for (std::string_view params : {R"({})", R"({"messages":[{"role":"system","content":"x"}]})",
                                  R"({"messages":[{"role":"user","content":"  "}]})", R"({"messages":"x"})"}) {
    EXPECT_EQ(ReplyText(*json::Parse(params)), "Hello from gateway-sim.") << params;
  }
}

TEST(BuildAnswer, SplitPieces) {
  // With 0 chunks each word is a piece. Otherwise piece i ends after words * i / chunks words,
  // rounded up: five words in two pieces end at 3 and 5, and two words in four end at 1, 1, 2 and
  // 2, which leaves two pieces empty. Empty text with 0 chunks gives no pieces at all.
  const struct {
    std::string_view text;
    int chunks;
    std::vector<std::string> want;
  } cases[] = {
      {"a b c d e", 0, {"a", " b", " c", " d", " e"}},
      {"a b c d e", 2, {"a b c", " d e"}},
      {"a b", 4, {"a", "", " b", ""}},
      {"  a\tb  ", 1, {"a b"}},
      {"", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPieces(c.text, c.chunks), c.want) << c.text << " / " << c.chunks;
}

TEST(BuildAnswer, Faults) {
  // Four words, so without a fault the answer has 6 replies: four pieces, the closing chunk and
  // done.
  constexpr std::string_view kStream = R"({"stream":true,"messages":[{"role":"user","content":"a b c d"}]})";
  AnswerSettings settings;
  settings.oversize_bytes = 1000;
  // Puts the fault into the request's own parameters, where a client can ask for it on a single
  // call.
  auto with = [](std::string_view params, std::string_view fault) {
    auto p = *json::Parse(params);
    p.as_object()["sim_fault"] = fault;
    return Request("llm", json::Encode(p).value());
  };

  auto drop = BuildAnswer(with(kStream, "drop"), settings, kNow);
  EXPECT_EQ(drop.fault, Fault::Drop);
  EXPECT_TRUE(drop.close_after);
  ASSERT_EQ(drop.replies.size(), 2u);  // half of the four pieces and the closing chunk, never done
  for (const auto& r : drop.replies) EXPECT_FALSE(Llm(r).Done);

  // A whole answer has no half to send, so the connection is closed without any reply.
  auto drop_whole = BuildAnswer(with("{}", "drop"), settings, kNow);
  EXPECT_TRUE(drop_whole.close_after);
  EXPECT_TRUE(drop_whole.replies.empty());

  // Unlike a drop, a stall leaves the connection open and sends nothing, so the client is left
  // waiting.
  auto stall = BuildAnswer(with(kStream, "stall"), settings, kNow);
  EXPECT_TRUE(stall.replies.empty());
  EXPECT_FALSE(stall.close_after);
  EXPECT_FALSE(stall.not_json);

  auto not_json = BuildAnswer(with(kStream, "notjson"), settings, kNow);
  // The broken text comes in addition to the six normal replies and does not replace them. Its
  // presence is asserted before it is read.
  ASSERT_TRUE(not_json.not_json);
  EXPECT_FALSE(json::Parse(*not_json.not_json).ok());
  EXPECT_EQ(not_json.replies.size(), 6u);

  auto oversize = BuildAnswer(with("{}", "oversize"), settings, kNow);
  ASSERT_EQ(oversize.replies.size(), 1u);
  // The encoded record is measured, since that is the size a receiver sees.
  EXPECT_GT(gateway::Encode(oversize.replies[0])->size(), settings.oversize_bytes);

  auto error = BuildAnswer(with(kStream, "error"), settings, kNow);
  // The error record takes the place of the stream; no pieces and no done record come with it.
  ASSERT_EQ(error.replies.size(), 1u);
  EXPECT_EQ(*gateway::Encode(error.replies[0]),
            R"({"command":"error","session_id":"s1","request_id":"r1","payload":)"
            R"({"code":"SimulatedFailure","message":"simulated failure","details":{"fault":"error"}},"timestamp":1700000000})");

  // A fault name that is not known gives an error record and is not ignored, so a misspelt name
  // shows up at once.
  auto unknown = BuildAnswer(with(kStream, "explode"), settings, kNow);
  ASSERT_EQ(unknown.replies.size(), 1u);
  EXPECT_EQ(unknown.replies[0].Command, "error");

  // A run-wide fault gives way to the request's own choice.
  settings.fault = Fault::Stall;
  EXPECT_TRUE(BuildAnswer(Request("llm", kStream), settings, kNow).replies.empty());
  // The value "none" is a choice too: it switches off the stall set for the run, and all 6 replies
  // come back.
  EXPECT_EQ(BuildAnswer(with(kStream, "none"), settings, kNow).replies.size(), 6u);
}

TEST(BuildAnswer, Metrics) {
  AnswerSettings settings;
  settings.gateway = "gw";
  settings.models = *ParseModels("a:p1,b:p2");
  settings.latency_ms = 25;
  settings.fault = Fault::Stall;  // faults are for "llm" requests only

  GenericMessage all;
  all.Command = "metric";
  all.SessionId = "s";
  all.RequestId = "r";
  // A request that names no models asks for all of them, and they are listed in the order of the
  // settings.
  all.Payload = gateway::ToJson(gateway::MetricRequest{});
  auto a = BuildAnswer(all, settings, kNow);
  ASSERT_EQ(a.replies.size(), 1u);
  EXPECT_EQ(json::Encode(a.replies[0].Payload).value(),
            R"({"gateway":"gw","metrics":[{"model_name":"a","provider":"p1","latency":25,"health_score":1},)"
            R"({"model_name":"b","provider":"p2","latency":25,"health_score":1}]})");

  // Naming a model filters the list, so only b comes back.
  all.Payload = gateway::ToJson(gateway::MetricRequest{std::vector<std::string>{"b"}});
  gateway::MetricResponse only_b;
  ASSERT_FALSE(gateway::DecodePayload(BuildAnswer(all, settings, kNow).replies.at(0), only_b));
  ASSERT_EQ(only_b.Metrics.size(), 1u);
  EXPECT_EQ(only_b.Metrics[0].ModelName, "b");
}

TEST(BuildAnswer, RequestsThatCannotBeServedGetAnErrorRecord) {
  // Three ways to fail: no payload at all, parameters that are a number and not an object, and a
  // command that does not exist.
  auto missing = *gateway::Decode(R"({"command":"llm","session_id":"s","request_id":"r"})");
  auto bad_params = *gateway::Decode(R"({"command":"llm","session_id":"s","request_id":"r","payload":{"params":7}})");
  auto unknown = *gateway::Decode(R"({"command":"dance","session_id":"s","request_id":"r","payload":null})");
  for (const auto* req : {&missing, &bad_params, &unknown}) {
    const auto a = BuildAnswer(*req, {}, kNow);
    ASSERT_EQ(a.replies.size(), 1u);
    EXPECT_EQ(a.replies[0].Command, "error");
    // The error keeps the ids of the request, so the client can tell which of its calls failed.
    EXPECT_EQ(a.replies[0].ID(), "s:r");
  }
}

TEST(ParseModels, Lists) {
  auto two = ParseModels("gpt-4o:openai,qwen:ali");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].name, "qwen");
  EXPECT_EQ((*two)[1].provider, "ali");
  // Empty text is a valid list with no models, not an error.
  EXPECT_TRUE(ParseModels("")->empty());
  // Each is refused for one flaw: no colon, no name, no provider, and an empty entry between two
  // commas. One bad entry rejects the whole list, even though its neighbours are well formed.
  for (std::string_view bad : {"gpt", ":p", "m:", "a:p,,b:q"}) EXPECT_FALSE(ParseModels(bad).ok()) << bad;
}

}  // namespace
}  // namespace pellorand::gatewaysim
