// The Responses API as chat completions: requests one way, answers (whole and streamed) the other.
#include "backend/user_agent/translate/responses.hpp"

#include <gtest/gtest.h>

#include "core/utils/json.hpp"

namespace pellorand::translate {
namespace {

namespace bj = boost::json;

// A body as the relay hands it over: numbers as doubles, keys in byte order.
bj::value Wire(std::string_view text) { return json::Parse(text, {.as_map = true}).value(); }

// Parses without as_map, unlike Wire. The two are not interchangeable where numbers are compared:
// Boost.JSON does not hold a double equal to an integer, so 5.0 and 5 differ.
bj::value Plain(std::string_view text) { return json::Parse(text).value(); }

std::string Encode(const bj::value& v) { return json::Encode(v).value(); }

// Each row gives FromResponsesRequest a body and the items of an earlier conversation, and expects
// either a chat body or a refusal. Both outcomes share one table, told apart by whether chat is
// null.
TEST(FromResponsesRequest, CarriesWhatAChatCompletionCan) {
  struct Case {
    const char* name;
    const char* body;
    // A JSON array of items. The translation takes the earlier conversation from this argument,
    // and previous_response_id itself does not reach the chat body.
    const char* earlier;
    const char* chat;  // expected, or nullptr for a refusal
    // Only the start of the refusal's text is compared, so a message may go on after it.
    const char* error = "";
  };
  // Several items can end up in one message. A function_call joins the assistant message before
  // it, as c1 and c2 join the text "checking"; with none before it, it makes one of its own with a
  // null content. The reasoning item between them leaves nothing behind. Text parts of an
  // assistant turn are run together, so a and b give ab, while a user turn with an image keeps its
  // list of parts.
  const Case cases[] = {
      {"text input, instructions and settings",
       R"({"model":"m","input":"hi","instructions":"be brief","max_output_tokens":64,"temperature":0.5,"top_p":0.9,
           "metadata":{"k":"v"},"stream":true,"store":false,"user":"ignored","reasoning":{"effort":"low"}})",
       "[]",
       R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],
           "max_tokens":64,"temperature":0.5,"top_p":0.9,"metadata":{"k":"v"},"stream":true,
           "stream_options":{"include_usage":true},"reasoning_effort":"low"})"},
      {"messages with parts: one text is a text, an image keeps the parts, the developer is the system",
       R"({"model":"m","input":[
           {"role":"developer","content":[{"type":"input_text","text":"rules"}]},
           {"type":"message","role":"user","content":[{"type":"input_text","text":"one"}]},
           {"role":"user","content":[{"type":"input_text","text":"see"},
                                      {"type":"input_image","image_url":"data:image/png;base64,AA==","detail":"low"}]},
           {"role":"assistant","content":[{"type":"output_text","text":"a"},{"type":"output_text","text":"b"}]}]})",
       "[]",
       R"({"model":"m","messages":[{"role":"system","content":"rules"},{"role":"user","content":"one"},
           {"role":"user","content":[{"type":"text","text":"see"},
                                     {"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"low"}}]},
           {"role":"assistant","content":"ab"}]})"},
      {"calls join the assistant's turn, their outputs are tool turns",
       R"({"model":"m","input":[
           {"role":"user","content":"weather?"},
           {"type":"reasoning","id":"rs_1","summary":[]},
           {"role":"assistant","content":"checking"},
           {"type":"function_call","call_id":"c1","name":"get","arguments":"{\"city\":\"Oslo\"}"},
           {"type":"function_call","call_id":"c2","name":"get","arguments":"{}"},
           {"type":"function_call_output","call_id":"c1","output":"rain"},
           {"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"sun"}]}]})",
       "[]",
       R"({"model":"m","messages":[{"role":"user","content":"weather?"},
           {"role":"assistant","content":"checking","tool_calls":[
             {"id":"c1","type":"function","function":{"name":"get","arguments":"{\"city\":\"Oslo\"}"}},
             {"id":"c2","type":"function","function":{"name":"get","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c1","content":"rain"},{"role":"tool","tool_call_id":"c2","content":"sun"}]})"},
      {"a call with no text before it is an assistant turn of its own",
       R"({"model":"m","input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})", "[]",
       R"({"model":"m","messages":[{"role":"assistant","content":null,
           "tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
      {"tools, choice, schema output, parallel calls",
       R"({"model":"m","input":"x","parallel_tool_calls":false,
           "tools":[{"type":"function","name":"f","description":"d","parameters":{"type":"object"},"strict":true}],
           "tool_choice":{"type":"function","name":"f"},
           "text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true}}})",
       "[]",
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"parallel_tool_calls":false,
           "tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":true}}],
           "tool_choice":{"type":"function","function":{"name":"f"}},
           "response_format":{"type":"json_schema","json_schema":{"name":"out","schema":{"type":"object"},"strict":true}}})"},
      {"plain text format and a string choice",
       R"({"model":"m","input":"x","tool_choice":"required","text":{"format":{"type":"text"}},
           "tools":[{"type":"function","name":"f"}]})", "[]",
       R"({"model":"m","messages":[{"role":"user","content":"x"}],"tool_choice":"required",
           "tools":[{"type":"function","function":{"name":"f"}}]})"},
      {"a choice without tools to choose from is left out",
       R"({"model":"m","input":"x","tool_choice":"required","tools":[]})", "[]",
       R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
      {"the earlier conversation comes after the instructions, before the input",
       R"({"model":"m","instructions":"sys","input":"again","previous_response_id":"resp_1"})",
       R"([{"type":"message","role":"user","content":"first"},
           {"id":"msg_1","type":"message","role":"assistant","status":"completed",
            "content":[{"type":"output_text","text":"one","annotations":[]}]}])",
       R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"first"},
           {"role":"assistant","content":"one"},{"role":"user","content":"again"}]})"},
      {"no model: left to the relay to refuse", R"({"input":"x"})", "[]",
       R"({"messages":[{"role":"user","content":"x"}]})"},
      {"a file part", R"({"model":"m","input":[{"role":"user","content":[{"type":"input_file","file_id":"f"}]}]})", "[]",
       nullptr, "content part type 'input_file' is not supported"},
      {"an image by file id", R"({"model":"m","input":[{"role":"user","content":[{"type":"input_image","file_id":"f"}]}]})",
       "[]", nullptr, "input_image is supported with an image_url only"},
      {"an image from the assistant",
       R"({"model":"m","input":[{"role":"system","content":[{"type":"input_image","image_url":"http://x/i.png"}]}]})", "[]",
       nullptr, "images are supported in user messages only"},
      {"an unknown item", R"({"model":"m","input":[{"type":"hologram"}]})", "[]", nullptr,
       "input item type 'hologram' is not supported"},
      {"an unknown role", R"({"model":"m","input":[{"role":"tool","content":"x"}]})", "[]", nullptr,
       "message role 'tool' is not supported"},
      {"input of another kind", R"({"model":"m","input":7})", "[]", nullptr, "input must be a text or a list of items"},
      {"an unknown output format", R"({"model":"m","input":"x","text":{"format":{"type":"grammar"}}})", "[]", nullptr,
       "text.format type 'grammar' is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a variable because get_object gives a reference into this value, which has to stay
    // alive while the call reads it.
    const auto body = Wire(c.body);
    auto call = FromResponsesRequest(body.get_object(), Plain(c.earlier).get_array());
    // A refused row must skip the checks below, as they read the translated call that only a
    // successful result holds.
    if (!c.chat) {
      ASSERT_FALSE(call.ok());
      EXPECT_TRUE(call.error().Text().starts_with(c.error)) << call.error().Text();
      continue;
    }
    ASSERT_TRUE(call.ok()) << call.error().Text();
    // This equality ignores the order of keys, so it cannot tell whether the body is in wire form;
    // the key lists compared below do that. The expected text goes through Wire so that its
    // numbers are doubles too, as in max_tokens.
    EXPECT_EQ(bj::value(call->chat), Wire(c.chat)) << Encode(call->chat);
    // What goes to the gateway is in wire form, as any relayed body.
    std::string keys;
    for (const auto& [k, v] : call->chat) keys += std::string(k) + ",";
    // Sorting a copy yields the order wanted while call->chat keeps the order it came in. Only the
    // outermost keys are compared.
    auto sorted = bj::value(call->chat);
    json::SortKeys(sorted);
    std::string want;
    for (const auto& [k, v] : sorted.get_object()) want += std::string(k) + ",";
    EXPECT_EQ(keys, want);
  }
}

