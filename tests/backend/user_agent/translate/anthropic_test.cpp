// The Messages API over chat completions, without any network.
#include "backend/user_agent/translate/anthropic.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/utils/json.hpp"

namespace pellorand::translate {
namespace {

namespace bj = boost::json;

// A body as the relay decodes it: numbers doubles, keys in byte order.
bj::value Body(std::string_view text) { return json::Parse(text, {.as_map = true}).value(); }

// Puts an expected body into the same form as Body gives, so a literal may run over several lines
// with its keys in whatever order reads best. Compared as written, it would differ in its spaces
// and line breaks alone.
std::string Canonical(std::string_view text) { return json::Encode(Body(text)).value(); }

// MessagesRequest's result is encoded as it stands, and json::Encode keeps an object's keys in the
// order it finds them. Equality therefore asks for more than the right members: the translation
// must also leave its keys in byte order, the form Canonical gives the expected text.
TEST(MessagesRequest, Translates) {
  // Thinking, cache marks and unknown keys leave no trace in the expected body. An empty
  // stop_sequences or tools list is dropped with its key, though an empty messages list stays. A
  // stream brings stream_options with include_usage, which asks for the token counts that end the
  // stream.
  const struct {
    std::string name;
    std::string body;
    // In the tool round trip one user turn becomes several messages: each tool_result is a tool
    // message of its own, in order, and the remaining text follows as a user message. The result
    // marked is_error has its two texts joined by a line break and "Error: " put before them. A
    // tool_result without content gives an empty text, while an assistant turn of calls alone
    // gives a null content.
    std::string chat;
  } cases[] = {
      {"text, system and sampling",
       R"({"model":"m","max_tokens":256,"system":"be brief","temperature":0.5,"top_p":0.9,"top_k":40,
           "stop_sequences":["END"],"metadata":{"user_id":"u1"},"thinking":{"type":"enabled","budget_tokens":1024},
           "anthropic_extra":1,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","max_tokens":256,"temperature":0.5,"top_p":0.9,"top_k":40,"stop":["END"],"user":"u1",
           "messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})"},
      {"system blocks, a stream, an empty stop list",
       R"({"model":"m","stream":true,"stop_sequences":[],"system":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},
           {"type":"text","text":"b"}],"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true},
           "messages":[{"role":"system","content":"a\nb"},{"role":"user","content":"hi"}]})"},
      {"images by data and by URL",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what?"},
           {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},
           {"type":"image","source":{"type":"url","url":"https://x/c.png"}}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"what?"},
           {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}},
           {"type":"image_url","image_url":{"url":"https://x/c.png"}}]}]})"},
      {"a tool round trip",
       R"({"model":"m","messages":[{"role":"user","content":"weather?"},
           {"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},{"type":"text","text":"Let me see."},
             {"type":"tool_use","id":"t1","name":"w","input":{"city":"Oslo"}},{"type":"tool_use","id":"t2","name":"w","input":{}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"sunny"},
             {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"no"},{"type":"text","text":"city"}]},
             {"type":"text","text":"and now?"}]},
           {"role":"assistant","content":[{"type":"tool_use","id":"t3","name":"w","input":{"n":1}}]},
           {"role":"user","content":[{"type":"tool_result","tool_use_id":"t3"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":"weather?"},
           {"role":"assistant","content":"Let me see.","tool_calls":[
             {"id":"t1","type":"function","function":{"name":"w","arguments":"{\"city\":\"Oslo\"}"}},
             {"id":"t2","type":"function","function":{"name":"w","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"t1","content":"sunny"},
           {"role":"tool","tool_call_id":"t2","content":"Error: no\ncity"},
           {"role":"user","content":"and now?"},
           {"role":"assistant","content":null,"tool_calls":[{"id":"t3","type":"function","function":{"name":"w","arguments":"{\"n\":1}"}}]},
           {"role":"tool","tool_call_id":"t3","content":""}]})"},
      {"tools and the choice of one",
       R"({"model":"m","messages":[],"tools":[{"name":"w","description":"weather","input_schema":{"type":"object","properties":{"city":{"type":"string"}}}},
           {"type":"custom","name":"v"}],"tool_choice":{"type":"tool","name":"w","disable_parallel_tool_use":true}})",
       R"({"model":"m","messages":[],"parallel_tool_calls":false,
           "tool_choice":{"type":"function","function":{"name":"w"}},
           "tools":[{"type":"function","function":{"name":"w","description":"weather","parameters":{"type":"object","properties":{"city":{"type":"string"}}}}},
             {"type":"function","function":{"name":"v","parameters":{"type":"object"}}}]})"},
      {"any", R"({"messages":[],"tool_choice":{"type":"any"}})", R"({"messages":[],"tool_choice":"required"})"},
      {"auto", R"({"messages":[],"tool_choice":{"type":"auto"}})", R"({"messages":[],"tool_choice":"auto"})"},
      {"none", R"({"messages":[],"tool_choice":{"type":"none"},"tools":[]})", R"({"messages":[],"tool_choice":"none"})"},
  };
  for (const auto& c : cases) {
    auto got = MessagesRequest(Body(c.body));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    // The rows on tools show two values that move or appear: disable_parallel_tool_use leaves
    // tool_choice and arrives inverted as parallel_tool_calls, and a tool without an input_schema
    // gets the bare object schema.
    EXPECT_EQ(json::Encode(*got).value(), Canonical(c.chat)) << c.name;
  }
}

