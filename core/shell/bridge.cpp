/*
 * Turns bound methods into a script for the page, reads the calls that script posts, and writes
 * the script that answers each one. A call begins in the page's `call`, which files a promise
 * under a new id and posts JSON. ParseCall checks that text and fills a Call, and SettleScript
 * later names the same page and id, so the page finds the promise again. BridgeScript and
 * ParseCall must be given the same nonce, or each call is refused.
 */
#include "core/shell/bridge.hpp"

#include <set>

#include <boost/json/string.hpp>

#include "core/utils/json.hpp"

namespace pellorand::shell {
namespace {

namespace bj = boost::json;

// Not an identifier the page would pick; defined non-writable so page code cannot replace it.
constexpr std::string_view kSettleFunction = "__pellorandSettle";

std::string JsString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

}  // namespace

// Stops at the first fault. Run it before a table's names are published: MethodTable would list a
// repeated method twice but keep only the later function.
Error CheckNames(const MethodNames& objects) {
  std::set<std::string_view> seen_objects;
  for (const auto& [object, methods] : objects) {
    if (object.empty()) return Error("bound object without a name");
    if (!seen_objects.insert(object).second) return Errorf("bound object {} appears twice", object);
    std::set<std::string_view> seen_methods;
    for (const auto& method : methods) {
      if (method.empty()) return Errorf("bound object {} has a method without a name", object);
      if (!seen_methods.insert(method).second) return Errorf("bound object {} repeats method {}", object, method);
    }
  }
  return {};
}

MethodTable::MethodTable(std::vector<BoundObject> objects) {
  for (auto& object : objects) {
    auto& names = names_.emplace_back(object.name, std::vector<std::string>{});
    // methods_ sorts by name, so the publishing order survives only in names_.
    auto& table = methods_[object.name];
    for (auto& [name, fn] : object.methods) {
      names.second.push_back(name);
      table[name] = std::move(fn);
    }
  }
}

// The result points into methods_, which only the constructor fills, so it stays good as long as
// the table does. The maps' std::less<> lets a view be looked up without building a string.
const BoundMethod* MethodTable::Find(std::string_view object, std::string_view method) const {
  const auto o = methods_.find(object);
  if (o == methods_.end()) return nullptr;
  const auto m = o->second.find(method);
  return m == o->second.end() ? nullptr : &m->second;
}

// `e` must not be null, since std::rethrow_exception requires an exception. The text is empty when
// what() is.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// An empty startup_failure means that start-up succeeded, so a caller must replace an empty
// exception text before passing it. After a failed start-up the shutdown hook is not run.
Error FinishHooks(const Hooks& hooks, const std::string& startup_failure) {
  if (!startup_failure.empty()) return Errorf("startup: {}", startup_failure);
  if (!hooks.on_shutdown) return {};
  try {
    hooks.on_shutdown();
  } catch (...) {
    return Errorf("shutdown: {}", ExceptionText(std::current_exception()));
  }
  return {};
}

Result<std::string> BridgeScript(std::string_view nonce, const MethodNames& objects, std::string_view config_json) {
  // A default value is JSON null, which is what an empty config_json publishes.
  bj::value config;
  if (!config_json.empty()) {
    auto parsed = json::Parse(config_json);
    if (!parsed) return Errorf("page config: {}", parsed.error().Text());
    config = std::move(*parsed);
  }
  // Encoded anew from the parsed value, so the script does not receive the caller's raw text.
  auto config_text = json::Encode(config);
  if (!config_text) return Errorf("page config: {}", config_text.error().Text());

  // Pairs in an array keep the order: object App with methods List and Open becomes
  // [["App",["List","Open"]]], from which the script builds api.App.List and api.App.Open.
  bj::array names;
  for (const auto& [object, methods] : objects) {
    bj::array m;
    for (const auto& method : methods) m.emplace_back(method);
    names.emplace_back(bj::array{bj::value(object), bj::value(std::move(m))});
  }
  auto names_text = json::Encode(names);
  if (!names_text) return names_text.error();

  std::string s;
  s += "(() => {\n";
  s += "  const nonce = " + JsString(nonce) + ";\n";
  // Taken now, before any page script runs, so later changes to window.webkit do not matter.
  s += "  const channel = window.webkit.messageHandlers[" + JsString(kMessageChannel) + "];\n";
  // Results are evaluated in whatever document the view shows by then; this id lets a reloaded
  // page ignore the results meant for its predecessor.
  s += R"JS(  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  // A lone surrogate would make the message unreadable as JSON on the native side, and the call
  // would never settle: such text crosses with U+FFFD in its place.
  const wellFormed = (key, value) =>
    typeof value === "string" && value.isWellFormed && !value.isWellFormed() ? value.toWellFormed() : value;
  const pending = new Map();
  let next = 1;
  const call = (object, method, ...args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      channel.postMessage(JSON.stringify({ nonce, page, id, object: String(object), method: String(method), args },
                                         wellFormed));
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
  const settle = (to, id, ok, value) => {
    if (to !== page) return;
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(new Error(value));
  };
  const api = {};
)JS";
  s += "  for (const [object, methods] of " + *names_text + ") {\n";
  s += R"JS(    const o = {};
    for (const method of methods) o[method] = (...args) => call(object, method, ...args);
    api[object] = Object.freeze(o);
  }
)JS";
  // Only `value` is given, so the property can be neither reassigned nor redefined; running the
  // script twice in one document would throw here.
  s += "  Object.defineProperty(window, " + JsString(kSettleFunction) + ", { value: settle });\n";
  s += "  Object.defineProperty(window, \"pellorand\", { value: Object.freeze({ config: " + *config_text +
       ", api: Object.freeze(api), call }) });\n";
  s += "})();\n";
  return s;
}