// Codex's request as it sends it (trimmed): functions, namespaces, a free-form tool, the local
// shell and a built-in search; developer turns, reasoning, and earlier calls of each kind.
TEST(FromResponsesRequest, TakesCodexRequests) {
  // exec_command is offered twice, plain and inside goals. Only the namespaced one is renamed, to
  // goals__exec_command, while create_goal and sleep have no rival and keep their bare names.
  // Calls in the history go through the same renaming, so they agree with the tools offered. The
  // web search and image generation tools are left out, as is the web_search_call item.
  const auto body = Wire(R"({"model":"gpt-x","stream":true,"store":false,"parallel_tool_calls":true,
      "reasoning":{"summary":"auto"},"include":["reasoning.encrypted_content"],"prompt_cache_key":"thread-1",
      "client_metadata":{"session_id":"s"},"service_tier":"flex","truncation":"auto","text":{"verbosity":"low"},
      "some_future_key":{"x":1},"tool_choice":"auto",
      "tools":[
        {"type":"function","name":"exec_command","parameters":{"type":"object"},"strict":false},
        {"type":"namespace","name":"goals","description":"Goals.","tools":[
          {"type":"function","name":"create_goal","parameters":{"type":"object"}},
          {"type":"function","name":"exec_command","description":"clash"}]},
        {"type":"custom","name":"apply_patch","description":"Patch files.",
         "format":{"type":"grammar","syntax":"lark","definition":"start: hunk"}},
        {"type":"local_shell"},
        {"type":"web_search","external_web_access":false},
        {"type":"image_generation"}],
      "input":[
        {"type":"additional_tools","id":"at_1","role":"developer","tools":[
          {"type":"namespace","name":"clock","description":"","tools":[{"type":"function","name":"sleep","parameters":{"type":"object"}}]}]},
        {"type":"message","id":"msg_1","role":"developer","content":[{"type":"input_text","text":"rules"}]},
        {"type":"message","role":"developer","content":[{"type":"input_text","text":"skills"}]},
        {"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]},
        {"type":"reasoning","summary":[],"encrypted_content":"xyz"},
        {"type":"function_call","call_id":"c1","name":"create_goal","namespace":"goals","arguments":"{}"},
        {"type":"function_call","call_id":"c2","name":"exec_command","namespace":"goals","arguments":"{}"},
        {"type":"function_call_output","call_id":"c1","output":"made"},
        {"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"ran"},
                                                                {"type":"input_image","image_url":"data:image/png;base64,AA=="}]},
        {"type":"web_search_call","id":"ws_1","status":"completed"},
        {"type":"custom_tool_call","call_id":"c3","name":"apply_patch","input":"*** patch"},
        {"type":"custom_tool_call_output","call_id":"c3","output":"done"},
        {"type":"local_shell_call","id":"ls_1","call_id":"c4","status":"completed",
         "action":{"type":"exec","command":["ls"],"env":{},"working_directory":"/tmp"}},
        {"type":"local_shell_call_output","id":"c4","output":"a b"}]})");
  auto call = FromResponsesRequest(body.get_object(), bj::array{});
  ASSERT_TRUE(call.ok()) << call.error().Text();
  const auto& chat = call->chat;
  // The output of c2 holds a text and an image. The text fills its tool message, and the image
  // follows as a user message after both tool messages, so the answers to one assistant turn stay
  // together. The free text for apply_patch is wrapped in an object with an input member, since
  // function arguments are JSON. The shell call keeps its command and directory without the empty
  // env, and its output finds it by the id c4.
  EXPECT_EQ(chat.at("messages"), Plain(R"([
      {"role":"system","content":"rules"},{"role":"system","content":"skills"},{"role":"user","content":"go"},
      {"role":"assistant","content":null,"tool_calls":[
        {"id":"c1","type":"function","function":{"name":"create_goal","arguments":"{}"}},
        {"id":"c2","type":"function","function":{"name":"goals__exec_command","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"c1","content":"made"},{"role":"tool","tool_call_id":"c2","content":"ran"},
      {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]},
      {"role":"assistant","content":null,"tool_calls":[
        {"id":"c3","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** patch\"}"}}]},
      {"role":"tool","tool_call_id":"c3","content":"done"},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c4","type":"function","function":{"name":"local_shell",
         "arguments":"{\"command\":[\"ls\"],\"working_directory\":\"/tmp\"}"}}]},
      {"role":"tool","tool_call_id":"c4","content":"a b"}])"))
      << Encode(chat.at("messages"));
  std::string names;
  for (const auto& t : chat.at("tools").get_array()) names += std::string(t.at("function").at("name").get_string()) + " ";
  // Tools that an additional_tools item adds are offered with the rest.
  EXPECT_EQ(names, "exec_command create_goal goals__exec_command apply_patch local_shell sleep ");
  // Position 3 comes after exec_command, create_goal and goals__exec_command. A free-form tool is
  // offered as a function with one required member, input, and its grammar survives only as part
  // of that member's description.
  const auto& patch = chat.at("tools").at(3).at("function");
  EXPECT_EQ(patch.at("parameters").at("required"), Plain(R"(["input"])"));
  EXPECT_NE(patch.at("parameters").at("properties").at("input").at("description").get_string().find("start: hunk"),
            std::string::npos);
  // Passed on where a chat completion has the same setting; the rest is not the gateway's business.
  EXPECT_EQ(chat.at("prompt_cache_key"), "thread-1");
  EXPECT_EQ(chat.at("service_tier"), "flex");
  // Lifted out of text, which does not go through itself.
  EXPECT_EQ(chat.at("verbosity"), "low");
  EXPECT_EQ(chat.at("tool_choice"), "auto");
  // reasoning holds only a summary here, so it gives rise to no reasoning_effort. store is not
  // lost: it is kept in the call beside the chat body.
  for (const char* gone : {"reasoning", "reasoning_effort", "include", "client_metadata", "truncation", "store",
                           "some_future_key", "text"}) {
    EXPECT_FALSE(chat.contains(gone)) << gone;
  }
  // Checked before the lookups below go through it. The entries are create_goal,
  // goals__exec_command, apply_patch, local_shell and sleep, each under the name the gateway sees,
  // with the client's own name and namespace inside.
  ASSERT_TRUE(call->tools);
  EXPECT_EQ(call->tools->size(), 5u);  // the plain function needs no translation back
  EXPECT_EQ(call->tools->at("sleep").namespace_, "clock");
  EXPECT_EQ(call->tools->at("goals__exec_command").name, "exec_command");
  EXPECT_EQ(call->tools->at("goals__exec_command").namespace_, "goals");
  EXPECT_EQ(call->tools->at("apply_patch").kind, OfferedTool::Kind::Custom);
  EXPECT_FALSE(call->store);
}

