/*
 * Translates calls between the Responses API and chat completions, in both directions.
 * FromResponsesRequest gathers the offered tools first, then runs the earlier conversation and the
 * new input item by item through one RequestBuilder, and returns the chat request together with
 * the echoed settings and the map back to the caller's tools. Answers take one of two paths:
 * ResponseFromCompletion converts a whole completion at once, while ResponsesStream turns chunks
 * into numbered events and is ended by repeated calls of Complete or by one Fail. Both paths build
 * their results with ResponseObject and CallItem, which read the echo and the tool map from the
 * ResponseHead.
 */
#include "backend/user_agent/translate/responses.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>

#include <boost/json/monotonic_resource.hpp>

#include <fmt/format.h>

#include "core/utils/id.hpp"
#include "core/utils/json.hpp"

namespace pellorand::translate {

namespace bj = boost::json;

namespace {

using json::Array;
using json::Object;
using json::Text;

// A null object counts as 0, so Usage can ask for a nested count without first checking that the
// gateway sent any details.
std::int64_t Count(const bj::object* o, std::string_view key) { return o ? json::Whole(o->if_contains(key)) : 0; }

// ---- request ----

// The Responses API's own tools, run by OpenAI's servers: a gateway runs none of them, so they are
// left out of what it sees and the call goes on with the caller's other tools.
bool BuiltInTool(std::string_view type) {
  // Decided by exclusion: a type unknown here, even an empty one, counts as built in. ToolChoice
  // relies on this to answer "auto" for a tool it has no name for.
  return type != "function" && type != "custom" && type != "namespace" && type != "local_shell";
}

// Items that only such tools make (or their approvals): nothing in them is for the gateway.
bool BuiltInItem(std::string_view type) {
  // Unlike the test for tools this is a closed list: Item refuses an input item whose type is
  // neither handled there nor named here, so a new built-in item type has to be added before
  // conversations holding it are accepted.
  static constexpr std::string_view kItems[] = {
      "web_search_call",      "file_search_call",     "code_interpreter_call", "image_generation_call",
      "computer_call",        "computer_call_output", "mcp_call",              "mcp_list_tools",
      "mcp_approval_request", "mcp_approval_response", "tool_search_call",     "tool_search_output"};
  return std::find(std::begin(kItems), std::end(kItems), type) != std::end(kItems);
}

// What the model sees of the local shell, which the caller runs.
constexpr std::string_view kLocalShell = "local_shell";

// The translated request is built in one pool that the request owns (it is encoded once and
// dropped), and every object is written with its keys in byte order, the wire form, so that the
// final sort only looks. Values taken from the caller's body are in that order already.

bj::value LocalShellParameters(const bj::storage_ptr& sp) {
  // Only the command is required. The three property names are the ones ShellAction copies out of
  // the model's arguments and Item writes back for an earlier call, so a renamed property has to
  // change in all three places.
  return bj::value(
      {{"properties",
        {{"command", {{"items", {{"type", "string"}}}, {"type", "array"}}},
         {"timeout_ms", {{"type", "integer"}}},
         {"working_directory", {{"type", "string"}}}}},
       {"required", bj::array({"command"}, sp)},
       {"type", "object"}},
      sp);
}

// A free-form tool's one text input, with the grammar it follows where the caller gave one.
bj::value CustomParameters(const bj::object& tool, const bj::storage_ptr& sp) {
  // The grammar is told to the model in words and is not checked here. With syntax "lark" and
  // definition "start: WORD" the description ends in "It follows this lark grammar:", a line break
  // and "start: WORD". The property name "input" is the one that CustomInput reads and that Item
  // writes for an earlier call.
  std::string about = "The tool's whole input, as free-form text.";
  if (const auto* format = Object(tool, "format"); format && Text(*format, "type") == "grammar") {
    about += " It follows this ";
    about += Text(*format, "syntax");
    about += " grammar:\n";
    about += Text(*format, "definition");
  }
  return bj::value({{"properties", {{"input", {{"description", about}, {"type", "string"}}}}},
                    {"required", bj::array({"input"}, sp)},
                    {"type", "object"}},
                   sp);
}

// One request's translation: its offered tools, by the names the gateway sees, and the messages.
class RequestBuilder {
 public:
  // All the containers share one memory resource. Boost.JSON moves a value by handing over its
  // memory only when both sides use the same resource and copies it otherwise, so the moves into
  // the finished request stay cheap only while this holds.
  explicit RequestBuilder(bj::storage_ptr sp) : sp(sp), messages(sp), chat_tools(sp), images_(sp) {}
  // The tools offered: the request's, and those that additional_tools items add on the way (a
  // chat completion offers every tool for the whole conversation).
  Error Tools(const std::vector<const bj::array*>& lists);
  // Needs Tools to have run, as a named choice is given by the name the gateway sees.
  Result<bj::value> ToolChoice(const bj::value& choice) const;
  // Adds one conversation item to the messages. Items have to come in conversation order and after
  // Tools: where a call lands depends on the turn before it, and its name on the tools offered.
  Error Item(const bj::value& v);
  // Has to follow the last Item: images from tool outputs that end the conversation wait in
  // images_ until a later turn or this call writes them out.
  void Finish() { flushImages(); }

  bj::storage_ptr sp;
  bj::array messages;
  bj::array chat_tools;
  // Stays null when every tool is a function outside a namespace, as such a tool has the same name
  // and kind on both sides.
  std::shared_ptr<OfferedTools> offered;  // made on the first tool that needs it