// Claude Code's request as it sends it (trimmed): a system turn among the messages, thinking,
// context management, cache marks, server tools, and a history with thinking and a server search.
TEST(MessagesRequest, TakesClaudeCodeRequests) {
  // The system member becomes the first message, its blocks joined by a line break, while the
  // system turn among the messages keeps its place. The web search and code execution tools drop
  // out, and so do the search blocks in the history, which leaves the assistant turn a null
  // content and its one call. The tool Later is offered like the others despite defer_loading.
  auto got = MessagesRequest(Body(R"({"model":"claude-x","max_tokens":128000,"stream":true,
      "thinking":{"type":"adaptive"},"context_management":{"edits":[{"type":"clear_thinking_20251015"}]},
      "output_config":{"effort":"medium"},"metadata":{"user_id":"{\"device_id\":\"d\"}"},
      "system":[{"type":"text","text":"billing"},{"type":"text","text":"You are an agent.","cache_control":{"type":"ephemeral"}}],
      "tools":[{"name":"Read","description":"Reads a file.","input_schema":{"type":"object"}},
               {"name":"Later","input_schema":{"type":"object"},"defer_loading":true},
               {"type":"web_search_20250305","name":"web_search","max_uses":5},
               {"type":"code_execution_20250825","name":"code_execution"}],
      "messages":[
        {"role":"user","content":[{"type":"text","text":"<system-reminder>ctx</system-reminder>"},
                                  {"type":"text","text":"read it","cache_control":{"type":"ephemeral"}}]},
        {"role":"system","content":[{"type":"text","text":"# Environment"}]},
        {"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"s"},
          {"type":"server_tool_use","id":"s1","name":"web_search","input":{}},
          {"type":"web_search_tool_result","tool_use_id":"s1","content":[]},
          {"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/a"}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[
            {"type":"text","text":"1\tline"},
            {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}},
            {"type":"tool_reference","tool_name":"Later"}]},
          {"type":"document","source":{"type":"text","media_type":"text/plain","data":"doc"}}]}]})"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The tool_result is split by what its tool message carries: the text stays, joined with a
  // sentence that stands for the tool_reference, and the image moves to the user message that
  // follows. There it comes ahead of the document, whose plain text becomes a text part. The first
  // user turn keeps its two texts as two parts, whereas a single text block in the table above
  // collapses to a string.
  EXPECT_EQ(json::Encode(*got).value(), Canonical(R"({"model":"claude-x","max_tokens":128000,"stream":true,
      "stream_options":{"include_usage":true},"user":"{\"device_id\":\"d\"}",
      "tools":[{"type":"function","function":{"name":"Read","description":"Reads a file.","parameters":{"type":"object"}}},
               {"type":"function","function":{"name":"Later","parameters":{"type":"object"}}}],
      "messages":[{"role":"system","content":"billing\nYou are an agent."},
        {"role":"user","content":[{"type":"text","text":"<system-reminder>ctx</system-reminder>"},{"type":"text","text":"read it"}]},
        {"role":"system","content":"# Environment"},
        {"role":"assistant","content":null,"tool_calls":[{"id":"t1","type":"function","function":{"name":"Read","arguments":"{\"file_path\":\"/a\"}"}}]},
        {"role":"tool","tool_call_id":"t1","content":"1\tline\nTool Later is available."},
        {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}},{"type":"text","text":"doc"}]}]})"));
  // count_tokens takes whatever the messages route takes.
  EXPECT_TRUE(EstimateInputTokens(Body(R"({"model":"m","messages":[{"role":"system","content":"s"},
      {"role":"user","content":"x"}],"tools":[{"type":"web_search_20250305","name":"web_search"}]})")).ok());
}