// The namespaced f stands ahead of the plain f in this list and is still the one renamed, whereas
// in the request above the plain tool came first. The plain name is thus kept in either order.
// allowed_tools comes down to its mode, and a choice of web_search, which is not offered on, falls
// back to auto.
TEST(FromResponsesRequest, ToolChoicesNameTheToolsAsTheGatewaySeesThem) {
  const char* tools = R"([{"type":"namespace","name":"ns","tools":[{"type":"function","name":"f"}]},
                          {"type":"function","name":"f"},{"type":"custom","name":"c"},{"type":"web_search"}])";
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"function","name":"f","namespace":"ns"})", R"({"type":"function","function":{"name":"ns__f"}})"},
      {R"({"type":"function","name":"f"})", R"({"type":"function","function":{"name":"f"}})"},
      {R"({"type":"custom","name":"c"})", R"({"type":"function","function":{"name":"c"}})"},
      {R"({"type":"allowed_tools","mode":"required","tools":[]})", R"("required")"},
      {R"({"type":"web_search"})", R"("auto")"},
  };
  for (const auto& [choice, want] : cases) {
    SCOPED_TRACE(choice);
    const auto body = Wire(std::string(R"({"model":"m","input":"x","tools":)") + tools + R"(,"tool_choice":)" + choice + "}");
    auto call = FromResponsesRequest(body.get_object(), bj::array{});
    ASSERT_TRUE(call.ok()) << call.error().Text();
    EXPECT_EQ(call->chat.at("tool_choice"), Wire(want));
  }
}

