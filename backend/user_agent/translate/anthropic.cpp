/*
 * Translates in both directions. MessagesRequest walks the caller's messages in order and hands
 * block lists to UserTurns and AssistantTurn, which append chat turns to one shared array, then
 * copies over tools, tool choice and sampling fields; the first failing step ends the whole
 * request. On the way back, MessagesWhole builds a finished message in one go, while
 * MessagesStream keeps the open block, its index, the stop reason and the token counts between
 * calls to Piece, and End writes out what was gathered. EstimateInputTokens runs the same request
 * translation and counts over its result, so a body that cannot be translated gets no estimate.
 */
#include "backend/user_agent/translate/anthropic.hpp"

#include <utility>

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "core/utils/json.hpp"

namespace pellorand::translate {

namespace bj = boost::json;

namespace {

// What an image adds to count_tokens' estimate: its size is not known without decoding it, and a
// picture of common size costs about this many tokens.
constexpr std::int64_t kImageTokens = 1600;
// What each message adds to the estimate beyond its text: its role and framing.
constexpr std::int64_t kMessageTokens = 4;

using json::Member;
using json::Text;
using json::Whole;

// A value that fails to encode becomes an empty object, so callers can place the result without an
// error path of their own.
std::string Encode(const bj::value& v) {
  auto text = json::Encode(v);
  return text ? std::move(text).value() : std::string("{}");
}

// The text blocks of a system prompt or a tool result, joined.
Result<std::string> JoinedText(const bj::value& content, std::string_view what) {
  // A plain text passes unchanged and null counts as empty; any other value that is not a list
  // fails, with `what` naming the place in the caller's request.
  if (content.is_string()) return std::string(content.get_string());
  if (content.is_null()) return std::string();
  if (!content.is_array()) return Errorf("{} must be a text or a list of text blocks", what);
  std::string text;
  for (const auto& block : content.get_array()) {
    if (Text(block, "type") != "text") {
      return Errorf("{}: content block type \"{}\" is not supported", what, Text(block, "type"));
    }
    // The newline goes in only once there is text before it: "a" and "b" give "a\nb", and an empty
    // first block leaves no blank line at the top.
    if (!text.empty()) text += '\n';
    text += Text(block, "text");
  }
  return text;
}

// Both kinds of source end as one image_url part. Inline data becomes a data URL: media type
// image/png with data AAAA gives "data:image/png;base64,AAAA". `sp` should be the storage of the
// array the part will join, since Boost.JSON copies instead of moving when the storages differ.
Result<bj::object> ImagePart(const bj::value& block, const bj::storage_ptr& sp) {
  const auto* source = Member(block, "source");
  // Without a source the kind stays empty, matches neither branch and ends in the error below.
  const auto kind = source ? Text(*source, "type") : std::string_view();
  std::string url;
  if (kind == "base64") {
    url = fmt::format("data:{};base64,{}", Text(*source, "media_type"), Text(*source, "data"));
  } else if (kind == "url") {
    url = std::string(Text(*source, "url"));
  } else {
    return Errorf("image source type \"{}\" is not supported", kind);
  }
  bj::object image(sp);
  image.emplace("url", std::move(url));
  bj::object part(sp);
  part.emplace("image_url", std::move(image));
  part.emplace("type", "image_url");
  return part;
}

// A document's text, where it has one; a PDF or a file is for a model that reads them itself.
Result<std::string> DocumentText(const bj::value& block) {
  // A missing source is an error, as is a base64 or url one, but a "content" source that lacks its
  // content is just an empty text.
  const auto* source = Member(block, "source");
  const auto kind = source ? Text(*source, "type") : std::string_view();
  if (kind == "text") return std::string(Text(*source, "data"));
  if (kind == "content") {
    const auto* content = Member(*source, "content");
    return content ? JoinedText(*content, "document") : Result<std::string>(std::string());
  }
  return Errorf("document source type \"{}\" is not supported: the gateway cannot read it", kind);
}

// A search result's title and text blocks.
std::string SearchResultText(const bj::value& block) {
  // This cannot fail: content that is not a list leaves the title alone. Title "A" with blocks "b"
  // and "c" gives "A\nb\nc".
  std::string text(Text(block, "title"));
  if (const auto* content = Member(block, "content"); content && content->is_array()) {
    for (const auto& b : content->get_array()) {
      if (!text.empty()) text += '\n';
      text += Text(b, "text");
    }
  }
  return text;
}

// The text is copied into the part, so callers may pass a temporary, as UserTurns does with a
// search result's text.
bj::object TextPart(std::string_view text, const bj::storage_ptr& sp) {
  bj::object part(sp);
  part.emplace("text", text);
  part.emplace("type", "text");
  return part;
}

// A tool result's content as the text of its tool turn; its images go to `images`, since a tool
// turn holds text only.
Result<std::string> ToolResultText(const bj::value& content, bj::array& images) {
  // Image parts are built in the storage of the array they go to, so that adding them is a move
  // and not a copy.
  const auto& sp = images.storage();
  if (content.is_string()) return std::string(content.get_string());
  if (content.is_null()) return std::string();
  if (!content.is_array()) return Error("tool_result must be a text or a list of blocks");
  std::string text;
  const auto add = [&](std::string_view t) {
    if (!text.empty()) text += '\n';
    text += t;
  };
  for (const auto& block : content.get_array()) {
    const auto type = Text(block, "type");
    if (type == "text") {
      add(Text(block, "text"));
    } else if (type == "image") {
      auto part = ImagePart(block, sp);
      if (!part) return part.error();
      // The array is UserTurns' own list of parts, so the picture reaches the model in the user
      // turn that follows the tool turns, and nothing in the tool's text marks where it was.
      images.emplace_back(std::move(part).value());
    } else if (type == "search_result") {
      add(SearchResultText(block));
    } else if (type == "document") {
      auto doc = DocumentText(block);
      if (!doc) return doc.error();
      add(*doc);
    } else if (type == "tool_reference") {
      // A tool the caller's tool search found: it is among the offered tools already.
      add(fmt::format("Tool {} is available.", Text(block, "tool_name")));
    } else {
      return Errorf("tool_result: content block type \"{}\" is not supported", type);
    }
  }
  return text;
}

// One user turn: its tool results become tool turns (which must follow the assistant's calls), the
// rest one user turn after them.
Error UserTurns(const bj::array& blocks, bj::array& out) {
  const auto& sp = out.storage();
  // Collects all that belongs in the user turn until the loop is done, while tool turns go
  // straight to `out`. That is what puts tool turns first whatever the block order: a text
  // followed by a tool_result still gives the tool turn, then the user turn.
  bj::array parts(sp);
  for (const auto& block : blocks) {
    const auto type = Text(block, "type");
    if (type == "text") {
      parts.emplace_back(TextPart(Text(block, "text"), sp));
    } else if (type == "image") {
      auto part = ImagePart(block, sp);
      // Tool turns from earlier blocks may be in `out` by now; the caller must drop the array on
      // an error, as MessagesRequest does.
      if (!part) return part.error();
      parts.emplace_back(std::move(part).value());
    } else if (type == "document") {
      auto doc = DocumentText(block);
      if (!doc) return doc.error();
      parts.emplace_back(TextPart(*doc, sp));
    } else if (type == "search_result") {
      parts.emplace_back(TextPart(SearchResultText(block), sp));
    } else if (type == "tool_result") {
      // A result without content still makes a tool turn, with an empty text, so the call it
      // answers is not left without a reply.
      const auto* content = Member(block, "content");
      auto text = content ? ToolResultText(*content, parts) : Result<std::string>(std::string());
      if (!text) return text.error();
      const auto* is_error = Member(block, "is_error");
      // Chat turns have no error flag: the model reads it in the text.
      if (is_error && is_error->is_bool() && is_error->get_bool()) *text = "Error: " + *text;
      bj::object turn(sp);
      turn.emplace("content", std::move(text).value());
      turn.emplace("role", "tool");
      turn.emplace("tool_call_id", Text(block, "tool_use_id"));
      out.emplace_back(std::move(turn));
    } else {
      return Errorf("content block type \"{}\" is not supported in a user message", type);
    }
  }
  // A message holding only tool results without images needs no user turn, and an empty block list
  // adds no turn at all.
  if (parts.empty()) return {};
  bj::object turn(sp);
  // One text block is a plain text, as every gateway reads it.
  if (parts.size() == 1 && Text(parts[0], "type") == "text") {
    turn.emplace("content", Text(parts[0], "text"));
  } else {
    turn.emplace("content", std::move(parts));
  }
  turn.emplace("role", "user");
  out.emplace_back(std::move(turn));
  return {};
}

// Blocks of the server's own tools and the model's reasoning: the gateway ran none of them, and an
// answer stands without them.
bool ServerSideBlock(std::string_view type) {
  // The leading underscore in the suffix matters: "web_search_tool_result" matches, but a plain
  // "tool_result" does not, so AssistantTurn still rejects one in an assistant message.
  return type == "thinking" || type == "redacted_thinking" || type == "server_tool_use" || type == "mcp_tool_use" ||
         type == "container_upload" || type.ends_with("_tool_result");
}

// Appends exactly one turn on success, even when every block was skipped. Texts are joined with
// nothing between them, unlike JoinedText, so "Hel" and "lo" give "Hello"; a text that came after
// a tool call joins the earlier text, since a chat turn keeps text and calls apart.
Error AssistantTurn(const bj::array& blocks, bj::array& out) {
  const auto& sp = out.storage();
  std::string text;
  bj::array calls(sp);
  for (const auto& block : blocks) {
    const auto type = Text(block, "type");
    if (type == "text") {
      text += Text(block, "text");
    } else if (type == "tool_use") {
      const auto* input = Member(block, "input");
      bj::object fn(sp);
      // A chat call carries its arguments as JSON text, not as an object, so the input is encoded
      // here; MessagesWhole does the reverse. A call without input gets "{}".
      fn.emplace("arguments", input ? Encode(*input) : std::string("{}"));
      fn.emplace("name", Text(block, "name"));
      bj::object call(sp);
      call.emplace("function", std::move(fn));
      call.emplace("id", Text(block, "id"));
      call.emplace("type", "function");
      calls.emplace_back(std::move(call));
    } else if (!ServerSideBlock(type)) {
      return Errorf("content block type \"{}\" is not supported in an assistant message", type);
    }
  }
  bj::object turn(sp);
  // Null content is for turns that hold calls alone; a turn with neither text nor calls keeps an
  // empty text.
  if (text.empty() && !calls.empty()) {
    turn.emplace("content", nullptr);
  } else {
    turn.emplace("content", std::move(text));
  }
  turn.emplace("role", "assistant");
  // The key is left out when there are no calls, so no empty list is sent.
  if (!calls.empty()) turn.emplace("tool_calls", std::move(calls));
  out.emplace_back(std::move(turn));
  return {};
}

// Keeps the caller's order. The list can come back empty when every tool was skipped, and
// MessagesRequest then leaves the key out.
Result<bj::array> Tools(const bj::value& tools, const bj::storage_ptr& sp) {
  if (!tools.is_array()) return Error("tools must be a list");
  bj::array out(sp);
  for (const auto& tool : tools.get_array()) {
    // A typed tool is one of Anthropic's own (web search, code execution, ...), whose schema only
    // Anthropic's models know: left out, and the call goes on with the caller's tools.
    if (const auto type = Text(tool, "type"); !type.empty() && type != "custom") continue;
    // Checked after the skip above, so a nameless tool fails the request only if it would have
    // been sent.
    const auto name = Text(tool, "name");
    if (name.empty()) return Error("tools: every tool needs a name");
    bj::object fn(sp);
    if (const auto* d = Member(tool, "description"); d && d->is_string()) fn.emplace("description", *d);
    fn.emplace("name", name);
    const auto* schema = Member(tool, "input_schema");
    // The schema is passed on as it stands. A tool without one gets {"type":"object"}, so that
    // each function sent has parameters.
    fn.emplace("parameters", schema ? *schema : bj::value({{"type", "object"}}, sp));
    bj::object t(sp);
    t.emplace("function", std::move(fn));
    t.emplace("type", "function");
    out.emplace_back(std::move(t));
  }
  return out;
}

// Writes into the request itself and not into a value of its own, because one choice can set two
// keys: tool_choice and parallel_tool_calls.
Error ToolChoice(const bj::value& choice, bj::object& out) {
  const auto type = Text(choice, "type");
  if (type == "auto") {
    out["tool_choice"] = "auto";
  } else if (type == "any") {
    // "any" obliges the model to call some tool of its choosing, which chat completions call
    // "required".
    out["tool_choice"] = "required";
  } else if (type == "none") {
    out["tool_choice"] = "none";
  } else if (type == "tool") {
    // A choice of the tool "f" becomes {"function":{"name":"f"},"type":"function"}.
    out["tool_choice"] = bj::value({{"function", {{"name", Text(choice, "name")}}}, {"type", "function"}}, out.storage());
  } else {
    return Errorf("tool_choice type \"{}\" is not supported", type);
  }
  // The sense is turned round: disabling true becomes parallel calls false. False, or no flag,
  // writes nothing and leaves the gateway's default.
  if (const auto* off = Member(choice, "disable_parallel_tool_use"); off && off->is_bool() && off->get_bool()) {
    out["parallel_tool_calls"] = false;
  }
  return {};
}

bj::object Usage(std::int64_t input, std::int64_t output) {
  bj::object u;
  u.emplace("input_tokens", input);
  u.emplace("output_tokens", output);
  return u;
}

// The model's reasoning, which gateways name in one of two ways.
std::string_view Reasoning(const bj::value& message) {
  // When a message has both fields, reasoning_content wins and the other is not read, so the same
  // reasoning is not shown twice.
  auto text = Text(message, "reasoning_content");
  return text.empty() ? Text(message, "reasoning") : text;
}

// A stop sequence that a gateway names (vLLM does, beside the finish reason "stop").
std::optional<std::string> MatchedStop(const bj::value& choice) {
  // Both fields must agree: finish_reason "stop" with stop_reason "###" gives "###", while the
  // same stop_reason beside "length" gives nothing.
  const auto stop = Text(choice, "stop_reason");
  if (stop.empty() || Text(choice, "finish_reason") != "stop") return std::nullopt;
  return std::string(stop);
}

// No match is written as an explicit null, so the stop_sequence key is present either way.
bj::value StopSequence(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

// The text of a message's content: a text, or the text parts of a list.
std::string ContentText(const bj::value* content) {
  // Takes the pointer as Member returns it, so an absent content reads as empty, and so does null.
  // List parts are joined without a separator, since they are pieces of one answer.
  if (!content) return {};
  if (content->is_string()) return std::string(content->get_string());
  std::string text;
  if (const auto* parts = content->if_array()) {
    for (const auto& p : *parts) text += Text(p, "text");
  }
  return text;
}

// Tokens of a text by the estimate's rule: a token for each four ASCII bytes, one for each other
// character (most scripts that are not Latin take about a token a character).
std::int64_t TextTokens(std::string_view text) {
  // Worked through for "héllo": four ASCII bytes round up to (4 + 3) / 4 = 1 token, and the
  // two-byte "é" adds one, which makes 2. An empty text costs 0.
  std::int64_t ascii = 0;
  std::int64_t other = 0;
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below,
    // hence the cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      ++ascii;
    } else if ((c & 0xC0) != 0x80) {
      // Only the first byte of a UTF-8 character gets here; the ones that continue it have the
      // bits 10 on top and are not counted.
      ++other;
    }
  }
  return (ascii + 3) / 4 + other;
}

}  // namespace