// The blocks that vanish in the test above are of known kinds. An unknown one, such as hologram,
// fails the whole request instead of silently leaving the turn, and the error names its type.
TEST(MessagesRequest, RefusesWhatChatCompletionsCannotCarry) {
  // The tool role is refused although chat completions has it, because in this API a tool's result
  // arrives as a block of a user turn. A document passes when its source is text, as above, and is
  // refused when its source is a file id.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"model":"m"})", "messages: a list of messages is required"},
      {R"({"messages":[{"role":"tool","content":"x"}]})", R"(messages: role "tool" is not user, assistant or system)"},
      {R"({"messages":[{"role":"user","content":7}]})", "messages: content must be a text or a list of blocks"},
      {R"({"messages":[{"role":"user","content":[{"type":"document","source":{"type":"file","file_id":"f"}}]}]})",
       R"(document source type "file" is not supported: the gateway cannot read it)"},
      {R"({"messages":[{"role":"user","content":[{"type":"container_upload","file_id":"f"}]}]})",
       R"(content block type "container_upload" is not supported in a user message)"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"hologram"}]}]})",
       R"(content block type "hologram" is not supported in an assistant message)"},
      {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"file","file_id":"f"}}]}]})",
       R"(image source type "file" is not supported)"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"audio"}]}]}]})",
       R"(tool_result: content block type "audio" is not supported)"},
      {R"({"messages":[],"tools":[{"input_schema":{}}]})", "tools: every tool needs a name"},
      {R"({"messages":[],"tool_choice":{"type":"sometimes"}})", R"(tool_choice type "sometimes" is not supported)"},
      {R"({"messages":[],"system":5})", "system must be a text or a list of text blocks"},
  };
  for (const auto& c : cases) {
    auto got = MessagesRequest(Body(c.body));
    ASSERT_FALSE(got.ok()) << c.body;
    EXPECT_EQ(got.error().Text(), c.error) << c.body;
  }
}