// The echo holds the settings a response repeats to the client: those the request gave, and a
// default for those it left out, such as auto for tool_choice, an empty list for tools and null
// for instructions.
TEST(FromResponsesRequest, KeepsTheInputAsItemsAndEchoesTheSettings) {
  auto call = FromResponsesRequest(Wire(R"({"model":"m","input":"hi","store":false,"temperature":0.2})").get_object(),
                                   bj::array{});
  ASSERT_TRUE(call.ok());
  // A text input is turned into a message item, so call->input is a list of items in either case,
  // the same form in which an earlier conversation is passed in.
  EXPECT_EQ(bj::value(call->input), Plain(R"([{"type":"message","role":"user","content":"hi"}])"));
  EXPECT_FALSE(call->store);
  const auto& echo = call->echo;
  EXPECT_EQ(echo.at("model"), "m");
  EXPECT_EQ(echo.at("temperature").as_double(), 0.2);
  EXPECT_EQ(echo.at("tool_choice"), "auto");
  EXPECT_EQ(echo.at("tools"), bj::array{});
  EXPECT_EQ(echo.at("instructions"), nullptr);
  EXPECT_EQ(echo.at("text"), Plain(R"({"format":{"type":"text"}})"));
}

// A head without offered tools, so calls keep the names and the shape the completion gives them.
// The model in a response comes from the echoed object, as the completions in these tests name
// none.
ResponseHead Head() { return ResponseHead{"resp_1", 1700000000, bj::object{{"model", "m"}}, nullptr}; }

// The output items' types, in order.
std::string Types(const bj::object& response) {
  std::string out;
  for (const auto& item : response.at("output").get_array()) {
    if (!out.empty()) out += ",";
    out += item.at("type").get_string();
  }
  return out;
}