 private:
  void offer(std::string gateway_name, OfferedTool tool);
  std::string gatewayName(std::string_view space, std::string_view name, OfferedTool::Kind kind) const;
  Result<bj::value> content(const bj::value& content, std::string_view role) const;
  Error message(const bj::object& item);
  void call(std::string_view call_id, std::string_view name, std::string_view arguments);
  Error output(std::string_view call_id, const bj::value* output, std::string_view what);
  void flushImages();

  // A namespaced function's name in the caller's terms -> the name the gateway sees.
  std::unordered_map<std::string, std::string> by_caller_name_;
  // Images from tool outputs: a tool turn holds text only, so they follow the tool turns as the
  // user's.
  bj::array images_;
};

// The kind comes first, as one digit, so that a function and a custom tool of the same name in the
// same namespace get separate keys. For a kind whose value is 1, namespace "fs" and name "read"
// give "1fs.read"; without a namespace it is "1.read". One digit is enough while the kinds' values
// stay below 10.
std::string CallerKey(std::string_view space, std::string_view name, OfferedTool::Kind kind) {
  std::string key(1, static_cast<char>('0' + static_cast<int>(kind)));
  key += space;
  key += '.';
  key += name;
  return key;
}

// Records the tool in both directions: by_caller_name_ serves the calls already in the
// conversation, offered serves the calls the gateway answers with. The name is copied into the
// first map and moved into the second, so the order of the two lines matters. With a repeated key
// emplace keeps the first entry.
void RequestBuilder::offer(std::string gateway_name, OfferedTool tool) {
  if (!offered) offered = std::make_shared<OfferedTools>();
  by_caller_name_.emplace(CallerKey(tool.namespace_, tool.name, tool.kind), gateway_name);
  offered->emplace(std::move(gateway_name), std::move(tool));
}

// A function outside a namespace is not recorded by offer, as its name is the same on both sides,
// so the map is not searched for it. A name that is not found is passed on as it is, which lets a
// conversation hold calls of tools that this request no longer offers.
std::string RequestBuilder::gatewayName(std::string_view space, std::string_view name, OfferedTool::Kind kind) const {
  if (kind == OfferedTool::Kind::LocalShell) return std::string(kLocalShell);
  if (by_caller_name_.empty() || (space.empty() && kind == OfferedTool::Kind::Function)) return std::string(name);
  auto it = by_caller_name_.find(CallerKey(space, name, kind));
  return it != by_caller_name_.end() ? it->second : std::string(name);
}

// Works in two passes, because whether a name is shared is known only after every list has been
// seen: the first of two equal names has to be renamed as well as the second. The first pass also
// checks that each outer tool is an object, which the second pass relies on.
Error RequestBuilder::Tools(const std::vector<const bj::array*>& lists) {
  // A namespace's function keeps its own name unless another offered tool has it too.
  std::unordered_map<std::string_view, int> uses;
  // The keys are views into the caller's tools or the constant name, so the map may not outlive
  // this call. The local shell is counted under its fixed name, so a namespaced function called
  // "local_shell" gives way to it.
  const auto count = [&](const bj::object& tool) {
    const auto type = Text(tool, "type");
    if (type == "local_shell") ++uses[kLocalShell];
    if (type == "function" || type == "custom") ++uses[Text(tool, "name")];
  };
  for (const auto* tools : lists) {
    for (const auto& t : *tools) {
      if (!t.is_object()) return Error("each tool must be an object");
      const auto& tool = t.get_object();
      count(tool);
      if (Text(tool, "type") != "namespace") continue;
      if (const auto* inner = Array(tool, "tools")) {
        for (const auto& i : *inner) {
          if (i.is_object()) count(i.get_object());
        }
      }
    }
  }
  // Adds one tool to the chat request, under the namespace it was found in or an empty one. Types
  // the gateway cannot be offered are passed over without an error, and so is a namespace nested
  // inside another.
  const auto add = [&](const bj::object& tool, std::string_view space) -> Error {
    const auto type = Text(tool, "type");
    if (type != "function" && type != "custom" && type != "local_shell") return {};
    const auto name = type == "local_shell" ? kLocalShell : Text(tool, "name");
    if (name.empty()) return Error("every function and custom tool needs a name");
    std::string gateway_name(name);
    // With "read" both at the top level and in namespace "fs", the count is 2: the first stays
    // "read" and the second becomes "fs__read". If "fs" alone has it, the count is 1 and it stays
    // "read". A tool outside a namespace is not renamed.
    if (!space.empty() && uses[name] > 1) gateway_name = fmt::format("{}__{}", space, name);
    // The members go in as description, name, parameters, strict, which is byte order. A member
    // added here has to go in at its sorted place to keep the later sort from moving anything.
    bj::object fn(sp);
    if (type == "local_shell") {
      fn.emplace("description", "Runs a command on the user's machine and returns its output.");
    } else if (const auto* d = tool.if_contains("description"); d && d->is_string()) {
      fn.emplace("description", *d);
    }
    fn.emplace("name", gateway_name);
    if (type == "function") {
      if (const auto* p = tool.if_contains("parameters"); p && !p->is_null()) fn.emplace("parameters", *p);
      if (const auto* st = tool.if_contains("strict"); st && st->is_bool()) fn.emplace("strict", *st);
      // Only a namespaced function needs a way back, even when its name did not change: the
      // answer's item has to carry the namespace again.
      if (!space.empty()) offer(gateway_name, {OfferedTool::Kind::Function, std::string(name), std::string(space)});
    } else if (type == "custom") {
      fn.emplace("parameters", CustomParameters(tool, sp));
      offer(gateway_name, {OfferedTool::Kind::Custom, std::string(name), std::string(space)});
    } else {
      fn.emplace("parameters", LocalShellParameters(sp));
      offer(gateway_name, {OfferedTool::Kind::LocalShell, gateway_name, {}});
    }
    bj::object t(sp);
    t.emplace("function", std::move(fn));
    t.emplace("type", "function");
    chat_tools.emplace_back(std::move(t));
    return {};
  };
  // The outer tools were checked in the first pass, so get_object needs no test here. A
  // namespace's inner entries were only passed over there when they were no objects, and are
  // refused here.
  for (const auto* tools : lists) {
    for (const auto& t : *tools) {
      const auto& tool = t.get_object();
      if (Text(tool, "type") != "namespace") {
        if (auto err = add(tool, {})) return err;
        continue;
      }
      const auto space = Text(tool, "name");
      if (space.empty()) return Error("every namespace tool needs a name");
      if (const auto* inner = Array(tool, "tools")) {
        for (const auto& i : *inner) {
          if (!i.is_object()) return Error("each tool must be an object");
          if (auto err = add(i.get_object(), space)) return err;
        }
      }
    }
  }
  return {};
}

// A text choice goes through unchanged. A named function or custom tool is looked up by its
// namespace, name and kind, so a choice of "read" in "fs" names "fs__read" if that is how it was
// offered.
Result<bj::value> RequestBuilder::ToolChoice(const bj::value& choice) const {
  if (choice.is_string()) return bj::value(choice.get_string(), sp);
  const auto* named = choice.if_object();
  const auto type = named ? Text(*named, "type") : json::KindName(choice);
  if (named && (type == "function" || type == "custom")) {
    const auto kind = type == "custom" ? OfferedTool::Kind::Custom : OfferedTool::Kind::Function;
    return bj::value(
        {{"function", {{"name", gatewayName(Text(*named, "namespace"), Text(*named, "name"), kind)}}}, {"type", "function"}},
        sp);
  }
  // The list of allowed tools is not passed on, only whether a call is required; a mode other than
  // "required" becomes "auto". This test has to stand before the one for built-in tools, which
  // would also match this type and lose "required".
  if (named && type == "allowed_tools") {
    return bj::value(Text(*named, "mode") == "required" ? "required" : "auto", sp);
  }
  // A built-in tool the caller asks for is not offered: the model chooses among the rest.
  if (named && BuiltInTool(type)) return bj::value("auto", sp);
  return Errorf("tool_choice '{}' is not supported", type);
}

// A message's content parts as chat-completion content: texts joined where a chat message takes
// only text, parts kept where a user's message mixes text and images.
Result<bj::value> RequestBuilder::content(const bj::value& content, std::string_view role) const {
  if (content.is_string()) return bj::value(content.get_string(), sp);
  if (!content.is_array()) return Error("message content must be a text or a list of parts");
  const auto& list = content.get_array();
  // The common case, one text part, is that text.
  if (list.size() == 1 && list[0].is_object()) {
    // Returns straight from the part without building the list or the joined text. A lone refusal
    // or image falls through to the loop, since its content sits under another key or needs the
    // check of the role.
    const auto& part = list[0].get_object();
    const auto type = Text(part, "type");
    if (type == "input_text" || type == "output_text") return bj::value(Text(part, "text"), sp);
  }
  bj::array parts(sp);
  // The joined text and the list of parts are built side by side, because which one is wanted is
  // known only once the last part has been read: an image at the end still needs the texts before
  // it as parts.
  std::string joined;
  bool only_text = true;
  for (const auto& p : list) {
    if (!p.is_object()) return Error("each content part must be an object");
    const auto& part = p.get_object();
    const auto type = Text(part, "type");
    if (type == "input_text" || type == "output_text" || type == "refusal") {
      const auto text = Text(part, type == "refusal" ? "refusal" : "text");
      joined += text;
      parts.emplace_back(bj::object({{"text", text}, {"type", "text"}}, sp));
    } else if (type == "input_image") {
      const auto url = Text(part, "image_url");
      if (url.empty()) return Error("input_image is supported with an image_url only (a URL or a data: URL)");
      bj::object image(sp);
      if (const auto detail = Text(part, "detail"); !detail.empty()) image.emplace("detail", detail);
      image.emplace("url", url);
      bj::object out(sp);
      out.emplace("image_url", std::move(image));
      out.emplace("type", "image_url");
      parts.emplace_back(std::move(out));
      only_text = false;
    } else if (type == "input_file") {
      return Error("content part type 'input_file' is not supported: the gateway cannot read files");
    } else {
      return Errorf("content part type '{}' is not supported", type);
    }
  }
  if (!only_text && role != "user") return Errorf("images are supported in user messages only, not in '{}'", role);
  // For an assistant, the texts "a" and "b" become "ab"; for a user they stay two parts, so the
  // border between them is kept. An empty list gives an empty text for the other roles and an
  // empty list for a user.
  if (only_text && (role != "user" || parts.size() == 1)) return bj::value(joined, sp);
  return bj::value(std::move(parts));
}

// Writes one plain turn. The role is checked before anything is added, and missing content is read
// as an empty text. The content is converted before the flush, so a message that is refused adds
// no turn at all.
Error RequestBuilder::message(const bj::object& item) {
  auto role = Text(item, "role");
  if (role != "user" && role != "assistant" && role != "system" && role != "developer") {
    return Errorf("message role '{}' is not supported", role);
  }
  // Gateways' models know the system turn; few know the newer name for it.
  if (role == "developer") role = "system";
  const auto* c = item.if_contains("content");
  auto converted = content(c ? *c : bj::value(""), role);
  if (!converted) return converted.error();
  // Waiting images go in before this message, next to the tool turns they came from. A tool output
  // with an image followed by the user's "ok" gives a tool turn, a user turn with the image, then
  // a user turn with "ok".
  flushImages();
  bj::object m(sp);
  m.emplace("content", std::move(converted).value());
  m.emplace("role", role);
  messages.emplace_back(std::move(m));
  return {};
}

// A call joins the assistant turn it follows, as a chat completion holds several calls in one turn.
void RequestBuilder::call(std::string_view call_id, std::string_view name, std::string_view arguments) {
  // Flushing first decides where the call lands: if images were waiting, the last turn is now a
  // user's and the call starts a new assistant turn. Two calls in a row share one turn, while a
  // call after a tool output starts another.
  flushImages();
  // The texts are copied into the pool here, so the views passed in may point into a temporary, as
  // they do for the arguments that Item encodes.
  bj::object c({{"function", {{"arguments", arguments}, {"name", name}}}, {"id", call_id}, {"type", "function"}}, sp);
  if (!messages.empty()) {
    // The messages hold objects only, so the last one is read without a check. Adding tool_calls
    // to a turn that holds content and role keeps its keys in byte order.
    auto& last = messages.back().get_object();
    if (Text(last, "role") == "assistant") {
      auto& calls = last["tool_calls"];
      if (!calls.is_array()) calls = bj::array(sp);
      calls.get_array().emplace_back(std::move(c));
      return;
    }
  }
  bj::object m(sp);
  // A turn made only to hold calls has a null content, which marks that the assistant said nothing
  // besides them.
  m.emplace("content", nullptr);
  m.emplace("role", "assistant");
  m.emplace("tool_calls", bj::array(sp)).first->value().get_array().emplace_back(std::move(c));
  messages.emplace_back(std::move(m));
}

// Adds a tool turn and sets its images aside without flushing them, so that the outputs of several
// calls stay next to each other after the assistant's turn. Two outputs with an image each give
// two tool turns, then one user turn with both images. A missing or null output is an error, while
// an empty text or an empty list gives an empty turn.
Error RequestBuilder::output(std::string_view call_id, const bj::value* v, std::string_view what) {
  std::string text;
  if (v && v->is_string()) {
    text = v->get_string();
  } else if (v && v->is_array()) {
    for (const auto& p : v->get_array()) {
      const auto* part = p.if_object();
      const auto type = part ? Text(*part, "type") : std::string_view();
      if (type == "input_text" || type == "output_text") {
        text += Text(*part, "text");
      } else if (type == "input_image" && !Text(*part, "image_url").empty()) {
        images_.emplace_back(bj::object({{"image_url", {{"url", Text(*part, "image_url")}}}, {"type", "image_url"}}, sp));
      } else {
        return Errorf("{} part type '{}' is not supported", what, type);
      }
    }
  } else {
    return Errorf("{} needs an output", what);
  }
  messages.emplace_back(bj::object({{"content", text}, {"role", "tool"}, {"tool_call_id", call_id}}, sp));
  return {};
}

// Does nothing when no images wait, so it can be called ahead of any turn. The list is made anew
// in the same pool after the move, so the next output starts from an empty one.
void RequestBuilder::flushImages() {
  if (images_.empty()) return;
  bj::object m(sp);
  m.emplace("content", std::move(images_));
  m.emplace("role", "user");
  messages.emplace_back(std::move(m));
  images_ = bj::array(sp);
}

// An item without a type is read as a message, as callers may send just a role and content. Calls
// go through gatewayName, so that the model sees its earlier calls under the same names as the
// tools it is offered now.
Error RequestBuilder::Item(const bj::value& v) {
  if (!v.is_object()) return Error("each input item must be an object");
  const auto& item = v.get_object();
  const auto type = Text(item, "type");
  if (type.empty() || type == "message") return message(item);
  if (type == "function_call") {
    call(Text(item, "call_id"), gatewayName(Text(item, "namespace"), Text(item, "name"), OfferedTool::Kind::Function),
         Text(item, "arguments"));
    return {};
  }
  if (type == "custom_tool_call") {
    // The free text is wrapped the way CustomParameters asks the model to write it: the input "ls"
    // becomes {"input":"ls"}. CustomInput takes the same wrapping off when an answer comes back.
    // If it cannot be encoded, the call is kept with empty arguments, so that its output still has
    // a call to follow.
    auto arguments = json::Encode(bj::object{{"input", Text(item, "input")}});
    call(Text(item, "call_id"), gatewayName(Text(item, "namespace"), Text(item, "name"), OfferedTool::Kind::Custom),
         arguments ? std::string_view(*arguments) : std::string_view("{}"));
    return {};
  }
  if (type == "local_shell_call") {
    bj::object arguments;
    if (const auto* action = Object(item, "action")) {
      // Only what the model could have written itself is taken from the action, so members such as
      // type and env stay out. The keys are listed in byte order.
      for (const char* key : {"command", "timeout_ms", "working_directory"}) {
        if (const auto* a = action->if_contains(key); a && !a->is_null()) arguments[key] = *a;
      }
    }
    auto text = json::Encode(arguments);
    const auto id = Text(item, "call_id");
    // The id falls back to the item's own when there is no call_id. The output of a local shell
    // call uses the same fallback below, and the two have to agree, as the tool turn is tied to
    // its call by this id.
    call(id.empty() ? Text(item, "id") : id, kLocalShell, text ? std::string_view(*text) : std::string_view("{}"));
    return {};
  }
  if (type == "function_call_output" || type == "custom_tool_call_output") {
    return output(Text(item, "call_id"), item.if_contains("output"), type);
  }
  if (type == "local_shell_call_output") {
    const auto id = Text(item, "call_id");
    return output(id.empty() ? Text(item, "id") : id, item.if_contains("output"), type);
  }
  // A model's reasoning has no place in a chat completion; the answer stands without it. Built-in
  // tools' items ran where the gateway cannot see. Additional tools are among the offered ones.
  if (type == "reasoning" || type == "additional_tools" || BuiltInItem(type)) return {};
  return Errorf("input item type '{}' is not supported", type);
}

// text.format as a chat completion's response_format; null for plain text.
Result<bj::value> ResponseFormat(const bj::object& format) {
  // A response's format has its name, schema and strictness next to the type, while a chat
  // completion wants them one level down, under json_schema. The null returned for plain text
  // tells the caller to leave response_format out. The name is written even when the caller gave
  // none.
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
  // A setting that is null counts as not set and gets the default. The copy is made in default
  // storage, so that the echo does not depend on the memory of the caller's body.
  const auto take = [&](std::string_view key, bj::value fallback) {
    const auto* v = body.if_contains(key);
    return v && !v->is_null() ? bj::value(*v, bj::storage_ptr()) : fallback;
  };
  // Matches the number of members set below, so that the table is built once; a setting added to
  // the list should raise it.
  constexpr std::size_t kMembers = 12;
  bj::object echo;
  echo.reserve(kMembers);
  echo.emplace("instructions", take("instructions", nullptr));
  echo.emplace("max_output_tokens", take("max_output_tokens", nullptr));
  echo.emplace("metadata", take("metadata", bj::object{}));
  echo.emplace("model", take("model", ""));
  echo.emplace("parallel_tool_calls", take("parallel_tool_calls", true));
  echo.emplace("previous_response_id", take("previous_response_id", nullptr));
  echo.emplace("store", take("store", true));
  echo.emplace("temperature", take("temperature", nullptr));
  echo.emplace("text", take("text", bj::object{{"format", bj::object{{"type", "text"}}}}));
  echo.emplace("tool_choice", take("tool_choice", "auto"));
  echo.emplace("tools", take("tools", bj::array{}));
  echo.emplace("top_p", take("top_p", nullptr));
  return echo;
}

// ---- answer ----

bj::object TextPart(std::string_view text) {
  // The annotations and logprobs are present but empty, as a chat message's plain text brings
  // neither along. The stream also uses this with an empty text to announce a part.
  return bj::object{{"type", "output_text"}, {"text", text}, {"annotations", bj::array{}}, {"logprobs", bj::array{}}};
}

// Makes a new id on every call. The stream therefore builds a message's item once and reads the id
// back from its output for each later event.
bj::object MessageItem(std::string_view status, bj::array content) {
  return bj::object{{"id", "msg_" + NewId()},
                    {"type", "message"},
                    {"status", status},
                    {"role", "assistant"},
                    {"content", std::move(content)}};
}

// A gateway's call without an id gets a new one, since the caller needs it to name the call when
// sending the output back.
bj::object FunctionCallItem(std::string_view status, std::string_view call_id, std::string_view name,
                            std::string_view arguments) {
  return bj::object{{"id", "fc_" + NewId()},
                    {"type", "function_call"},
                    {"status", status},
                    {"call_id", call_id.empty() ? "call_" + NewId() : std::string(call_id)},
                    {"name", name},
                    {"arguments", arguments}};
}

// The tool of the caller's own kind that a gateway's call of `name` stands for; null for a plain
// function.
const OfferedTool* Offered(const ResponseHead& head, std::string_view name) {
  // The result points into the head's map and is valid only as long as that map. The stream keeps
  // the pointer in each open call, so its head's tools may not be replaced while calls are open.
  if (!head.tools) return nullptr;
  auto it = head.tools->find(std::string(name));
  return it == head.tools->end() ? nullptr : &it->second;
}

// A custom tool's input from the call's arguments: the one text the model was asked for, or the
// arguments themselves when the model wrote no JSON object.
std::string CustomInput(std::string_view arguments) {
  // {"input":"ls"} gives "ls". Arguments that do not parse, or whose input is missing or no text,
  // as in {"input":5}, are returned whole, so that what the model wrote still reaches the caller.
  auto parsed = json::Parse(arguments);
  if (parsed && parsed->is_object()) {
    if (const auto* input = parsed->get_object().if_contains("input"); input && input->is_string()) {
      return std::string(input->get_string());
    }
  }
  return std::string(arguments);
}

bj::object ShellAction(std::string_view arguments) {
  // Starts from a complete action with an empty command, so the item has its full shape even when
  // the arguments are empty or do not parse, as at the start of a streamed call. Null members do
  // not replace these defaults: {"command":["ls"],"timeout_ms":null} gives the command "ls" and no
  // timeout.
  bj::object action{{"type", "exec"}, {"command", bj::array{}}, {"env", bj::object{}}};
  auto parsed = json::Parse(arguments);
  if (parsed && parsed->is_object()) {
    for (const char* key : {"command", "working_directory", "timeout_ms"}) {
      if (const auto* v = parsed->get_object().if_contains(key); v && !v->is_null()) action[key] = *v;
    }
  }
  return action;
}

// A gateway's call as the item of the tool the caller offered: a function call (in its namespace),
// a custom tool call or a local shell call.
bj::object CallItem(const ResponseHead& head, std::string_view status, std::string_view call_id, std::string_view name,
                    std::string_view arguments) {
  // Every call starts as a function call under the caller's own name for the tool and is then
  // reshaped by kind: the members a kind lacks are erased, and the id is made again with that
  // kind's prefix. The namespace is added last, for functions and custom tools alike. A name that
  // was not recorded stays a plain function call.
  const OfferedTool* tool = Offered(head, name);
  auto item = FunctionCallItem(status, call_id, tool ? std::string_view(tool->name) : name, arguments);
  if (!tool) return item;
  switch (tool->kind) {
    case OfferedTool::Kind::Function:
      break;
    case OfferedTool::Kind::Custom:
      item["id"] = "ctc_" + NewId();
      item["type"] = "custom_tool_call";
      item.erase("arguments");
      item["input"] = CustomInput(arguments);
      break;
    case OfferedTool::Kind::LocalShell:
      item["id"] = "lsc_" + NewId();
      item["type"] = "local_shell_call";
      item.erase("name");
      item.erase("arguments");
      item["action"] = ShellAction(arguments);
      break;
  }
  if (!tool->namespace_.empty()) item["namespace"] = tool->namespace_;
  return item;
}

// Missing usage gives zeros instead of a null. A total of 0 is taken as not given and replaced by
// the sum: 12 prompt and 5 completion tokens without a total give 17.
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
  // Any other reason, including "stop", "tool_calls" and an empty one from a gateway that sent
  // none, counts as a completed answer.
  if (finish_reason == "length") return {"incomplete", "max_output_tokens"};
  if (finish_reason == "content_filter") return {"incomplete", "content_filter"};
  return {"completed", {}};
}

bj::object Ended(const ResponseHead& head, std::string_view finish_reason, bj::array output, const bj::object* usage) {
  const auto [status, why] = Ending(finish_reason);
  // ResponseObject has set incomplete_details and usage to null already; they are replaced in
  // place here, so every response has the same members whichever way it ended.
  auto r = ResponseObject(head, status, std::move(output));
  if (!why.empty()) r["incomplete_details"] = bj::object{{"reason", why}};
  r["usage"] = Usage(usage);
  return r;
}

// A chat message's content as one text (some gateways send it as parts).
std::string ContentText(const bj::value* content) {
  // Missing or null content, as in a message that holds only tool calls, gives an empty text,
  // which the caller takes as a sign to make no message item. Parts without a text add nothing.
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
  // The pool gives its memory back as a whole once the last value using it is gone, and each value
  // holds a reference to it. A value that has to live on by itself must be copied to default
  // storage.
  auto sp = bj::make_shared_resource<bj::monotonic_resource>();
  // Only the chat request is made in the pool. The input kept for later and the echo use default
  // storage, so holding on to them does not hold the whole request's memory.
  ResponsesCall call{bj::object(sp), {}, {}, true, nullptr};
  RequestBuilder req(sp);
  if (const auto* ins = body.if_contains("instructions"); ins && !ins->is_null()) {
    if (!ins->is_string()) return Error("instructions must be a text");
    if (!ins->get_string().empty()) req.messages.emplace_back(bj::object({{"content", *ins}, {"role", "system"}}, sp));
  }
  // Only a literal false turns storing off; a missing, null or non-boolean value leaves it on.
  const bool store = !(body.if_contains("store") && body.at("store").is_bool() && !body.at("store").get_bool());
  const bj::array* items = nullptr;
  if (const auto* input = body.if_contains("input"); input && !input->is_null()) {
    if (input->is_string()) {
      // A text input is turned into the message item it stands for, so that the loop below has one
      // form to read. This is done even when nothing is stored, as items points at it; call.input
      // may not change after that until the loop is done.
      call.input.push_back(bj::object{{"type", "message"}, {"role", "user"}, {"content", *input}});
      items = &call.input;
    } else if (input->is_array()) {
      items = &input->get_array();
      // Kept for a later call to continue only when the response is stored.
      if (store) call.input = bj::array(*items, bj::storage_ptr());
    } else {
      return Error("input must be a text or a list of items");
    }
  }
  // The tools first: calls in the conversation name them as the gateway will see them.
  std::vector<const bj::array*> tools;
  if (const auto* listed = Array(body, "tools"); listed && !listed->empty()) tools.push_back(listed);
  // The lists are collected in the order they came: the request's own, then those added in the
  // earlier conversation, then those in this input. Entries that are no objects are skipped here
  // and refused by Item below.
  for (const bj::array* list : {&earlier, items}) {
    if (!list) continue;
    for (const auto& item : *list) {
      const auto* o = item.if_object();
      if (!o || Text(*o, "type") != "additional_tools") continue;
      if (const auto* added = Array(*o, "tools"); added && !added->empty()) tools.push_back(added);
    }
  }
  if (!tools.empty()) {
    if (auto err = req.Tools(tools)) return err;
  }
  // The earlier conversation goes through the same builder as the new input, so a call kept from
  // the last response and its output sent now end up in neighbouring turns.
  for (const auto& item : earlier) {
    if (auto err = req.Item(item)) return err;
  }
  if (items) {
    for (const auto& item : *items) {
      if (auto err = req.Item(item)) return err;
    }
  }
  req.Finish();

  bj::object& chat = call.chat;
  // Room for every member the translation may set, so that the table is built once.
  constexpr std::size_t kChatMembers = 16;
  chat.reserve(kChatMembers);
  if (const auto* model = body.if_contains("model")) chat["model"] = *model;
  chat["messages"] = std::move(req.messages);
  if (!req.chat_tools.empty()) chat["tools"] = std::move(req.chat_tools);
  // The choice is sent only when some tool was left to offer. If the caller listed nothing but
  // built-in tools, the gateway gets neither tools nor a choice among none. The test reads chat,
  // as the builder's own list has been moved out by now.
  if (const auto* choice = body.if_contains("tool_choice"); choice && !choice->is_null() && chat.contains("tools")) {
    auto converted = req.ToolChoice(*choice);
    if (!converted) return converted.error();
    chat["tool_choice"] = std::move(converted).value();
  }
  if (const auto* text = Object(body, "text")) {
    if (const auto* format = Object(*text, "format")) {
      auto converted = ResponseFormat(*format);
      if (!converted) return converted.error();
      if (!converted->is_null()) chat["response_format"] = std::move(converted).value();
    }
    if (const auto verbosity = Text(*text, "verbosity"); !verbosity.empty()) chat["verbosity"] = verbosity;
  }
  if (const auto* reasoning = Object(body, "reasoning")) {
    if (const auto effort = Text(*reasoning, "effort"); !effort.empty()) chat["reasoning_effort"] = effort;
  }
  // The limit changes its name on the way, and a value that is no number is dropped.
  if (const auto* v = body.if_contains("max_output_tokens"); v && v->is_number()) chat["max_tokens"] = *v;
  // Keys with the same meaning in a chat completion. The rest (include, truncation,
  // client_metadata, ...) say nothing a gateway could act on and are left out.
  for (const char* key : {"temperature", "top_p", "parallel_tool_calls", "metadata", "prompt_cache_key", "service_tier"}) {
    if (const auto* v = body.if_contains(key); v && !v->is_null()) chat[key] = *v;
  }
  if (const auto* v = body.if_contains("stream"); v && v->is_bool() && v->get_bool()) {
    chat["stream"] = true;
    // A streamed answer's usage comes only when asked for, in a last chunk of its own.
    chat["stream_options"] = bj::object({{"include_usage", true}}, sp);
  }
  // Only the top level is out of order (every object below was written in order), so the sort
  // moves a few members and otherwise only looks.
  bj::value wire(std::move(chat));
  // SortKeys works on a value, so the object is moved into one and back. All of them use the pool,
  // so no copy is made, and call.chat ends up holding the sorted request.
  json::SortKeys(wire);
  chat = std::move(wire.get_object());
  call.store = store;
  // Taken from the caller's body and not from the translated request, so the response repeats the
  // tools and the choice in the caller's own terms.
  call.echo = Echo(body);
  call.tools = std::move(req.offered);
  return call;
}

// The common frame of every response, whether in progress, ended or failed. The output has to hold
// objects only, and so do the content lists of its messages, as both are read without a check
// below.
bj::object ResponseObject(const ResponseHead& head, std::string_view status, bj::array output) {
  // Room for every member at once: each insertion into a full table would build it again.
  constexpr std::size_t kOwnMembers = 9;
  bj::object r;
  r.reserve(kOwnMembers + head.echo.size());
  r.emplace("id", head.id);
  r.emplace("object", "response");
  r.emplace("created_at", head.created_at);
  r.emplace("status", status);
  r.emplace("error", nullptr);
  r.emplace("incomplete_details", nullptr);
  // Emplace leaves a key that is already there alone, so a setting in the echo cannot replace the
  // id or the status set above.
  for (const auto& [key, value] : head.echo) r.emplace(key, value);
  const auto& items = r.emplace("output", std::move(output)).first->value().get_array();
  // What the SDKs compute: every output text of every message, in order.
  std::string text;
  for (const auto& item : items) {
    const auto& o = item.get_object();
    if (Text(o, "type") != "message") continue;
    if (const auto* content = Array(o, "content")) {
      for (const auto& part : *content) {
        if (Text(part.get_object(), "type") == "output_text") text += Text(part.get_object(), "text");
      }
    }
  }
  r.emplace("output_text", std::move(text));
  r.emplace("usage", nullptr);
  return r;
}

bj::object ResponseError(std::string_view code, std::string_view message) {
  return bj::object{{"code", code}, {"message", message}};
}

bj::object ResponseFromCompletion(const ResponseHead& head, std::string_view content) {
  // Read and dropped: what the response keeps of it is copied into the response's own values.
  auto parsed = json::Parse(content, {.pooled = true});
  // Each step gives null when the one before it did, so the single test of the message covers
  // content that does not parse, a missing or empty list of choices and a choice without a
  // message. Only the first choice is read.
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
  // The message takes its status from the finish reason, so an answer cut off by "length" is
  // marked incomplete. Text and refusal share one message, and with neither of them no message is
  // made, leaving just the calls.
  if (!parts.empty()) output.push_back(MessageItem(Ending(finish_reason).first, std::move(parts)));
  if (const auto* calls = Array(*message, "tool_calls")) {
    for (const auto& c : *calls) {
      if (!c.is_object()) continue;
      const auto* fn = Object(c.get_object(), "function");
      output.push_back(CallItem(head, "completed", Text(c.get_object(), "id"), fn ? Text(*fn, "name") : "",
                                fn ? Text(*fn, "arguments") : ""));
    }
  }
  return Ended(head, finish_reason, std::move(output), Object(*completion, "usage"));
}

// ---- stream ----

bj::object& ResponsesStream::event(std::string_view type, std::vector<bj::object>& events) {
  // The returned reference points into the vector and is good only until the next event is added,
  // so each event has to be filled in before another is begun. The number goes up by one per event
  // over the whole stream.
  events.push_back(bj::object{{"type", type}, {"sequence_number", sequence_++}});
  return events.back();
}

void ResponsesStream::start(std::vector<bj::object>& events) {
  started_ = true;
  // The output is passed as a copy, as the stream goes on filling its own. Both opening events
  // carry the same response.
  const auto r = ResponseObject(head_, "in_progress", output_);
  event("response.created", events)["response"] = r;
  event("response.in_progress", events)["response"] = r;
}

// A chunk that is not a JSON object is passed over without an event and does not start the stream.
// The first object does, whatever it holds. Within one chunk the text is handled before the calls.
Error ResponsesStream::Chunk(std::string_view chunk, std::vector<bj::object>& events) {
  auto parsed = json::Parse(chunk);
  if (!parsed || !parsed->is_object()) return {};
  const auto& c = parsed->get_object();
  if (!started_) start(events);
  // Read before the choices are checked, because the chunk that brings the usage may have an empty
  // list of them. It is copied, as the parsed chunk is gone when this returns.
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
  // A missing index reads as 0, so the pieces from a gateway that sends none all join one call. 1
  // and 1.0 give the same index, while 1.5 and "1" give none.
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
  // Compared by subtraction, so that the sum cannot overflow; text_bytes_ stays within the limit,
  // so the difference cannot wrap either. With a limit of 10 and 8 bytes held, a piece of 2 passes
  // and one of 3 is refused. Text and call arguments share this count.
  if (delta.size() > kMaxStreamedText - text_bytes_) return TooMuchText();
  text_bytes_ += delta.size();
  // The open items are either one message or a number of calls, not both: this branch closes the
  // calls before it opens a message, and toolCall closes the message before it opens a call.
  // Looking at the last one is therefore enough.
  if (open_.empty() || open_.back().tool) {
    // Text after tool calls is a message of its own.
    closeAll(events);
    output_.push_back(MessageItem("in_progress", bj::array{}));
    // Keeps the item's place in the output and not a pointer to it, since the output may move in
    // memory as it grows.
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
  // The text is gathered here and not in the item, whose content stays empty until closeStep fills
  // it in.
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
  // The pieces of several calls may come mixed, so each is matched to its open call by index. A
  // message has no index and cannot match.
  auto open = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.tool == index; });
  if (open == open_.end()) {
    // A message before the calls is complete once they begin.
    if (!open_.empty() && !open_.back().tool) closeAll(events);
    // The name and the id are read from a call's first piece only; they decide the item's kind and
    // are not looked at again in later pieces.
    const auto name = fn ? Text(*fn, "name") : std::string_view();
    output_.push_back(CallItem(head_, "in_progress", Text(delta, "id"), name, ""));
    open_.push_back(Open{output_.size() - 1, {}, index, Offered(head_, name)});
    open = std::prev(open_.end());
    auto& added = event("response.output_item.added", events);
    added["output_index"] = open->index;
    added["item"] = output_.back();
  }
  // The first piece often brings the name alone; the item has been announced by then and there is
  // nothing to add.
  if (arguments.empty()) return {};
  open->text += arguments;
  // A custom tool's input and a shell's command are known once the whole arguments are.
  if (open->offered && open->offered->kind != OfferedTool::Kind::Function) return {};
  auto& e = event("response.function_call_arguments.delta", events);
  e["item_id"] = output_[open->index].get_object().at("id");
  e["output_index"] = open->index;
  e["delta"] = arguments;
  return {};
}