// The two arguments after the completion play different parts. msg_1 is the message's id even
// where the completion has an id of its own, while m is a fallback for a completion that names no
// model: gw-m in the first row wins over it.
TEST(MessagesWhole, Translates) {
  const struct {
    std::string name;
    // Reasoning comes first as a thinking block with an empty signature, and an empty content adds
    // no text block. Arguments that do not parse, such as "not json", become an empty input
    // object. Missing usage is reported as zeros, and a body that is not JSON is passed on as the
    // text of the message.
    std::string completion;
    // A finish_reason of stop gives end_turn when it stands alone. With a stop_reason of END
    // beside it, the message reports stop_sequence and names END.
    std::string message;
  } cases[] = {
      {"text",
       R"({"id":"c","model":"gw-m","choices":[{"index":0,"message":{"role":"assistant","content":"hi <there>"},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"gw-m","content":[{"type":"text","text":"hi <there>"}],
           "stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":2}})"},
      {"tool calls, reasoning, no usage",
       R"({"choices":[{"message":{"role":"assistant","content":"","reasoning_content":"think",
           "tool_calls":[{"id":"call_1","type":"function","function":{"name":"w","arguments":"{\"city\":\"Oslo\"}"}},
             {"id":"call_2","type":"function","function":{"name":"v","arguments":"not json"}}]},"finish_reason":"tool_calls"}]})",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[
           {"type":"thinking","thinking":"think","signature":""},
           {"type":"tool_use","id":"call_1","name":"w","input":{"city":"Oslo"}},
           {"type":"tool_use","id":"call_2","name":"v","input":{}}],
           "stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"cut off", R"({"choices":[{"message":{"content":"ab"},"finish_reason":"length"}]})",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"ab"}],
           "stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"a named stop sequence", R"({"choices":[{"message":{"content":"ab"},"finish_reason":"stop","stop_reason":"END"}]})",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"ab"}],
           "stop_reason":"stop_sequence","stop_sequence":"END","usage":{"input_tokens":0,"output_tokens":0}})"},
      {"no chat completion", "plain words",
       R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"plain words"}],
           "stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const auto& c : cases) {
    const auto got = MessagesWhole(c.completion, "msg_1", "m");
    // Compared as parsed values, since Boost.JSON holds two objects equal whatever the order of
    // their keys. The order within content still counts, as it is an array.
    EXPECT_EQ(json::Parse(got).value(), json::Parse(c.message).value()) << c.name << ": " << got;
  }
}

// end_turn is also the fallback, so null and the unknown "other" get the same answer as stop. The
// first of each pair is a JSON value and not a string so that null can be among them.
TEST(MessagesWhole, StopReasons) {
  const std::pair<bj::value, std::string_view> cases[] = {
      {"stop", "end_turn"},       {"length", "max_tokens"}, {"tool_calls", "tool_use"},
      {"function_call", "tool_use"}, {"content_filter", "refusal"}, {nullptr, "end_turn"},
      {"other", "end_turn"},
  };
  for (const auto& [finish, want] : cases) EXPECT_EQ(StopReason(finish), want) << finish;
}

struct Event {
  std::string type;
  bj::value data;
};

// The events of a stream's text, checking their framing.
std::vector<Event> Events(std::string_view text) {
  std::vector<Event> out;
  while (!text.empty()) {
    const auto end = text.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << text;
    // The EXPECT above does not end the function, and GoogleTest's fatal assertions need one that
    // returns void. Without this break the loop would go on over the broken text: npos + 2 wraps
    // round to 1, so remove_prefix would drop a single character and the search would start again.
    if (end == std::string_view::npos) break;
    const auto event = text.substr(0, end);
    text.remove_prefix(end + 2);
    const auto nl = event.find('\n');
    EXPECT_TRUE(event.starts_with("event: ")) << event;
    EXPECT_TRUE(event.substr(nl + 1).starts_with("data: ")) << event;
    // In an event named ping the line break is at 11, so the name is the 4 characters from 7. The
    // JSON starts at 18, past the break and the 6 characters that open the data line.
    Event e{std::string(event.substr(7, nl - 7)), json::Parse(event.substr(nl + 7)).value()};
    EXPECT_EQ(e.data.at("type").as_string(), e.type);
    out.push_back(std::move(e));
  }
  return out;
}

// Both arguments are JSON text, pasted in as they are. A finish reason therefore brings its own
// quotes, and the default null does without. What follows it lands in the same choice, which is
// how a caller sets a stop_reason next to finish_reason.
std::string Chunk(std::string_view choice_delta, std::string_view finish = "null") {
  return R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + std::string(choice_delta) +
         R"(,"finish_reason":)" + std::string(finish) + "}]}";
}