Result<bj::value> MessagesRequest(const bj::value& body) {
  // Built in one pool that the request owns (it is encoded once and dropped), every object with
  // its keys in byte order, the wire form, so that the final sort only looks; values taken from
  // the caller's body are in that order already.
  auto sp = bj::make_shared_resource<bj::monotonic_resource>();
  bj::object out(sp);
  // Copied without a check: a request with no model is not an error here, the key is just absent.
  if (const auto* model = Member(body, "model")) out["model"] = *model;
  bj::array turns(sp);
  // The Messages API keeps the system prompt outside the messages, so its turn must be added
  // before the loop to come first.
  if (const auto* system = Member(body, "system")) {
    auto text = JoinedText(*system, "system");
    if (!text) return text.error();
    if (!text->empty()) turns.emplace_back(bj::object({{"content", *text}, {"role", "system"}}, sp));
  }
  const auto* messages = Member(body, "messages");
  if (!messages || !messages->is_array()) return Error("messages: a list of messages is required");
  for (const auto& m : messages->get_array()) {
    const auto role = Text(m, "role");
    const auto* content = Member(m, "content");
    if (role == "system") {
      // A system turn among the messages (as Claude Code sends one) stays in its place.
      auto text = content ? JoinedText(*content, "system") : Result<std::string>(std::string());
      if (!text) return text.error();
      turns.emplace_back(bj::object({{"content", *text}, {"role", "system"}}, sp));
      continue;
    }
    if (role != "user" && role != "assistant") {
      return Errorf("messages: role \"{}\" is not user, assistant or system", role);
    }
    // Plain text needs no block handling and is the same for both roles.
    if (content && content->is_string()) {
      turns.emplace_back(bj::object({{"content", *content}, {"role", role}}, sp));
      continue;
    }
    if (!content || !content->is_array()) return Error("messages: content must be a text or a list of blocks");
    // A user message may add no turn, one or several, so turns in the result do not match the
    // caller's messages by position.
    const Error err =
        role == "user" ? UserTurns(content->get_array(), turns) : AssistantTurn(content->get_array(), turns);
    if (err) return err;
  }
  out["messages"] = std::move(turns);

  if (const auto* tools = Member(body, "tools")) {
    auto list = Tools(*tools, sp);
    if (!list) return list.error();
    if (!list->empty()) out["tools"] = std::move(list).value();
  }
  // A null choice is treated as absent, where ToolChoice would reject it as an unsupported type.
  if (const auto* choice = Member(body, "tool_choice"); choice && !choice->is_null()) {
    if (auto err = ToolChoice(*choice, out)) return err;
  }
  // These have the same name and meaning on both sides. One that is not a number is dropped
  // without an error.
  for (const std::string_view key : {"max_tokens", "temperature", "top_p", "top_k"}) {
    if (const auto* v = Member(body, key); v && v->is_number()) out[key] = *v;
  }
  // An empty list means no stop sequences, so the key is left out.
  if (const auto* stops = Member(body, "stop_sequences"); stops && stops->is_array() && !stops->get_array().empty()) {
    out["stop"] = *stops;
  }
  if (const auto* meta = Member(body, "metadata")) {
    if (const auto user = Text(*meta, "user_id"); !user.empty()) out["user"] = user;
  }
  if (const auto* stream = Member(body, "stream"); stream && stream->is_bool() && stream->get_bool()) {
    out["stream"] = true;
    // The stream's last event carries the usage, which chat streams send only when asked.
    out["stream_options"] = bj::object({{"include_usage", true}}, sp);
  }
  // The value takes over the object along with its share in the pool, which is reference-counted
  // and so lives on after this function returns. The top-level keys were set in the order of the
  // steps above, model before messages, and get their final order from the sort.
  bj::value v(std::move(out));
  // The wire form of params, as the chat route sends them.
  json::SortKeys(v);
  return v;
}