// Each row is a whole answer from the gateway. The checks that apply depend on the row: a null
// usage or incomplete means that this part is not looked at, not that it is expected to be absent.
TEST(ResponseFromCompletion, MapsTheAnswer) {
  struct Case {
    const char* name;
    const char* completion;
    const char* status;
    const char* types;
    // The text parts run together: a and b give ab, and the refusal beside them is not part of it.
    const char* output_text;
    const char* usage;
    const char* incomplete = nullptr;
  };
  // Missing counts are filled in. With 5 prompt and 7 completion tokens and no total, the total is
  // their sum, 12, and the two details are 0. Counts sent as 5.0 must come back as integers to
  // equal those from Plain. A finish_reason of length makes the response incomplete, with
  // max_output_tokens as the reason. A body that is no completion, or has no choices, makes it
  // failed with an empty output.
  const Case cases[] = {
      {"text",
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],
           "usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4,"prompt_tokens_details":{"cached_tokens":2},
                    "completion_tokens_details":{"reasoning_tokens":0}}})",
       "completed", "message", "Hello",
       R"({"input_tokens":3,"input_tokens_details":{"cached_tokens":2},"output_tokens":1,
           "output_tokens_details":{"reasoning_tokens":0},"total_tokens":4})"},
      {"tool calls, and counts written as doubles",
       R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[
             {"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"a\":1}"}},
             {"id":"call_2","type":"function","function":{"name":"put","arguments":"{}"}}]},"finish_reason":"tool_calls"}],
           "usage":{"prompt_tokens":5.0,"completion_tokens":7.0}})",
       "completed", "function_call,function_call", "",
       R"({"input_tokens":5,"input_tokens_details":{"cached_tokens":0},"output_tokens":7,
           "output_tokens_details":{"reasoning_tokens":0},"total_tokens":12})"},
      {"text cut short, no usage",
       R"({"choices":[{"message":{"role":"assistant","content":"Hel"},"finish_reason":"length"}]})", "incomplete",
       "message", "Hel",
       R"({"input_tokens":0,"input_tokens_details":{"cached_tokens":0},"output_tokens":0,
           "output_tokens_details":{"reasoning_tokens":0},"total_tokens":0})",
       "max_output_tokens"},
      {"content as parts, and a refusal",
       R"({"choices":[{"message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}],
           "refusal":"no"},"finish_reason":"stop"}]})",
       "completed", "message", "ab", nullptr},
      {"no chat completion", "upstream exploded", "failed", "", "", nullptr},
      {"no choices", R"({"choices":[]})", "failed", "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ResponseFromCompletion(Head(), c.completion);
    EXPECT_EQ(r.at("id"), "resp_1");
    EXPECT_EQ(r.at("object"), "response");
    EXPECT_EQ(r.at("model"), "m");
    EXPECT_EQ(r.at("status"), c.status);
    EXPECT_EQ(Types(r), c.types);
    EXPECT_EQ(r.at("output_text"), c.output_text);
    if (c.usage) {
      EXPECT_EQ(r.at("usage"), Plain(c.usage)) << Encode(r.at("usage"));
    }
    if (c.incomplete) {
      EXPECT_EQ(r.at("incomplete_details").at("reason"), c.incomplete);
    }
    // Ties the two together in both directions: error is null for completed and incomplete, and
    // set for failed.
    EXPECT_EQ(r.at("error").is_null(), std::string_view(c.status) != "failed");
  }
}

