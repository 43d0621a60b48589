/*
 * Turns one request envelope into its complete list of reply envelopes, with no network involved.
 * BuildAnswer rejects unknown commands and undecodable payloads, settles which fault applies, then
 * picks a tool call or a text and hands that turn to StreamAnswer or WholeAnswer. Completion
 * objects are built as JSON, encoded to text and carried inside an LLMResponse, as Chunk in a
 * stream and as Content in a whole answer. ChooseToolCall must decline before ReplyText is asked,
 * and both use FindDirective, so they agree on whether a requested call has been answered. No
 * state survives a call: the same request, settings and time give the same replies.
 */
#include "tools/gateway-sim/answers.hpp"

#include <algorithm>
#include <utility>

#include "core/utils/json.hpp"

namespace pellorand::gatewaysim {

namespace bj = boost::json;
using gateway::GenericMessage;

namespace {

constexpr std::string_view kGreeting = "Hello from gateway-sim.";
constexpr std::string_view kNotJsonFrame = "gateway-sim: this frame is not JSON";
constexpr std::string_view kSpaces = " \t\n\r\f\v";

// ParseFault and FaultName both search this table, so one entry serves both directions.
constexpr std::pair<std::string_view, Fault> kFaultNames[] = {
    {"none", Fault::None},         {"drop", Fault::Drop},         {"stall", Fault::Stall},
    {"notjson", Fault::NotJson},   {"oversize", Fault::Oversize}, {"error", Fault::Error},
};

// The views point into text, which must outlive them. A run of spaces is one break, and blank text
// gives an empty list.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = text.find_first_not_of(kSpaces);
  while (i != std::string_view::npos) {
    const std::size_t end = text.find_first_of(kSpaces, i);
    words.push_back(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    // After a word that reaches the end of text, end is npos; searching from there finds nothing
    // and ends the loop.
    i = text.find_first_not_of(kSpaces, end);
  }
  return words;
}

// The text of a message's "content": a string, or the text parts of a list of parts.
std::string ContentText(const bj::value& content) {
  if (const auto* s = content.if_string()) return std::string(*s);
  std::string text;
  if (const auto* parts = content.if_array()) {
    for (const auto& part : *parts) {
      const auto* o = part.if_object();
      const auto* t = o ? json::FieldReader::Find(*o, "text") : nullptr;
      if (!t || !t->is_string()) continue;
      // The space keeps the last word of one part and the first of the next from being counted as
      // one.
      if (!text.empty()) text += ' ';
      text += t->get_string();
    }
  }
  return text;
}

// Null when params is not an object or "messages" is missing or not an array. The pointer leads
// into params and owns nothing.
const bj::array* Messages(const bj::value& params) {
  const auto* o = params.if_object();
  const auto* m = o ? o->if_contains("messages") : nullptr;
  return m ? m->if_array() : nullptr;
}

std::size_t PromptWords(const bj::value& params) {
  std::size_t n = 0;
  if (const auto* msgs = Messages(params)) {
    for (const auto& msg : *msgs) {
      const auto* o = msg.if_object();
      const auto* content = o ? o->if_contains("content") : nullptr;
      // The temporary string lives until the end of this statement, long enough for the views
      // Words takes of it to be counted.
      if (content) n += Words(ContentText(*content)).size();
    }
  }
  return n;
}

// A missing key, a value that is not a string and an empty string all come back as empty text, so
// callers cannot tell them apart.
std::string ParamText(const bj::value& params, std::string_view key) {
  const auto* o = params.if_object();
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Only a JSON true counts; "stream": 1 or "stream": "true" gets a whole answer.
bool WantsStream(const bj::value& params) {
  const auto* o = params.if_object();
  const auto* v = o ? o->if_contains("stream") : nullptr;
  return v && v->is_bool() && v->get_bool();
}

// Makes the replies to one request, copying its session and request ids into each so that a client
// can match them. It keeps a reference to the request, so it must not outlive it.
class Builder {
 public:
  Builder(const GenericMessage& request, std::int64_t now) : request_(request), now_(now) {}

  GenericMessage Reply(std::string_view command, bj::value payload) const {
    GenericMessage m;
    m.Command = std::string(command);
    m.SessionId = request_.SessionId;
    m.RequestId = request_.RequestId;
    m.Payload = std::move(payload);
    m.Timestamp = now_;
    return m;
  }

  GenericMessage Failure(std::string code, std::string text, bj::value details = nullptr) const {
    return Reply(gateway::kCommandError, gateway::ToJson(gateway::ErrorResponse{std::move(code), std::move(text), std::move(details)}));
  }

  GenericMessage Llm(const gateway::LLMResponse& r) const { return Reply(gateway::kCommandLLM, gateway::ToJson(r)); }

  bj::object Completion(std::string_view object, std::string_view model) const {
    bj::object o;
    // Derived from the request id alone, so the chunks of one stream share it: request "7" gives
    // "chatcmpl-7".
    o.emplace("id", "chatcmpl-" + request_.RequestId);
    o.emplace("object", object);
    o.emplace("created", now_);
    o.emplace("model", model);
    return o;
  }

 private:
  const GenericMessage& request_;
  std::int64_t now_;
};

gateway::LLMResponse Piece(std::string chunk, bool done = false) {
  gateway::LLMResponse r;
  r.Chunk = std::move(chunk);
  r.Done = done;
  r.Streaming = true;
  return r;
}

gateway::LLMResponse Whole(std::string content) {
  gateway::LLMResponse r;
  r.Content = std::move(content);
  return r;
}

// A value that cannot be encoded becomes empty text; the caller gets no error.
std::string EncodeOrEmpty(const bj::value& v) {
  auto text = json::Encode(v);
  return text ? std::move(text).value() : std::string();
}

std::int64_t CountWords(std::string_view text) { return static_cast<std::int64_t>(Words(text).size()); }

bj::object Usage(std::int64_t prompt, std::int64_t completion) {
  bj::object usage;
  usage.emplace("prompt_tokens", prompt);
  usage.emplace("completion_tokens", completion);
  usage.emplace("total_tokens", prompt + completion);
  return usage;
}

// Stream deltas carry an index, by which a client joins the fragments of one call; the whole
// message leaves it out.
bj::object ToolCallJson(const ToolCall& call, bool with_index) {
  bj::object fn;
  fn.emplace("name", call.name);
  fn.emplace("arguments", call.arguments);
  bj::object o;
  if (with_index) o.emplace("index", 0);
  o.emplace("id", call.id);
  o.emplace("type", "function");
  o.emplace("function", std::move(fn));
  return o;
}

// One chunk of a stream: its delta, and a finish reason on the last.
std::string ChunkText(const Builder& b, std::string_view model, bj::object delta, std::string_view finish = {}) {
  bj::object choice;
  choice.emplace("index", 0);
  choice.emplace("delta", std::move(delta));
  // The key is written even when there is no reason yet, as an explicit null.
  if (finish.empty()) {
    choice.emplace("finish_reason", nullptr);
  } else {
    choice.emplace("finish_reason", finish);
  }
  auto chunk = b.Completion("chat.completion.chunk", model);
  chunk.emplace("choices", bj::array{std::move(choice)});
  return EncodeOrEmpty(chunk);
}

bool WantsUsageChunk(const bj::value& params) {
  const auto* o = params.if_object();
  const auto* so = o ? o->if_contains("stream_options") : nullptr;
  const auto* inc = so && so->is_object() ? so->get_object().if_contains("include_usage") : nullptr;
  return inc && inc->is_bool() && inc->get_bool();
}

// The model's turn: text, or one tool call.
struct Turn {
  std::string text;
  std::optional<ToolCall> call;
  std::int64_t prompt = 0;
  // Words stand in for tokens. A call is measured by its arguments: {"city":"New York"} has one
  // space and counts as 2.
  std::int64_t completion() const { return CountWords(call ? call->arguments : text); }
};

// Queues the whole stream at once; the pauses are added on delivery. For the text "one two three"
// with chunks 0 and no usage asked for, that is three content chunks, a "stop" chunk and the
// closing Done reply: five replies.
void StreamAnswer(Answer& a, const Builder& b, std::string_view model, const Turn& t, const bj::value& params,
                  int chunks) {
  a.streamed = true;
  const auto push = [&](bj::object delta, std::string_view finish = {}) {
    a.replies.push_back(b.Llm(Piece(ChunkText(b, model, std::move(delta), finish))));
  };
  if (t.call) {
    // As models stream a call: its id and name first, then the arguments in pieces.
    auto head = ToolCallJson(ToolCall{t.call->id, t.call->name, {}}, true);
    bj::object delta;
    delta.emplace("role", "assistant");
    delta.emplace("content", nullptr);
    delta.emplace("tool_calls", bj::array{std::move(head)});
    push(std::move(delta));
    // Arguments shorter than the piece count give empty fragments: "{}" in three pieces becomes
    // "", "{" and "}". Joined in order, they are the original text again.
    for (auto& args : SplitBytes(t.call->arguments, chunks > 0 ? static_cast<std::size_t>(chunks) : 3)) {
      bj::object fn;
      fn.emplace("arguments", std::move(args));
      bj::object call;
      call.emplace("index", 0);
      call.emplace("function", std::move(fn));
      bj::object piece;
      piece.emplace("tool_calls", bj::array{std::move(call)});
      push(std::move(piece));
    }
    push({}, "tool_calls");
  } else {
    for (const auto& piece : SplitPieces(t.text, chunks)) {
      bj::object delta;
      delta.emplace("content", piece);
      push(std::move(delta));
    }
    push({}, "stop");
  }
  if (WantsUsageChunk(params)) {
    // As the OpenAI API sends it when asked: a last chunk with no choices.
    auto chunk = b.Completion("chat.completion.chunk", model);
    chunk.emplace("choices", bj::array{});
    chunk.emplace("usage", Usage(t.prompt, t.completion()));
    a.replies.push_back(b.Llm(Piece(EncodeOrEmpty(chunk))));
  }
  // This reply has no chunk text and must stay last: the Drop fault counts on it when it cuts the
  // stream, and the HTTP side writes its end event when it sees Done.
  a.replies.push_back(b.Llm(Piece({}, true)));
}

// Puts the turn into a single reply. Usage is included here without being asked for, unlike in a
// stream.
void WholeAnswer(Answer& a, const Builder& b, std::string_view model, const Turn& t) {
  bj::object msg;
  msg.emplace("role", "assistant");
  bj::object choice;
  choice.emplace("index", 0);
  if (t.call) {
    msg.emplace("content", nullptr);
    msg.emplace("tool_calls", bj::array{ToolCallJson(*t.call, false)});
    choice.emplace("message", std::move(msg));
    choice.emplace("finish_reason", "tool_calls");
  } else {
    msg.emplace("content", t.text);
    choice.emplace("message", std::move(msg));
    choice.emplace("finish_reason", "stop");
  }
  auto whole = b.Completion("chat.completion", model);
  whole.emplace("choices", bj::array{std::move(choice)});
  whole.emplace("usage", Usage(t.prompt, t.completion()));
  a.replies.push_back(b.Llm(Whole(EncodeOrEmpty(whole))));
}

// Null for an empty conversation and for a last entry that is not an object.
const bj::object* LastMessage(const bj::value& params) {
  const auto* msgs = Messages(params);
  return msgs && !msgs->empty() ? msgs->back().if_object() : nullptr;
}

// A value that fits a JSON schema, built from the user's words.
bj::value SampleValue(const bj::value& schema, std::string_view text) {
  const auto* o = schema.if_object();
  if (!o) return bj::value(text);
  // An enum wins over the type, since only a listed value would fit; the first one is taken.
  if (const auto* e = o->if_contains("enum"); e && e->is_array() && !e->get_array().empty()) return e->get_array()[0];
  std::string type;
  if (const auto* t = o->if_contains("type")) {
    if (t->is_string()) type = t->get_string();
    // ["string","null"] and the like: the first type that is not null.
    if (const auto* list = t->if_array()) {
      for (const auto& item : *list) {
        if (item.is_string() && item.get_string() != "null") {
          type = item.get_string();
          break;
        }
      }
    }
  }
  // Numbers come from the text's word count, so "add two numbers" gives 3.
  if (type == "integer" || type == "number") return bj::value(CountWords(text));
  if (type == "boolean") return bj::value(true);
  if (type == "null") return nullptr;
  if (type == "array") return bj::array{};
  // A schema that has properties but no type is treated as an object.
  if (type == "object" || o->contains("properties")) {
    bj::object out;
    if (const auto* props = o->if_contains("properties"); props && props->is_object()) {
      // Each property gets a value made from the same text, whether or not the schema requires it.
      // With "Weather in Rome", a string "city" and an integer "days" give {"city":"Weather in
      // Rome","days":3}.
      for (const auto& [name, sub] : props->get_object()) out.emplace(name, SampleValue(sub, text));
    }
    return out;
  }
  return bj::value(text);
}

// The last user message's text, whatever the turns after it.
std::string LastUserText(const bj::value& params) {
  if (const auto* msgs = Messages(params)) {
    for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
      const auto* o = it->if_object();
      if (!o || ParamText(*it, "role") != "user") continue;
      const auto* content = o->if_contains("content");
      // The search stops at the latest user message even when it has no content; older ones are
      // not tried.
      return content ? ContentText(*content) : std::string();
    }
  }
  return {};
}

Answer MetricAnswer(const GenericMessage& request, const Builder& b, const AnswerSettings& s) {
  Answer a;
  gateway::MetricRequest req;
  if (auto err = gateway::DecodePayload(request, req)) {
    a.replies.push_back(b.Failure("InvalidRequest", err.Text()));
    return a;
  }
  gateway::MetricResponse resp{s.gateway, {}};
  for (const auto& m : s.models) {
    // Without a model list in the request every served model is reported. Requested names that are
    // not served are left out silently.
    if (req.Models && std::find(req.Models->begin(), req.Models->end(), m.name) == req.Models->end()) continue;
    resp.Metrics.push_back({m.name, m.provider, s.latency_ms, 1.0});
  }
  a.replies.push_back(b.Reply(gateway::kCommandMetric, gateway::ToJson(resp)));
  return a;
}

}  // namespace

// Unknown names, the empty one included, give nullopt, so each caller decides how to report them.
std::optional<Fault> ParseFault(std::string_view name) {
  for (const auto& [n, f] : kFaultNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

std::string_view FaultName(Fault f) {
  for (const auto& [n, v] : kFaultNames) {
    if (v == f) return n;
  }
  return "none";
}

Result<std::vector<ServedModel>> ParseModels(std::string_view list) {
  std::vector<ServedModel> models;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find(',', i);
    if (end == std::string_view::npos) end = list.size();
    const auto item = list.substr(i, end - i);
    const auto colon = item.find(':');
    // The first colon splits the item, so "a:b:c" is model "a" of provider "b:c". An empty name or
    // provider is an error, and so is the empty item in "a:b,,c:d"; a single trailing comma ends
    // the loop and is accepted.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      return Errorf("model \"{}\" is not name:provider", item);
    }
    models.push_back({std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))});
    i = end + 1;
  }
  return models;
}