// "stop", unknown words and values that are not text all read as "end_turn". "stop_sequence" never
// comes from here: callers set it themselves after asking MatchedStop.
std::string_view StopReason(const bj::value& finish_reason) {
  const auto* f = finish_reason.if_string();
  if (!f) return "end_turn";
  if (*f == "length") return "max_tokens";
  if (*f == "tool_calls" || *f == "function_call") return "tool_use";
  if (*f == "content_filter") return "refusal";
  return "end_turn";
}

std::string MessagesWhole(std::string_view completion, std::string_view id, std::string_view model) {
  // The message is built in one pool that it owns (it is encoded once and dropped).
  auto sp = bj::make_shared_resource<bj::monotonic_resource>();
  // The values set from here on are what the message carries when the completion says nothing
  // better: for text that is no completion the counts stay 0 and the reason stays "end_turn".
  bj::array content(sp);
  std::string_view stop_reason = "end_turn";
  std::optional<std::string> stop_sequence;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::string answered_model(model);
  auto parsed = json::Parse(completion, {.pooled = true});
  const bj::value* choices = parsed ? Member(*parsed, "choices") : nullptr;
  if (!choices || !choices->is_array()) {
    // Not a chat completion: its text is the answer.
    if (!completion.empty()) content.emplace_back(bj::object({{"type", "text"}, {"text", completion}}, sp));
  } else {
    // Read in place of a missing choice or message, so the lookups below need no branches; an
    // empty choices list thus yields a message with no content. It must outlive the references
    // bound to it.
    const bj::value none;
    const auto& choice = choices->get_array().empty() ? none : choices->get_array()[0];
    const auto* message = Member(choice, "message");
    const bj::value& msg = message ? *message : none;
    // Blocks are added in the order thinking, text, tool use, which is also the order in which
    // Piece handles one chunk.
    if (const auto r = Reasoning(msg); !r.empty()) {
      content.emplace_back(bj::object({{"type", "thinking"}, {"thinking", r}, {"signature", ""}}, sp));
    }
    if (auto text = ContentText(Member(msg, "content")); !text.empty()) {
      content.emplace_back(bj::object({{"type", "text"}, {"text", text}}, sp));
    }
    if (const auto* calls = Member(msg, "tool_calls"); calls && calls->is_array()) {
      for (const auto& call : calls->get_array()) {
        const auto* fn = Member(call, "function");
        // Arguments arrive as JSON text while a tool_use block holds an object. "{\"a\":1}"
        // becomes {"a":1}; text that does not parse, or parses to something else such as [1],
        // becomes an empty object below, so the call itself is kept.
        auto input = fn ? json::Parse(Text(*fn, "arguments"), {.pooled = true}) : Result<bj::value>(Error("none"));
        bj::object use({{"type", "tool_use"}, {"id", Text(call, "id")}, {"name", fn ? Text(*fn, "name") : std::string_view()}},
                       sp);
        use.emplace("input", input && input->is_object() ? *input : bj::value(bj::object(sp)));
        content.emplace_back(std::move(use));
      }
    }
    if (const auto* f = Member(choice, "finish_reason")) stop_reason = StopReason(*f);
    // Comes after the finish reason, because a matched sequence must replace the "end_turn" that
    // "stop" was mapped to.
    stop_sequence = MatchedStop(choice);
    if (stop_sequence) stop_reason = "stop_sequence";
    if (const auto* u = Member(*parsed, "usage")) {
      input_tokens = Whole(Member(*u, "prompt_tokens"));
      output_tokens = Whole(Member(*u, "completion_tokens"));
    }
    // The model that the gateway says it used takes precedence over the name passed in.
    if (const auto m = Text(*parsed, "model"); !m.empty()) answered_model = std::string(m);
  }
  bj::object msg(sp);
  msg.emplace("id", id);
  msg.emplace("type", "message");
  msg.emplace("role", "assistant");
  msg.emplace("model", answered_model);
  msg.emplace("content", std::move(content));
  msg.emplace("stop_reason", stop_reason);
  msg.emplace("stop_sequence", StopSequence(stop_sequence));
  msg.emplace("usage", bj::object({{"input_tokens", input_tokens}, {"output_tokens", output_tokens}}, sp));
  return Encode(msg);
}