TEST(ResponseFromCompletion, ItemsCarryTheirShapes) {
  const auto r = ResponseFromCompletion(Head(), R"({"choices":[{"message":{"role":"assistant","content":"ok",
      "tool_calls":[{"id":"call_9","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
  const auto& output = r.at("output").get_array();
  ASSERT_EQ(output.size(), 2u);
  const auto& msg = output[0].get_object();
  // The completion names no id for its message, so one is made up, and the test relies on its
  // prefix alone.
  EXPECT_TRUE(msg.at("id").get_string().starts_with("msg_"));
  EXPECT_EQ(msg.at("role"), "assistant");
  EXPECT_EQ(msg.at("status"), "completed");
  EXPECT_EQ(msg.at("content"), Plain(R"([{"type":"output_text","text":"ok","annotations":[],"logprobs":[]}])"));
  const auto& call = output[1].get_object();
  EXPECT_TRUE(call.at("id").get_string().starts_with("fc_"));
  // The completion's id for the call becomes call_id, the one a later function_call_output has to
  // name. The item's own id is a different one with the prefix fc_.
  EXPECT_EQ(call.at("call_id"), "call_9");
  EXPECT_EQ(call.at("name"), "f");
  EXPECT_EQ(call.at("arguments"), "{}");
  EXPECT_NE(msg.at("id"), call.at("id"));
}

// Stands in for the map that FromResponsesRequest returns in tools. The keys are the names the
// gateway sees, and the values say under which name, in which namespace and as which kind a call
// goes back.
ResponseHead HeadWithTools() {
  auto tools = std::make_shared<OfferedTools>();
  tools->emplace("ns__f", OfferedTool{OfferedTool::Kind::Function, "f", "ns"});
  tools->emplace("apply_patch", OfferedTool{OfferedTool::Kind::Custom, "apply_patch", ""});
  tools->emplace("local_shell", OfferedTool{OfferedTool::Kind::LocalShell, "local_shell", ""});
  auto head = Head();
  head.tools = std::move(tools);
  return head;
}

// The way back from the names and wrappers that the request translation puts in place. c5 calls a
// tool that is not in the map, so it stays an ordinary function_call without a namespace.
TEST(ResponseFromCompletion, CallsGoBackInTheShapeOfTheToolOffered) {
  const auto r = ResponseFromCompletion(HeadWithTools(), R"({"choices":[{"message":{"role":"assistant","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"ns__f","arguments":"{\"a\":1}"}},
      {"id":"c2","type":"function","function":{"name":"apply_patch","arguments":"{\"input\":\"*** patch\"}"}},
      {"id":"c3","type":"function","function":{"name":"apply_patch","arguments":"not json"}},
      {"id":"c4","type":"function","function":{"name":"local_shell","arguments":"{\"command\":[\"ls\",\"-l\"]}"}},
      {"id":"c5","type":"function","function":{"name":"plain","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
  const auto& out = r.at("output").get_array();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].at("type"), "function_call");
  EXPECT_EQ(out[0].at("name"), "f");
  EXPECT_EQ(out[0].at("namespace"), "ns");
  EXPECT_EQ(out[0].at("arguments"), "{\"a\":1}");
  EXPECT_EQ(out[1].at("type"), "custom_tool_call");
  EXPECT_EQ(out[1].at("call_id"), "c2");
  EXPECT_EQ(out[1].at("name"), "apply_patch");
  EXPECT_EQ(out[1].at("input"), "*** patch");
  EXPECT_FALSE(out[1].get_object().contains("arguments"));
  // These arguments are no JSON object to take an input from, so they are handed on as the input
  // just as they came, and the text of the model is not lost.
  EXPECT_EQ(out[2].at("input"), "not json");
  EXPECT_EQ(out[3].at("type"), "local_shell_call");
  // The type and an empty env are added to the command. They are the members that the request
  // translation leaves out of an earlier shell call's arguments.
  EXPECT_EQ(out[3].at("action"), Plain(R"({"type":"exec","command":["ls","-l"],"env":{}})"));
  EXPECT_EQ(out[4].at("type"), "function_call");
  EXPECT_FALSE(out[4].get_object().contains("namespace"));
}

// The finish reason is a bare word here, without quotes, and an empty one stands for null. The
// delta is JSON text that has to parse, as the chunk is built from values and then encoded.
std::string Chunk(std::string_view delta, std::string_view finish = "") {
  bj::object choice{{"index", 0}, {"delta", Plain(delta)}};
  choice["finish_reason"] = finish.empty() ? bj::value(nullptr) : bj::value(finish);
  return Encode(bj::object{{"object", "chat.completion.chunk"}, {"choices", bj::array{std::move(choice)}}});
}

std::string EventTypes(const std::vector<bj::object>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " ";
    std::string_view t = e.at("type").get_string();
    // Drops the 9 characters of the common prefix to keep the expected sequences short. A type
    // without it is left whole, so it would show up in a comparison.
    if (t.starts_with("response.")) t.remove_prefix(9);
    out += t;
  }
  return out;
}

// Each row feeds its chunks to a new stream, finishes it, and compares the order of events as one
// line of text. The last event's response is then checked as well, since it has to hold the same
// items and text that the pieces built up.
TEST(ResponsesStream, EventSequences) {
  const std::string usage = R"({"object":"chat.completion.chunk","choices":[],
      "usage":{"prompt_tokens":2,"completion_tokens":3,"total_tokens":5}})";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* events;
    const char* final_types;
    const char* output_text;
  };
  // The first tool call closes the text item, but the two calls stay open side by side, so their
  // deltas may interleave. In the second row the arguments come for call 1, then 0, then 1 again,
  // which gives three deltas; the empty arguments that open call 0 give none. The calls are closed
  // only at the end, call 0 first. A usage chunk adds no event of its own.
  const Case cases[] = {
      {"text in pieces",
       {Chunk(R"({"role":"assistant","content":""})"), Chunk(R"({"content":"Hel"})"), Chunk(R"({"content":"lo"})"),
        Chunk("{}", "stop"), usage},
       "created in_progress output_item.added content_part.added output_text.delta output_text.delta "
       "output_text.done content_part.done output_item.done completed",
       "message", "Hello"},
      {"text, then two calls whose pieces interleave",
       {Chunk(R"({"content":"Let me look."})"),
        Chunk(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"f","arguments":""}}]})"),
        Chunk(R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"g","arguments":"{\"y\""}}]})"),
        Chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"x\":1}"}}]})"),
        Chunk(R"({"tool_calls":[{"index":1,"function":{"arguments":":2}"}}]})"), Chunk("{}", "tool_calls")},
       "created in_progress output_item.added content_part.added output_text.delta "
       "output_text.done content_part.done output_item.done "
       "output_item.added output_item.added function_call_arguments.delta function_call_arguments.delta "
       "function_call_arguments.delta function_call_arguments.done output_item.done "
       "function_call_arguments.done output_item.done completed",
       "message,function_call,function_call", "Let me look."},
      {"cut short", {Chunk(R"({"content":"Hel"})", "length")},
       "created in_progress output_item.added content_part.added output_text.delta output_text.done content_part.done "
       "output_item.done incomplete",
       "message", "Hel"},
      {"nothing but the end", {}, "created in_progress completed", "", ""},
      {"pieces that are no chunks add nothing", {"not json", "[1]"}, "created in_progress completed", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponsesStream s(Head());
    std::vector<bj::object> events;
    // Chunk returns an error, which converts to false when there is none. The pieces that are not
    // JSON or no object are skipped without an error too.
    for (const auto& chunk : c.chunks) EXPECT_FALSE(s.Chunk(chunk, events));
    // Complete ends the response in steps and has to be called until it returns false. Stopping
    // sooner could leave the closing events unfinished, and the checks below read the last one.
    while (s.Complete(events)) {
    }
    EXPECT_EQ(EventTypes(events), c.events);
    // The numbers start at 0 and run without a gap across Chunk and Complete. as_int64 also
    // requires that they are stored as signed integers.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].at("sequence_number").as_int64(), std::int64_t(i));
    const auto& last = events.back().at("response").get_object();
    EXPECT_EQ(Types(last), c.final_types);
    EXPECT_EQ(last.at("output_text"), c.output_text);
    // The opening event keeps the state of its moment, so it still says in_progress after the
    // response has ended.
    EXPECT_EQ(events.front().at("response").at("status"), "in_progress");
    EXPECT_EQ(events.front().at("response").at("id"), "resp_1");
  }
}