// A user's line "@tool NAME {arguments}" asks the simulated model to call the offered tool NAME
// with those arguments (made from its schema when none are given), as a test of a client that runs
// tools (an agent CLI) needs. Found in the latest user turn that has one.
struct Directive {
  std::string name;
  std::optional<bj::value> arguments;
  bool answered = false;  // a tool's result came after the turn that asked
  std::string result;     // the latest tool result's text
};

constexpr std::string_view kDirective = "@tool ";

// Walks the conversation forwards, so a later directive replaces an earlier one and starts
// unanswered again. Tool results seen after it mark it answered.
std::optional<Directive> FindDirective(const bj::value& params) {
  const auto* msgs = Messages(params);
  if (!msgs) return std::nullopt;
  std::optional<Directive> found;
  const bj::value* result = nullptr;
  for (const auto& m : *msgs) {
    const auto role = ParamText(m, "role");
    if (role == "tool") {
      // Kept for its text, which is read after the loop. Having a role proves that it is an
      // object, as the later get_object call needs.
      result = &m;
      if (found) found->answered = true;
      continue;
    }
    if (role != "user" || !m.is_object()) continue;
    const auto* content = m.get_object().if_contains("content");
    const std::string text = content ? ContentText(*content) : std::string();
    for (std::size_t at = text.find(kDirective); at != std::string::npos; at = text.find(kDirective, at + 1)) {
      // The marker counts only at the start of the text or after a newline or space, so "x@tool y"
      // is ordinary text.
      if (at != 0 && text[at - 1] != '\n' && text[at - 1] != ' ') continue;
      std::string_view line(text);
      line = line.substr(at + kDirective.size());
      line = line.substr(0, line.find('\n'));
      const auto name_end = line.find_first_of(kSpaces);
      Directive d{std::string(line.substr(0, name_end)), std::nullopt, false, {}};
      if (name_end != std::string_view::npos) {
        // Text after the name that is not a JSON object is ignored, and the arguments are then
        // made from the tool's schema.
        if (auto args = json::Parse(line.substr(name_end)); args && args->is_object()) d.arguments = std::move(*args);
      }
      // A second space right after the marker leaves the name empty; such a directive does not
      // displace one found earlier.
      if (!d.name.empty()) found = std::move(d);
    }
  }
  if (found && found->answered && result) {
    const auto* content = result->get_object().if_contains("content");
    found->result = content ? ContentText(*content) : std::string();
  }
  return found;
}