// The blank line at the end is what closes an event for the reader. Callers also put `type` inside
// `data`, and the two must agree.
void AppendMessagesEvent(std::string& out, std::string_view type, const bj::value& data) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  if (json::Append(out, data)) out += "{}";
  out += "\n\n";
}

bj::value MessagesError(std::string_view type, std::string_view message) {
  bj::object err;
  err.emplace("type", type);
  err.emplace("message", message);
  return bj::object{{"type", "error"}, {"error", std::move(err)}};
}

// Run once per message, by whichever of Piece and End comes first. The result 2 counts
// message_start and ping.
std::int64_t MessagesStream::start(std::string& out) {
  started_ = true;
  bj::object msg;
  msg.emplace("id", id_);
  msg.emplace("type", "message");
  msg.emplace("role", "assistant");
  msg.emplace("model", model_);
  msg.emplace("content", bj::array{});
  msg.emplace("stop_reason", nullptr);
  msg.emplace("stop_sequence", nullptr);
  // The counts come with the end of the stream.
  msg.emplace("usage", Usage(0, 0));
  AppendMessagesEvent(out, "message_start", bj::object{{"type", "message_start"}, {"message", std::move(msg)}});
  AppendMessagesEvent(out, "ping", bj::object{{"type", "ping"}});
  return 2;
}

