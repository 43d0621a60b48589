#include "backend/user_agent/translate/responses.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/utils/id.hpp"
#include "core/utils/json.hpp"

namespace pellorand::translate {

namespace bj = boost::json;

namespace {

std::string_view Text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

const bj::object* Object(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const bj::array* Array(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// A count as a gateway may write it: whole, or as a double.
std::int64_t Count(const bj::object* o, std::string_view key) {
  if (!o) return 0;
  const auto* v = o->if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return 0;
}

// ---- request ----

// A message's content parts as chat-completion content: texts joined where a chat message takes
// only text, parts kept where a user's message mixes text and images.
Result<bj::value> MessageContent(const bj::value& content, std::string_view role) {
  if (content.is_string()) return bj::value(content.get_string());
  if (!content.is_array()) return Error("message content must be a text or a list of parts");
  bj::array parts;
  std::string joined;
  bool only_text = true;
  for (const auto& p : content.get_array()) {
    if (!p.is_object()) return Error("each content part must be an object");
    const auto& part = p.get_object();
    const auto type = Text(part, "type");
    if (type == "input_text" || type == "output_text" || type == "refusal") {
      const auto text = Text(part, type == "refusal" ? "refusal" : "text");
      joined += text;
      parts.push_back(bj::object{{"type", "text"}, {"text", text}});
    } else if (type == "input_image") {
      const auto url = Text(part, "image_url");
      if (url.empty()) return Error("input_image is supported with an image_url only (a URL or a data: URL)");
      bj::object image{{"url", url}};
      if (const auto detail = Text(part, "detail"); !detail.empty()) image["detail"] = detail;
      parts.push_back(bj::object{{"type", "image_url"}, {"image_url", std::move(image)}});
      only_text = false;
    } else {
      return Errorf("content part type '{}' is not supported", type);
    }
  }
  if (!only_text && role != "user") return Errorf("images are supported in user messages only, not in '{}'", role);
  if (only_text && (role != "user" || parts.size() == 1)) return bj::value(joined);
  return bj::value(std::move(parts));
}

Error AddMessage(const bj::object& item, bj::array& messages) {
  auto role = Text(item, "role");
  if (role != "user" && role != "assistant" && role != "system" && role != "developer") {
    return Errorf("message role '{}' is not supported", role);
  }
  // Gateways' models know the system turn; few know the newer name for it.
  if (role == "developer") role = "system";
  const auto* content = item.if_contains("content");
  auto converted = MessageContent(content ? *content : bj::value(""), role);
  if (!converted) return converted.error();
  messages.push_back(bj::object{{"role", role}, {"content", std::move(converted).value()}});
  return {};
}

// A call joins the assistant turn it follows, as a chat completion holds several calls in one turn.
void AddFunctionCall(const bj::object& item, bj::array& messages) {
  bj::object call{{"id", Text(item, "call_id")},
                  {"type", "function"},
                  {"function", bj::object{{"name", Text(item, "name")}, {"arguments", Text(item, "arguments")}}}};
  if (!messages.empty()) {
    auto& last = messages.back().get_object();
    if (Text(last, "role") == "assistant") {
      auto& calls = last["tool_calls"];
      if (!calls.is_array()) calls = bj::array{};
      calls.get_array().push_back(std::move(call));
      return;
    }
  }
  messages.push_back(bj::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", bj::array{std::move(call)}}});
}

Error AddFunctionCallOutput(const bj::object& item, bj::array& messages) {
  std::string output;
  const auto* v = item.if_contains("output");
  if (v && v->is_string()) {
    output = v->get_string();
  } else if (v && v->is_array()) {
    for (const auto& p : v->get_array()) {
      if (!p.is_object() || Text(p.get_object(), "type") != "input_text") {
        return Error("function_call_output is supported with text output only");
      }
      output += Text(p.get_object(), "text");
    }
  } else {
    return Error("function_call_output needs an output");
  }
  messages.push_back(bj::object{{"role", "tool"}, {"tool_call_id", Text(item, "call_id")}, {"content", output}});
  return {};
}

Error AddItem(const bj::value& v, bj::array& messages) {
  if (!v.is_object()) return Error("each input item must be an object");
  const auto& item = v.get_object();
  const auto type = Text(item, "type");
  if (type.empty() || type == "message") return AddMessage(item, messages);
  if (type == "function_call") {
    AddFunctionCall(item, messages);
    return {};
  }
  if (type == "function_call_output") return AddFunctionCallOutput(item, messages);
  // A model's reasoning summary has no place in a chat completion; the answer stands without it.
  if (type == "reasoning") return {};
  return Errorf("input item type '{}' is not supported", type);
}

Result<bj::array> Tools(const bj::array& tools) {
  bj::array out;
  for (const auto& t : tools) {
    if (!t.is_object()) return Error("each tool must be an object");
    const auto& tool = t.get_object();
    if (const auto type = Text(tool, "type"); type != "function") {
      return Errorf("tool type '{}' is not supported: only function tools", type);
    }
    bj::object fn{{"name", Text(tool, "name")}};
    if (const auto* d = tool.if_contains("description"); d && d->is_string()) fn["description"] = *d;
    if (const auto* p = tool.if_contains("parameters"); p && !p->is_null()) fn["parameters"] = *p;
    if (const auto* s = tool.if_contains("strict"); s && s->is_bool()) fn["strict"] = *s;
    out.push_back(bj::object{{"type", "function"}, {"function", std::move(fn)}});
  }
  return out;
}

Result<bj::value> ToolChoice(const bj::value& choice) {
  if (choice.is_string()) return bj::value(choice.get_string());
  if (choice.is_object() && Text(choice.get_object(), "type") == "function") {
    return bj::value(bj::object{{"type", "function"}, {"function", bj::object{{"name", Text(choice.get_object(), "name")}}}});
  }
  const auto type = choice.is_object() ? Text(choice.get_object(), "type") : json::KindName(choice);
  return Errorf("tool_choice '{}' is not supported", type);
}

// text.format as a chat completion's response_format; null for plain text.
Result<bj::value> ResponseFormat(const bj::object& format) {
  const auto type = Text(format, "type");
  if (type.empty() || type == "text") return bj::value(nullptr);
  if (type == "json_object") return bj::value(bj::object{{"type", "json_object"}});
  if (type != "json_schema") return Errorf("text.format type '{}' is not supported", type);
  bj::object schema{{"name", Text(format, "name")}};
  for (const char* key : {"description", "schema", "strict"}) {
    if (const auto* v = format.if_contains(key); v && !v->is_null()) schema[key] = *v;
  }
  return bj::value(bj::object{{"type", "json_schema"}, {"json_schema", std::move(schema)}});
}

// The settings a response repeats, with the defaults a caller who set none gets.
bj::object Echo(const bj::object& body) {
  const auto take = [&](std::string_view key, bj::value fallback) {
    const auto* v = body.if_contains(key);
    return v && !v->is_null() ? bj::value(*v, bj::storage_ptr()) : fallback;
  };
  bj::object echo;
  echo["instructions"] = take("instructions", nullptr);
  echo["max_output_tokens"] = take("max_output_tokens", nullptr);
  echo["metadata"] = take("metadata", bj::object{});
  echo["model"] = take("model", "");
  echo["parallel_tool_calls"] = take("parallel_tool_calls", true);
  echo["previous_response_id"] = take("previous_response_id", nullptr);
  echo["store"] = take("store", true);
  echo["temperature"] = take("temperature", nullptr);
  echo["text"] = take("text", bj::object{{"format", bj::object{{"type", "text"}}}});
  echo["tool_choice"] = take("tool_choice", "auto");
  echo["tools"] = take("tools", bj::array{});
  echo["top_p"] = take("top_p", nullptr);
  return echo;
}

// ---- answer ----

bj::object TextPart(std::string_view text) {
  return bj::object{{"type", "output_text"}, {"text", text}, {"annotations", bj::array{}}, {"logprobs", bj::array{}}};
}

bj::object MessageItem(std::string_view status, bj::array content) {
  return bj::object{{"id", "msg_" + NewId()},
                    {"type", "message"},
                    {"status", status},
                    {"role", "assistant"},
                    {"content", std::move(content)}};
}

bj::object FunctionCallItem(std::string_view status, std::string_view call_id, std::string_view name,
                            std::string_view arguments) {
  return bj::object{{"id", "fc_" + NewId()},
                    {"type", "function_call"},
                    {"status", status},
                    {"call_id", call_id.empty() ? "call_" + NewId() : std::string(call_id)},
                    {"name", name},
                    {"arguments", arguments}};
}

bj::object Usage(const bj::object* usage) {
  const auto input = Count(usage, "prompt_tokens");
  const auto output = Count(usage, "completion_tokens");
  const auto total = Count(usage, "total_tokens");
  const bj::object* in_details = usage ? Object(*usage, "prompt_tokens_details") : nullptr;
  const bj::object* out_details = usage ? Object(*usage, "completion_tokens_details") : nullptr;
  return bj::object{{"input_tokens", input},
                    {"input_tokens_details", bj::object{{"cached_tokens", Count(in_details, "cached_tokens")}}},
                    {"output_tokens", output},
                    {"output_tokens_details", bj::object{{"reasoning_tokens", Count(out_details, "reasoning_tokens")}}},
                    {"total_tokens", total ? total : input + output}};
}

// A chat completion's finish reason as a response's end: its status and why it is incomplete.
std::pair<std::string_view, std::string_view> Ending(std::string_view finish_reason) {
  if (finish_reason == "length") return {"incomplete", "max_output_tokens"};
  if (finish_reason == "content_filter") return {"incomplete", "content_filter"};
  return {"completed", {}};
}

bj::object Ended(const ResponseHead& head, std::string_view finish_reason, const bj::array& output,
                 const bj::object* usage) {
  const auto [status, why] = Ending(finish_reason);
  auto r = ResponseObject(head, status, output);
  if (!why.empty()) r["incomplete_details"] = bj::object{{"reason", why}};
  r["usage"] = Usage(usage);
  return r;
}

// A chat message's content as one text (some gateways send it as parts).
std::string ContentText(const bj::value* content) {
  if (!content) return {};
  if (content->is_string()) return std::string(content->get_string());
  std::string text;
  if (content->is_array()) {
    for (const auto& p : content->get_array()) {
      if (p.is_object()) text += Text(p.get_object(), "text");
    }
  }
  return text;
}

}  // namespace

Result<ResponsesCall> FromResponsesRequest(const bj::object& body, const bj::array& earlier) {
  ResponsesCall call;
  bj::array messages;
  if (const auto* ins = body.if_contains("instructions"); ins && !ins->is_null()) {
    if (!ins->is_string()) return Error("instructions must be a text");
    if (!ins->get_string().empty()) messages.push_back(bj::object{{"role", "system"}, {"content", *ins}});
  }
  if (const auto* input = body.if_contains("input"); input && !input->is_null()) {
    if (input->is_string()) {
      call.input.push_back(bj::object{{"type", "message"}, {"role", "user"}, {"content", *input}});
    } else if (input->is_array()) {
      call.input = bj::array(input->get_array(), bj::storage_ptr());
    } else {
      return Error("input must be a text or a list of items");
    }
  }
  for (const bj::array* items : {&earlier, static_cast<const bj::array*>(&call.input)}) {
    for (const auto& item : *items) {
      if (auto err = AddItem(item, messages)) return err;
    }
  }

  bj::object& chat = call.chat;
  if (const auto* model = body.if_contains("model")) chat["model"] = *model;
  chat["messages"] = std::move(messages);
  if (const auto* tools = Array(body, "tools"); tools && !tools->empty()) {
    auto converted = Tools(*tools);
    if (!converted) return converted.error();
    chat["tools"] = std::move(converted).value();
  }
  if (const auto* choice = body.if_contains("tool_choice"); choice && !choice->is_null()) {
    auto converted = ToolChoice(*choice);
    if (!converted) return converted.error();
    chat["tool_choice"] = std::move(converted).value();
  }
  if (const auto* text = Object(body, "text")) {
    if (const auto* format = Object(*text, "format")) {
      auto converted = ResponseFormat(*format);
      if (!converted) return converted.error();
      if (!converted->is_null()) chat["response_format"] = std::move(converted).value();
    }
  }
  if (const auto* v = body.if_contains("max_output_tokens"); v && v->is_number()) chat["max_tokens"] = *v;
  for (const char* key : {"temperature", "top_p", "parallel_tool_calls", "metadata"}) {
    if (const auto* v = body.if_contains(key); v && !v->is_null()) chat[key] = *v;
  }
  if (const auto* v = body.if_contains("stream"); v && v->is_bool() && v->get_bool()) {
    chat["stream"] = true;
    // A streamed answer's usage comes only when asked for, in a last chunk of its own.
    chat["stream_options"] = bj::object{{"include_usage", true}};
  }
  bj::value wire(std::move(chat));
  json::SortKeys(wire);
  call.chat = std::move(wire.get_object());

  if (const auto* store = body.if_contains("store"); store && store->is_bool()) call.store = store->get_bool();
  call.echo = Echo(body);
  return call;
}

bj::object ResponseObject(const ResponseHead& head, std::string_view status, const bj::array& output) {
  bj::object r{{"id", head.id},
               {"object", "response"},
               {"created_at", head.created_at},
               {"status", status},
               {"error", nullptr},
               {"incomplete_details", nullptr}};
  for (const auto& [key, value] : head.echo) r[key] = value;
  r["output"] = output;
  // What the SDKs compute: every output text of every message, in order.
  std::string text;
  for (const auto& item : output) {
    const auto& o = item.get_object();
    if (Text(o, "type") != "message") continue;
    if (const auto* content = Array(o, "content")) {
      for (const auto& part : *content) {
        if (Text(part.get_object(), "type") == "output_text") text += Text(part.get_object(), "text");
      }
    }
  }
  r["output_text"] = text;
  r["usage"] = nullptr;
  return r;
}

bj::object ResponseError(std::string_view code, std::string_view message) {
  return bj::object{{"code", code}, {"message", message}};
}

bj::object ResponseFromCompletion(const ResponseHead& head, std::string_view content) {
  auto parsed = json::Parse(content);
  const bj::object* completion = parsed && parsed->is_object() ? &parsed->get_object() : nullptr;
  const bj::array* choices = completion ? Array(*completion, "choices") : nullptr;
  const bj::object* choice = choices && !choices->empty() && (*choices)[0].is_object() ? &(*choices)[0].get_object() : nullptr;
  const bj::object* message = choice ? Object(*choice, "message") : nullptr;
  if (!message) {
    auto r = ResponseObject(head, "failed", bj::array{});
    r["error"] = ResponseError("server_error", "the gateway's answer is not a chat completion");
    return r;
  }
  const auto finish_reason = Text(*choice, "finish_reason");
  bj::array output;
  bj::array parts;
  if (auto text = ContentText(message->if_contains("content")); !text.empty()) parts.push_back(TextPart(text));
  if (const auto refusal = Text(*message, "refusal"); !refusal.empty()) {
    parts.push_back(bj::object{{"type", "refusal"}, {"refusal", refusal}});
  }
  if (!parts.empty()) output.push_back(MessageItem(Ending(finish_reason).first, std::move(parts)));
  if (const auto* calls = Array(*message, "tool_calls")) {
    for (const auto& c : *calls) {
      if (!c.is_object()) continue;
      const auto* fn = Object(c.get_object(), "function");
      output.push_back(FunctionCallItem("completed", Text(c.get_object(), "id"), fn ? Text(*fn, "name") : "",
                                        fn ? Text(*fn, "arguments") : ""));
    }
  }
  return Ended(head, finish_reason, output, Object(*completion, "usage"));
}

// ---- stream ----

bj::object& ResponsesStream::event(std::string_view type, std::vector<bj::object>& events) {
  events.push_back(bj::object{{"type", type}, {"sequence_number", sequence_++}});
  return events.back();
}

void ResponsesStream::start(std::vector<bj::object>& events) {
  started_ = true;
  const auto r = ResponseObject(head_, "in_progress", output_);
  event("response.created", events)["response"] = r;
  event("response.in_progress", events)["response"] = r;
}

Error ResponsesStream::Chunk(std::string_view chunk, std::vector<bj::object>& events) {
  auto parsed = json::Parse(chunk);
  if (!parsed || !parsed->is_object()) return {};
  const auto& c = parsed->get_object();
  if (!started_) start(events);
  if (const auto* usage = Object(c, "usage")) usage_ = bj::value(*usage, bj::storage_ptr());
  const auto* choices = Array(c, "choices");
  if (!choices || choices->empty() || !(*choices)[0].is_object()) return {};
  const auto& choice = (*choices)[0].get_object();
  if (const auto* delta = Object(choice, "delta")) {
    if (const auto content = Text(*delta, "content"); !content.empty()) {
      if (auto err = text(content, events)) return err;
    }
    if (const auto* calls = Array(*delta, "tool_calls")) {
      for (const auto& call : *calls) {
        if (!call.is_object()) continue;
        if (auto err = toolCall(call.get_object(), events)) return err;
      }
    }
  }
  if (const auto reason = Text(choice, "finish_reason"); !reason.empty()) finish_reason_ = reason;
  return {};
}

namespace {

// A tool call's index as a gateway writes it: any whole number (missing: 0); nullopt for anything
// that cannot be one.
std::optional<std::int64_t> ToolIndex(const bj::object& delta) {
  const auto* v = delta.if_contains("index");
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  if (v->is_double()) {
    const double d = v->get_double();
    // Within ±2^53 every whole double is exact.
    if (std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

Error TooMuchText() {
  return Errorf("the streamed answer is larger than {} MiB", kMaxStreamedText >> 20);
}

}  // namespace

Error ResponsesStream::text(std::string_view delta, std::vector<bj::object>& events) {
  if (delta.size() > kMaxStreamedText - text_bytes_) return TooMuchText();
  text_bytes_ += delta.size();
  if (open_.empty() || open_.back().tool) {
    // Text after tool calls is a message of its own.
    closeAll(events);
    output_.push_back(MessageItem("in_progress", bj::array{}));
    open_.push_back(Open{output_.size() - 1, {}, std::nullopt});
    const auto& item = output_.back().get_object();
    auto& added = event("response.output_item.added", events);
    added["output_index"] = output_.size() - 1;
    added["item"] = item;
    auto& part = event("response.content_part.added", events);
    part["item_id"] = item.at("id");
    part["output_index"] = output_.size() - 1;
    part["content_index"] = 0;
    part["part"] = TextPart("");
  }
  Open& msg = open_.back();
  msg.text += delta;
  auto& e = event("response.output_text.delta", events);
  e["item_id"] = output_[msg.index].get_object().at("id");
  e["output_index"] = msg.index;
  e["content_index"] = 0;
  e["delta"] = delta;
  e["logprobs"] = bj::array{};
  return {};
}

Error ResponsesStream::toolCall(const bj::object& delta, std::vector<bj::object>& events) {
  const auto index = ToolIndex(delta);
  if (!index) return Error("a tool call of the streamed answer has an index that is no whole number");
  const bj::object* fn = Object(delta, "function");
  const auto arguments = fn ? Text(*fn, "arguments") : std::string_view();
  if (arguments.size() > kMaxStreamedText - text_bytes_) return TooMuchText();
  text_bytes_ += arguments.size();
  auto open = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.tool == index; });
  if (open == open_.end()) {
    // A message before the calls is complete once they begin.
    if (!open_.empty() && !open_.back().tool) closeAll(events);
    output_.push_back(FunctionCallItem("in_progress", Text(delta, "id"), fn ? Text(*fn, "name") : "", ""));
    open_.push_back(Open{output_.size() - 1, {}, index});
    open = std::prev(open_.end());
    auto& added = event("response.output_item.added", events);
    added["output_index"] = open->index;
    added["item"] = output_.back();
  }
  if (arguments.empty()) return {};
  open->text += arguments;
  auto& e = event("response.function_call_arguments.delta", events);
  e["item_id"] = output_[open->index].get_object().at("id");
  e["output_index"] = open->index;
  e["delta"] = arguments;
  return {};
}

bool ResponsesStream::closeStep(Open& o, std::vector<bj::object>& events) {
  auto& item = output_[o.index].get_object();
  const bj::value id = item.at("id");
  const int step = o.closed++;
  if (!o.tool) {
    if (step == 0) {
      auto& done = event("response.output_text.done", events);
      done["item_id"] = id;
      done["output_index"] = o.index;
      done["content_index"] = 0;
      done["text"] = o.text;
      done["logprobs"] = bj::array{};
      return false;
    }
    if (step == 1) {
      auto& part = event("response.content_part.done", events);
      part["item_id"] = id;
      part["output_index"] = o.index;
      part["content_index"] = 0;
      part["part"] = TextPart(o.text);
      return false;
    }
    item["content"] = bj::array{TextPart(o.text)};
  } else {
    if (step == 0) {
      auto& done = event("response.function_call_arguments.done", events);
      done["item_id"] = id;
      done["output_index"] = o.index;
      done["name"] = item.at("name");
      done["arguments"] = o.text;
      return false;
    }
    item["arguments"] = o.text;
  }
  // The item holds the text from here on.
  o.text = std::string();
  item["status"] = "completed";
  auto& e = event("response.output_item.done", events);
  e["output_index"] = o.index;
  e["item"] = item;
  return true;
}

void ResponsesStream::closeAll(std::vector<bj::object>& events) {
  for (auto& o : open_) {
    while (!closeStep(o, events)) {
    }
  }
  open_.clear();
}

bool ResponsesStream::Complete(std::vector<bj::object>& events) {
  if (!started_) {
    start(events);
    return true;
  }
  if (!open_.empty()) {
    if (closeStep(open_.front(), events)) open_.erase(open_.begin());
    return true;
  }
  const bool cut = Ending(finish_reason_).first == "incomplete";
  const bj::object* usage = usage_.is_object() ? &usage_.get_object() : nullptr;
  event(cut ? "response.incomplete" : "response.completed", events)["response"] =
      Ended(head_, finish_reason_, output_, usage);
  return false;
}

void ResponsesStream::Fail(const bj::object& error, std::vector<bj::object>& events) {
  if (!started_) start(events);
  for (const auto& o : open_) {
    auto& item = output_[o.index].get_object();
    if (!o.tool) {
      item["content"] = bj::array{TextPart(o.text)};
    } else {
      item["arguments"] = o.text;
    }
    item["status"] = "incomplete";
  }
  open_.clear();
  auto r = ResponseObject(head_, "failed", output_);
  r["error"] = error;
  event("response.failed", events)["response"] = std::move(r);
}

void AppendResponseEvents(std::string& out, const std::vector<bj::object>& events) {
  for (const auto& e : events) {
    out += "event: ";
    out += e.at("type").get_string();
    out += "\ndata: ";
    (void)json::Append(out, bj::value(e));
    out += "\n\n";
  }
}

}  // namespace pellorand::translate