// BuildAnswer calls this only after ChooseToolCall has declined. An answered directive comes
// first, so its result is still used when ordinary user messages follow it.
std::string ReplyText(const bj::value& params) {
  if (auto d = FindDirective(params)) {
    if (d->answered) return "The tool answered: " + d->result;
    return "The tool " + d->name + " is not offered.";
  }
  if (const auto* last = LastMessage(params); last && ParamText(*last, "role") == "tool") {
    const auto* content = last->if_contains("content");
    return "The tool answered: " + (content ? ContentText(*content) : std::string());
  }
  if (const auto* msgs = Messages(params)) {
    for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
      const auto* o = it->if_object();
      if (!o || ParamText(*it, "role") != "user") continue;
      const auto* content = o->if_contains("content");
      std::string text = content ? ContentText(*content) : std::string();
      // A blank latest user message leads to the greeting, not to an older message.
      if (text.find_first_not_of(kSpaces) != std::string::npos) return text;
      break;
    }
  }
  return std::string(kGreeting);
}

std::optional<ToolCall> ChooseToolCall(const bj::value& params, std::string_view call_id) {
  const auto* o = params.if_object();
  const auto* tools = o ? o->if_contains("tools") : nullptr;
  if (!tools || !tools->is_array()) return std::nullopt;
  // A tool's result is answered with text; another call here could keep a client that runs tools
  // going round without end.
  if (const auto* last = LastMessage(params); last && ParamText(*last, "role") == "tool") return std::nullopt;
  std::string wanted;
  const auto directive = FindDirective(params);
  if (directive) {
    if (directive->answered) return std::nullopt;
    wanted = directive->name;
  }
  if (const auto* choice = o->if_contains("tool_choice")) {
    if (choice->is_string() && choice->get_string() == "none") return std::nullopt;
    // A function named by the tool choice replaces the name from a directive. Strings other than
    // "none" change nothing, so "auto" and "required" behave alike.
    if (const auto* named = choice->if_object()) {
      const auto* fn = named->if_contains("function");
      if (fn) wanted = ParamText(*fn, "name");
    }
  }
  for (const auto& tool : tools->get_array()) {
    const auto* fn = tool.is_object() ? tool.get_object().if_contains("function") : nullptr;
    if (!fn || ParamText(tool, "type") != "function") continue;
    auto name = ParamText(*fn, "name");
    // With no name wanted, the first usable function is taken. A wanted name that matches none
    // falls out of the loop, and ReplyText then answers with text.
    if (name.empty() || (!wanted.empty() && name != wanted)) continue;
    if (directive && directive->arguments) {
      return ToolCall{std::string(call_id), std::move(name), EncodeOrEmpty(*directive->arguments)};
    }
    const auto* schema = fn->is_object() ? fn->get_object().if_contains("parameters") : nullptr;
    auto args = schema ? SampleValue(*schema, LastUserText(params)) : bj::value(bj::object{});
    // Arguments have to be an object's text, so a schema that yields a plain string or number is
    // replaced by {}.
    if (!args.is_object()) args = bj::object{};
    return ToolCall{std::string(call_id), std::move(name), EncodeOrEmpty(args)};
  }
  return std::nullopt;
}