std::vector<std::string> Types(const std::vector<Event>& events) {
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.type);
  return types;
}

// One stream runs through a thinking block, a text block and two tool calls before its counts
// arrive. A piece of another kind closes the open block and starts the next. The events are read
// back by position, so a change to the sequence shifts the indexes used further down.
TEST(MessagesStream, TextThenToolCalls) {
  MessagesStream s("msg_1", "m");
  std::string out;
  std::int64_t n = 0;
  // The list is deduced as strings, which is why the last two pieces are wrapped to match what
  // Chunk returns. The empty content of the first chunk opens no text block, the empty arguments
  // of call_a write no delta, and the piece that is not JSON adds no event.
  for (const auto& chunk : {
           Chunk(R"({"role":"assistant","content":""})"),
           Chunk(R"({"reasoning_content":"hm"})"),
           Chunk(R"({"content":"Let me "})"),
           Chunk(R"({"content":"look."})"),
           Chunk(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"w","arguments":""}}]})"),
           Chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"ci"}}]})"),
           Chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"ty\":1}"}}]})"),
           Chunk(R"({"tool_calls":[{"index":1,"function":{"name":"v","arguments":"{}"}}]})"),
           Chunk("{}", R"("tool_calls")"),
           std::string(R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":6}})"),
           std::string("not json"),
       }) {
    n += s.Piece(chunk, out);
  }
  // The counts arrive after the chunk with the finish reason, so message_delta, which carries
  // both, cannot be written as soon as that reason is seen.
  n += s.End(out);
  const auto events = Events(out);
  EXPECT_EQ(n, static_cast<std::int64_t>(events.size()));
  // By position: 0 and 1 open the message, 2 to 4 are the thinking block, 5 to 8 the text, 9 to 12
  // call_a, 13 to 15 the call v, and 16 and 17 end the message.
  EXPECT_EQ(Types(events), (std::vector<std::string>{
                               "message_start", "ping",                                                       //
                               "content_block_start", "content_block_delta", "content_block_stop",            // thinking
                               "content_block_start", "content_block_delta", "content_block_delta",           // text
                               "content_block_stop", "content_block_start", "content_block_delta",            // call_a
                               "content_block_delta", "content_block_stop", "content_block_start",            // v
                               "content_block_delta", "content_block_stop", "message_delta", "message_stop",  //
                           }));
  const auto& start = events[0].data.at("message");
  EXPECT_EQ(start.at("id"), "msg_1");
  EXPECT_EQ(start.at("model"), "m");
  EXPECT_TRUE(start.at("content").as_array().empty());
  EXPECT_TRUE(start.at("stop_reason").is_null());

  EXPECT_EQ(events[2].data.at("content_block").at("type"), "thinking");
  EXPECT_EQ(events[3].data.at("delta"), json::Parse(R"({"type":"thinking_delta","thinking":"hm"})").value());
  // Blocks are numbered across their kinds: thinking took 0, so the text is 1.
  EXPECT_EQ(events[5].data.at("index"), 1);
  EXPECT_EQ(events[6].data.at("delta"), json::Parse(R"({"type":"text_delta","text":"Let me "})").value());
  EXPECT_EQ(events[9].data.at("content_block"),
            json::Parse(R"({"type":"tool_use","id":"call_a","name":"w","input":{}})").value());
  // This is the number of the block within the message, not the index 0 that the call has within
  // tool_calls.
  EXPECT_EQ(events[9].data.at("index"), 2);
  std::string args;
  // Neither piece is valid JSON alone. A client has to join them in order before parsing, as is
  // done here.
  for (const std::size_t i : {10u, 11u}) {
    EXPECT_EQ(events[i].data.at("index"), 2);
    EXPECT_EQ(events[i].data.at("delta").at("type"), "input_json_delta");
    args += events[i].data.at("delta").at("partial_json").as_string();
  }
  EXPECT_EQ(args, R"({"city":1})");
  // A call without an id of its own still gets one.
  EXPECT_EQ(events[13].data.at("content_block").at("id"), "msg_1_1");
  EXPECT_EQ(events[13].data.at("content_block").at("name"), "v");
  EXPECT_EQ(events[16].data, json::Parse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},
                                            "usage":{"input_tokens":11,"output_tokens":6}})")
                                 .value());
}