std::int64_t MessagesStream::close(std::string& out) {
  // With no block open this writes nothing and returns 0, so open and End can call it without
  // looking first.
  if (block_ == Block::None) return 0;
  AppendMessagesEvent(out, "content_block_stop", bj::object{{"type", "content_block_stop"}, {"index", index_}});
  block_ = Block::None;
  // The tool index is forgotten with its block, but index_ stays, since the next block counts on
  // from it.
  tool_index_ = -1;
  return 1;
}

// Closes the previous block first, so that at most one is open. The order matters: close writes
// the old index_ and clears block_, so both are set after it. The first block gets index 0 and
// returns 1; a second writes the stop for 0 and the start for 1, and returns 2.
std::int64_t MessagesStream::open(Block kind, bj::value content_block, std::string& out) {
  std::int64_t n = close(out);
  block_ = kind;
  ++index_;
  AppendMessagesEvent(out, "content_block_start",
                      bj::object{{"type", "content_block_start"}, {"index", index_}, {"content_block", std::move(content_block)}});
  return n + 1;
}

// Goes to the block at index_, so the caller must have opened one of the right kind before.
std::int64_t MessagesStream::delta(bj::value d, std::string& out) {
  AppendMessagesEvent(out, "content_block_delta",
                      bj::object{{"type", "content_block_delta"}, {"index", index_}, {"delta", std::move(d)}});
  return 1;
}