std::vector<std::string> SplitBytes(std::string_view text, std::size_t pieces) {
  std::vector<std::string> out;
  // Zero pieces gives an empty list and loses the text, so callers pass at least one.
  if (pieces == 0) return out;
  std::size_t from = 0;
  for (std::size_t i = 1; i <= pieces; ++i) {
    // Each cut is computed from the full length, which spreads the rounding: 10 bytes in 3 pieces
    // are cut at 3, 6 and 10. The last cut is always the end. A character wider than its share
    // leaves empty pieces before it: one four-byte character in 3 pieces gives "", "" and the
    // character.
    std::size_t to = i == pieces ? text.size() : text.size() * i / pieces;
    // Back to the start of a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (to > from && to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) --to;
    out.emplace_back(text.substr(from, to - from));
    from = to;
  }
  return out;
}

std::vector<std::string> SplitPieces(std::string_view text, int chunks) {
  const auto words = Words(text);
  // Blank text gives no pieces when chunks is 0 and that many empty ones otherwise. The loop below
  // does not run then, so its division never sees zero words.
  const std::size_t n = chunks > 0 ? static_cast<std::size_t>(chunks) : words.size();
  std::vector<std::string> pieces(n);
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Word w goes to the piece whose share of the words it falls in.
    auto& piece = pieces[w * n / words.size()];
    // The space leads the later word, so it opens a new piece when the word does. Five words in 2
    // chunks land in pieces 0, 0, 0, 1, 1; two words in 3 chunks leave the third piece empty.
    if (w > 0) piece += ' ';
    piece += words[w];
  }
  return pieces;
}