Result<Call> ParseCall(std::string_view message, std::string_view nonce) {
  auto parsed = json::Parse(message);
  if (!parsed) return Errorf("malformed call: {}", parsed.error().Text());
  const auto* o = parsed->if_object();
  if (!o) return Error("malformed call: not an object");
  const auto* n = o->if_contains("nonce");
  if (!n || !n->is_string() || n->get_string() != nonce) return Error("call from an unknown sender");

  Call c;
  const auto* page = o->if_contains("page");
  if (!page || !page->is_string()) return Error("malformed call: page");
  c.page = page->get_string();
  const auto* id = o->if_contains("id");
  // The script counts ids from 1. Boost.JSON holds 1.5 as a double, so a fraction fails is_int64
  // too.
  if (!id || !id->is_int64() || id->get_int64() <= 0) return Error("malformed call: id");
  c.id = id->get_int64();
  const auto* object = o->if_contains("object");
  const auto* method = o->if_contains("method");
  if (!object || !object->is_string() || !method || !method->is_string()) {
    return Error("malformed call: object and method");
  }
  c.object = object->get_string();
  c.method = method->get_string();
  const auto* args = o->if_contains("args");
  if (!args || !args->is_array()) return Error("malformed call: args");
  c.args = args->get_array();
  return c;
}

// With page "k3" and id 7, the value true ends in ("k3",7,true,true); and the failure "no" in
// ("k3",7,false,"no");
std::string SettleScript(std::string_view page, std::int64_t id, const Result<bj::value>& result) {
  bool ok = result.ok();
  std::string value;
  if (ok) {
    auto encoded = json::Encode(*result);
    if (encoded) {
      value = std::move(*encoded);
    } else {
      // A result that cannot be encoded becomes a rejection; without an answer the page's promise
      // would stay pending.
      ok = false;
      value = JsString("encode result: " + encoded.error().Text());
    }
  } else {
    value = JsString(result.error().Text());
  }
  // The guard covers a result that arrives after the page navigated away from our bridge.
  std::string s = "window." + std::string(kSettleFunction) + " && window." + std::string(kSettleFunction) + "(";
  s += JsString(page);
  s += ',';
  s += std::to_string(id);
  s += ok ? ",true," : ",false,";
  s += value;
  s += ");";
  return s;
}

}  // namespace pellorand::shell