std::int64_t MessagesStream::Piece(std::string_view chunk, std::string& out) {
  // Done before the chunk is parsed, so even an unreadable first chunk starts the message; such a
  // chunk adds nothing more.
  std::int64_t n = started_ ? 0 : start(out);
  auto parsed = json::Parse(chunk, {.pooled = true});
  if (!parsed || !parsed->is_object()) return n;
  // Read before the choices are checked, because the chunk with the usage comes with an empty
  // choices list and would be skipped below. The counts replace earlier ones and are not added up.
  if (const auto* u = Member(*parsed, "usage"); u && u->is_object()) {
    input_tokens_ = Whole(Member(*u, "prompt_tokens"));
    output_tokens_ = Whole(Member(*u, "completion_tokens"));
  }
  const auto* choices = Member(*parsed, "choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return n;
  const auto& choice = choices->get_array()[0];
  if (const auto* d = Member(choice, "delta")) {
    if (const auto r = Reasoning(*d); !r.empty()) {
      // A block is opened only when the kind changes, so a run of reasoning chunks becomes one
      // block with many deltas.
      if (block_ != Block::Thinking) {
        n += open(Block::Thinking, bj::object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}, out);
      }
      n += delta(bj::object{{"type", "thinking_delta"}, {"thinking", r}}, out);
    }
    if (auto text = ContentText(Member(*d, "content")); !text.empty()) {
      // Text right after reasoning writes three events: the thinking block's stop, the text
      // block's start and the delta.
      if (block_ != Block::Text) n += open(Block::Text, bj::object{{"type", "text"}, {"text", ""}}, out);
      n += delta(bj::object{{"type", "text_delta"}, {"text", std::move(text)}}, out);
    }
    if (const auto* calls = Member(*d, "tool_calls"); calls && calls->is_array()) {
      for (const auto& call : calls->get_array()) {
        const auto index = Whole(Member(call, "index"));
        const auto id = Text(call, "id");
        const auto* fn = Member(call, "function");
        // A call with an id, or with another index, starts a block of its own.
        if (block_ != Block::ToolUse || !id.empty() || index != tool_index_) {
          // Clients answer a call by its id, so one is made up when the gateway gives none:
          // message "msg_1" and index 0 give "msg_1_0".
          std::string call_id = id.empty() ? fmt::format("{}_{}", id_, index) : std::string(id);
          n += open(Block::ToolUse,
                    bj::object{{"type", "tool_use"},
                               {"id", std::move(call_id)},
                               {"name", fn ? Text(*fn, "name") : std::string_view()},
                               {"input", bj::object{}}},
                    out);
          // Must follow open, whose call to close resets tool_index_ to -1. Set earlier, it would
          // be lost and each further piece of the arguments would open a new block.
          tool_index_ = index;
        }
        // A piece of the arguments is seldom valid JSON alone, so it is passed on unparsed for the
        // client to join.
        if (const auto args = fn ? Text(*fn, "arguments") : std::string_view(); !args.empty()) {
          n += delta(bj::object{{"type", "input_json_delta"}, {"partial_json", args}}, out);
        }
      }
    }
  }
  if (const auto* f = Member(choice, "finish_reason"); f && !f->is_null()) {
    // Only remembered here: the usage may still follow in a later chunk, and End reports both
    // together.
    stop_reason_ = std::string(StopReason(*f));
    stop_sequence_ = MatchedStop(choice);
    if (stop_sequence_) stop_reason_ = "stop_sequence";
  }
  return n;
}