Answer BuildAnswer(const GenericMessage& request, const AnswerSettings& settings, std::int64_t now) {
  const Builder b(request, now);
  // Metric requests leave before any fault is looked at, so faults touch "llm" requests only.
  if (request.Command == gateway::kCommandMetric) return MetricAnswer(request, b, settings);

  Answer a;
  if (request.Command != gateway::kCommandLLM) {
    a.replies.push_back(b.Failure("UnknownCommand", fmt::format("unknown command \"{}\"", request.Command)));
    return a;
  }
  gateway::LLMRequest req;
  if (auto err = gateway::DecodePayload(request, req)) {
    a.replies.push_back(b.Failure("InvalidRequest", err.Text()));
    return a;
  }

  a.fault = settings.fault;
  // The request's own choice overrides the configured fault, and "none" lets a single request opt
  // out of it.
  if (const auto asked = ParamText(req.Params, kFaultParam); !asked.empty()) {
    const auto f = ParseFault(asked);
    if (!f) {
      a.replies.push_back(b.Failure("InvalidRequest", fmt::format("unknown {} \"{}\"", kFaultParam, asked)));
      return a;
    }
    a.fault = *f;
  }

  switch (a.fault) {
    // No replies, no extra frame and no close: the server recognises a stall by exactly this
    // shape.
    case Fault::Stall: return a;
    case Fault::Error: {
      bj::object details;
      details.emplace("fault", FaultName(a.fault));
      a.replies.push_back(b.Failure("SimulatedFailure", "simulated failure", std::move(details)));
      return a;
    }
    case Fault::Oversize:
      // The filler stands where a completion's JSON would be. The envelope around it makes the
      // frame somewhat larger than oversize_bytes.
      a.replies.push_back(b.Llm(Whole(std::string(settings.oversize_bytes, 'x'))));
      return a;
    // None, Drop and NotJson need the ordinary answer first; the last two alter it once it is
    // built.
    default: break;
  }

  std::string model = ParamText(req.Params, "model");
  if (model.empty()) model = req.ModelId;
  Turn turn;
  // The call is decided first, because ReplyText's wording assumes that no call is being made.
  turn.call = ChooseToolCall(req.Params, "call_" + request.RequestId);
  if (!turn.call) turn.text = ReplyText(req.Params);
  turn.prompt = static_cast<std::int64_t>(PromptWords(req.Params));
  if (WantsStream(req.Params)) {
    StreamAnswer(a, b, model, turn, req.Params, settings.chunks);
  } else {
    WholeAnswer(a, b, model, turn);
  }

  if (a.fault == Fault::NotJson) a.not_json = std::string(kNotJsonFrame);
  if (a.fault == Fault::Drop) {
    // Half of the stream's pieces, never its end; a whole answer is dropped before it is sent.
    const std::size_t keep = a.streamed ? std::max<std::size_t>(1, (a.replies.size() - 1) / 2) : 0;
    a.replies.resize(keep);
    // Needed even when no reply is kept, since it is what tells a dropped whole answer from a
    // stall.
    a.close_after = true;
  }
  return a;
}

}  // namespace pellorand::gatewaysim