// One call with its arguments in two pieces gives 8 events: two that open the response, the item
// added at position 2, two deltas, and three that close the item and the response. Each later view
// of the item must agree with the pieces.
TEST(ResponsesStream, ItemsCloseWithWhatTheirPiecesSaid) {
  ResponsesStream s(Head());
  std::vector<bj::object> events;
  EXPECT_FALSE(s.Chunk(Chunk(R"({"tool_calls":[{"index":0,"id":"call_a","function":{"name":"f","arguments":"{\"x\""}}]})"), events));
  EXPECT_FALSE(s.Chunk(Chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]})"), events));
  EXPECT_FALSE(s.Chunk(R"({"choices":[],"usage":{"prompt_tokens":2,"completion_tokens":3,"total_tokens":5}})", events));
  while (s.Complete(events)) {
  }
  // Taken only after the last event is in, because a growing vector may move its elements and
  // leave such a pointer dangling.
  const auto* added = &events[2];
  EXPECT_EQ(added->at("item").at("status"), "in_progress");
  EXPECT_EQ(added->at("item").at("call_id"), "call_a");
  const auto item_id = added->at("item").at("id");
  for (const auto& e : events) {
    // Events that carry a whole response or item have no item_id, so the check covers the deltas
    // and the arguments' end.
    if (e.contains("item_id")) {
      EXPECT_EQ(e.at("item_id"), item_id) << Encode(e);
    }
  }
  // The last three events are the end of the arguments, the end of the item and the end of the
  // response, so this is the first of them.
  const auto& done = events[events.size() - 3];
  EXPECT_EQ(done.at("type"), "response.function_call_arguments.done");
  EXPECT_EQ(done.at("arguments"), "{\"x\":1}");
  EXPECT_EQ(done.at("name"), "f");
  const auto& item = events[events.size() - 2].at("item");
  EXPECT_EQ(item.at("arguments"), "{\"x\":1}");
  EXPECT_EQ(item.at("status"), "completed");
  const auto& completed = events.back().at("response");
  EXPECT_EQ(completed.at("usage").at("input_tokens"), 2);
  EXPECT_EQ(completed.at("usage").at("output_tokens"), 3);
  // The final response repeats the closed item without a change, so a client that reads only the
  // last event gets the same result.
  EXPECT_EQ(completed.at("output").at(0), item);
}

// The pieces {"inp and ut":"x"} are JSON wrapped round the client's text, so nothing of it can be
// passed on until the whole is there. Then x goes out as a single delta. ns__f is an ordinary
// function, and its delta is sent as it arrives.
TEST(ResponsesStream, ACustomToolsInputComesWholeWhenItsCallCloses) {
  ResponsesStream s(HeadWithTools());
  std::vector<bj::object> events;
  EXPECT_FALSE(s.Chunk(Chunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"apply_patch","arguments":"{\"inp"}}]})"), events));
  EXPECT_FALSE(s.Chunk(Chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"ut\":\"x\"}"}}]})"), events));
  EXPECT_FALSE(s.Chunk(
      Chunk(R"({"tool_calls":[{"index":1,"id":"c2","function":{"name":"ns__f","arguments":"{}"}}]})", "tool_calls"), events));
  while (s.Complete(events)) {
  }
  // Position 4 is the delta of ns__f, although the pieces of apply_patch came first. Positions 5
  // to 7 belong to apply_patch, which is closed first as it was opened first.
  EXPECT_EQ(EventTypes(events),
            "created in_progress output_item.added output_item.added function_call_arguments.delta "
            "custom_tool_call_input.delta custom_tool_call_input.done output_item.done "
            "function_call_arguments.done output_item.done completed");
  EXPECT_EQ(events[2].at("item").at("type"), "custom_tool_call");
  EXPECT_EQ(events[6].at("input"), "x");
  const auto& output = events.back().at("response").at("output").get_array();
  EXPECT_EQ(output[0].at("input"), "x");
  // A streamed call gets back its own name and namespace, just as a call in a whole answer does.
  EXPECT_EQ(output[1].at("namespace"), "ns");
  EXPECT_EQ(output[1].at("name"), "f");
}