std::int64_t MessagesStream::End(std::string& out) {
  // A stream that brought no chunk still makes a whole message: start's two events and the two
  // below, 4 in all.
  std::int64_t n = started_ ? 0 : start(out);
  // The open block has to end before the message_delta. Call End once, after the last Piece: a
  // second call would write the closing events again.
  n += close(out);
  bj::object d;
  d.emplace("stop_reason", stop_reason_);
  d.emplace("stop_sequence", StopSequence(stop_sequence_));
  AppendMessagesEvent(out, "message_delta",
                      bj::object{{"type", "message_delta"}, {"delta", std::move(d)}, {"usage", Usage(input_tokens_, output_tokens_)}});
  AppendMessagesEvent(out, "message_stop", bj::object{{"type", "message_stop"}});
  return n + 2;
}

Result<std::int64_t> EstimateInputTokens(const bj::value& body) {
  // Counting the translated request means that blocks and tools left out of it cost nothing, and
  // the system prompt counts as a message.
  auto chat = MessagesRequest(body);
  if (!chat) return chat.error();
  std::int64_t tokens = 0;
  // Not checked for null, since MessagesRequest sets messages in each request it returns without
  // an error.
  const auto* messages = Member(*chat, "messages");
  for (const auto& m : messages->get_array()) {
    tokens += kMessageTokens;
    if (const auto* content = Member(m, "content")) {
      if (content->is_string()) tokens += TextTokens(content->get_string());
      if (const auto* parts = content->if_array()) {
        // An image costs its fixed amount whatever the length of its URL or inline data. A lone
        // user message "hello" comes to 4 + 2 = 6.
        for (const auto& p : *parts) tokens += Text(p, "type") == "image_url" ? kImageTokens : TextTokens(Text(p, "text"));
      }
    }
    // Calls, like the tools below, are counted as their JSON text, so names, ids and punctuation
    // add to the estimate too.
    if (const auto* calls = Member(m, "tool_calls")) tokens += TextTokens(Encode(*calls));
  }
  if (const auto* tools = Member(*chat, "tools")) tokens += TextTokens(Encode(*tools));
  return tokens;
}

}  // namespace pellorand::translate