// With no piece before it, End has to supply the opening as well, so it counts 4 events and not
// just the closing two. No content block is made up, and without a finish reason the message ends
// as end_turn.
TEST(MessagesStream, AnEmptyStreamIsStillAWholeMessage) {
  MessagesStream s("msg_1", "m");
  std::string out;
  EXPECT_EQ(s.End(out), 4);
  const auto events = Events(out);
  EXPECT_EQ(Types(events), (std::vector<std::string>{"message_start", "ping", "message_delta", "message_stop"}));
  EXPECT_EQ(events[2].data.at("delta").at("stop_reason"), "end_turn");
}

TEST(MessagesStream, CutOffAndNamedStops) {
  for (const auto& [finish, reason, sequence] : std::vector<std::tuple<std::string, std::string, bj::value>>{
           {R"("length")", "max_tokens", nullptr}, {R"("stop","stop_reason":"END")", "stop_sequence", "END"}}) {
    MessagesStream s("msg_1", "m");
    std::string out;
    s.Piece(Chunk(R"({"content":"a"})", finish), out);
    s.End(out);
    const auto events = Events(out);
    // message_stop comes last, so the message_delta with the stop reason is the event before it.
    const auto& delta = events.at(events.size() - 2).data.at("delta");
    EXPECT_EQ(delta.at("stop_reason").as_string(), reason) << finish;
    EXPECT_EQ(delta.at("stop_sequence"), sequence) << finish;
  }
}

TEST(MessagesError, Shape) {
  EXPECT_EQ(json::Encode(MessagesError("not_found_error", "model not found")).value(),
            R"({"type":"error","error":{"type":"not_found_error","message":"model not found"}})");
}

// The estimate adds 4 for each message and for the system text, one token per 4 ASCII characters
// rounded up, one for each other character, and a flat 1600 for an image, whose URL does not
// count.
TEST(EstimateInputTokens, CountsTextImagesAndTools) {
  const struct {
    std::string body;
    // The row with a system text comes to 13: 4 and 2 for its 5 letters, then 4 and 3 for the 3
    // characters of the message.
    std::int64_t tokens;
  } cases[] = {
      {R"({"messages":[]})", 0},
      // 4 for the message, 12 letters: 3.
      {R"({"messages":[{"role":"user","content":"abcdefghijkl"}]})", 7},
      // Rounded up; every character not ASCII is a token.
      {R"({"system":"abcde","messages":[{"role":"user","content":"日本語"}]})", 4 + 2 + 4 + 3},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"abcd"},
          {"type":"image","source":{"type":"url","url":"https://x/y.png"}}]}]})", 4 + 1 + 1600},
  };
  for (const auto& c : cases) {
    auto got = EstimateInputTokens(Body(c.body));
    ASSERT_TRUE(got.ok()) << c.body;
    EXPECT_EQ(*got, c.tokens) << c.body;
  }
  const auto with_tools = EstimateInputTokens(
      Body(R"({"messages":[],"tools":[{"name":"weather","input_schema":{"type":"object"}}]})"));
  // Only a lower bound, so the exact cost of a tool's schema is left open. It does show that tools
  // count even where there are no messages.
  EXPECT_GT(*with_tools, 10);
  EXPECT_FALSE(EstimateInputTokens(Body(R"({"messages":"x"})")).ok());
}

}  // namespace
}  // namespace pellorand::translate