// -1 once marked the text message, so a call with that index was merged into it.
TEST(ResponsesStream, AnyWholeIndexIsACallOfItsOwnAndNoOtherIsOne) {
  ResponsesStream s(Head());
  std::vector<bj::object> events;
  // -1 and -1.0 are the same whole number, so the last piece continues call_a and its arguments
  // become {}. 4294967295 is what -1 turns into when cut to 32 unsigned bits, so the two calls
  // stay apart only while the index is held in a wider type.
  for (const auto& chunk : {Chunk(R"({"content":"Hi"})"),
                            Chunk(R"({"tool_calls":[{"index":-1,"id":"call_a","function":{"name":"f","arguments":"{"}}]})"),
                            Chunk(R"({"tool_calls":[{"index":4294967295,"id":"call_b","function":{"name":"g"}}]})"),
                            Chunk(R"({"tool_calls":[{"index":-1.0,"function":{"arguments":"}"}}]})")}) {
    EXPECT_FALSE(s.Chunk(chunk, events));
  }
  while (s.Complete(events)) {
  }
  const auto& done = events.back().at("response").get_object();
  EXPECT_EQ(Types(done), "message,function_call,function_call");
  EXPECT_EQ(done.at("output_text"), "Hi");
  EXPECT_EQ(done.at("output").at(1).at("arguments"), "{}");
  EXPECT_EQ(done.at("output").at(2).at("name"), "g");

  // Pasted in as JSON text, so "0" in its quotes is a string and is refused although it reads as a
  // number. 1e300 and 18446744073709551615 are whole, but lie beyond 9223372036854775807, the
  // largest signed 64-bit integer.
  for (const char* index : {"1.5", R"("0")", "true", "null", "1e300", "18446744073709551615"}) {
    SCOPED_TRACE(index);
    // A new stream for each index, so that one refusal cannot be the cause of the next.
    ResponsesStream bad(Head());
    std::vector<bj::object> none;
    const auto err = bad.Chunk(Chunk(std::string(R"({"tool_calls":[{"index":)") + index + R"(,"function":{"name":"f"}}]})"), none);
    EXPECT_EQ(err.Text(), "a tool call of the streamed answer has an index that is no whole number");
  }
}

TEST(ResponsesStream, ATextBeyondWhatAWholeAnswerMayHoldEndsTheStream) {
  ResponsesStream s(Head());
  std::vector<bj::object> events;
  // One such text fits and two do not, whether the bound is even or odd: for 10 the half is 6 and
  // two make 12, for 9 it is 5 and two make 10. The bound is therefore tested on the sum over
  // chunks and not on a single one.
  const std::string half(kMaxStreamedText / 2 + 1, 'a');
  EXPECT_FALSE(s.Chunk(Chunk(R"({"content":")" + half + R"("})"), events));
  EXPECT_EQ(s.Chunk(Chunk(R"({"content":")" + half + R"("})"), events).Text(), "the streamed answer is larger than 32 MiB");
}

// Fail takes the place of Complete when the stream breaks. The client still gets a whole response
// object, with the error and the text received up to then.
TEST(ResponsesStream, ABreakEndsTheResponseAsFailedWithWhatCameSoFar) {
  ResponsesStream s(Head());
  std::vector<bj::object> events;
  EXPECT_FALSE(s.Chunk(Chunk(R"({"content":"Hel"})"), events));
  const auto before = events.size();
  s.Fail(ResponseError("timeout", "timeout"), events);
  // Exactly one event is added, so the open item and its content part get no closing events of
  // their own.
  ASSERT_EQ(events.size(), before + 1);
  const auto& failed = events.back();
  EXPECT_EQ(failed.at("type"), "response.failed");
  // Numbering goes on from the last event: as it starts at 0, the next number equals the count of
  // events so far.
  EXPECT_EQ(failed.at("sequence_number").as_int64(), std::int64_t(before));
  EXPECT_EQ(failed.at("response").at("status"), "failed");
  EXPECT_EQ(failed.at("response").at("error"), Plain(R"({"code":"timeout","message":"timeout"})"));
  // The item was still open when the stream broke, so it appears in the output marked as
  // incomplete.
  EXPECT_EQ(failed.at("response").at("output").at(0).at("status"), "incomplete");
  EXPECT_EQ(failed.at("response").at("output_text"), "Hel");
}

TEST(AppendResponseEvents, NamesEachEvent) {
  std::string out;
  AppendResponseEvents(out, {bj::object{{"type", "response.created"}, {"sequence_number", 0}}});
  // The type stands both on the event line and in the data, the object's keys keep the order they
  // were given in, and the blank line at the end is what finishes the event for its reader.
  EXPECT_EQ(out, "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0}\n\n");
}

}  // namespace
}  // namespace pellorand::translate