// Does one step of closing an item and returns true once the item is done; closed remembers the
// step between calls. A message takes three calls (text done, part done, item done) and a plain
// function two. A custom tool or shell call is finished in one. The whole text goes into the item
// at the last step, just before it is sent.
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
  } else if (o.offered && o.offered->kind == OfferedTool::Kind::Custom) {
    auto input = CustomInput(o.text);
    auto& delta = event("response.custom_tool_call_input.delta", events);
    delta["item_id"] = id;
    delta["output_index"] = o.index;
    delta["delta"] = input;
    auto& done = event("response.custom_tool_call_input.done", events);
    done["item_id"] = id;
    done["output_index"] = o.index;
    done["input"] = input;
    item["input"] = std::move(input);
  } else if (o.offered && o.offered->kind == OfferedTool::Kind::LocalShell) {
    item["action"] = ShellAction(o.text);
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

// Closes the open items in the order they were opened, with all their steps at once. It is used in
// mid-stream, when an answer changes between text and calls.
void ResponsesStream::closeAll(std::vector<bj::object>& events) {
  for (auto& o : open_) {
    while (!closeStep(o, events)) {
    }
  }
  open_.clear();
}

// Has to be called until it returns false, which comes with the final event; another call would
// send that event again. With one open message it takes four calls: three for the steps of closing
// it and one for the end. A stream that saw no chunk takes two, the first sending the opening
// events.
bool ResponsesStream::Complete(std::vector<bj::object>& events) {
  if (!started_) {
    start(events);
    return true;
  }
  if (!open_.empty()) {
    if (closeStep(open_.front(), events)) open_.erase(open_.begin());
    return true;
  }
  // With no finish reason seen the response ends as completed, and with no usage seen its counts
  // are zeros.
  const bool cut = Ending(finish_reason_).first == "incomplete";
  const bj::object* usage = usage_.is_object() ? &usage_.get_object() : nullptr;
  event(cut ? "response.incomplete" : "response.completed", events)["response"] =
      Ended(head_, finish_reason_, output_, usage);
  return false;
}

void ResponsesStream::Fail(const bj::object& error, std::vector<bj::object>& events) {
  if (!started_) start(events);
  // Open items go into the failed response as incomplete, with no done events of their own. A
  // message or plain function keeps the text it got so far. Custom and shell calls have no
  // arguments member and stay with the empty input or command they began with.
  for (const auto& o : open_) {
    auto& item = output_[o.index].get_object();
    if (!o.tool) {
      item["content"] = bj::array{TextPart(o.text)};
    } else if (item.contains("arguments")) {
      item["arguments"] = o.text;
    }
    item["status"] = "incomplete";
  }
  open_.clear();
  auto r = ResponseObject(head_, "failed", output_);
  r["error"] = error;
  event("response.failed", events)["response"] = std::move(r);
}

// Writes server-sent events: a line with the type, a line with the JSON, and the empty line that
// ends the event. Each event has to have a type, as those made by ResponsesStream::event do.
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
