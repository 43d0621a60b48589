#pragma once
// The page's side of the bound methods, and the messages that carry a call to native code and its
// outcome back. Text in, text out, so the rules can be tested without a web view.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "core/shell/shell.hpp"
#include "core/utils/error.hpp"

namespace pellorand::shell {

// The channel the page posts calls on: window.webkit.messageHandlers.<kMessageChannel>.
inline constexpr std::string_view kMessageChannel = "pellorand";

struct Call {
  std::string page;  // the calling document's own id: results reach only the document that asked
  std::int64_t id = 0;
  std::string object;
  std::string method;
  boost::json::array args;
};

// Bound object names with their method names, in the order they are published.
using MethodNames = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Names must be non-empty, objects distinct, and methods distinct within their object.
Error CheckNames(const MethodNames& objects);

// The bound objects as a backend keeps them: their names in the order they are published, and
// each method by its object's name and its own.
class MethodTable {
 public:
  using Methods = std::map<std::string, std::map<std::string, BoundMethod, std::less<>>, std::less<>>;

  explicit MethodTable(std::vector<BoundObject> objects);
  const MethodNames& Names() const { return names_; }
  const Methods& All() const { return methods_; }
  // nullptr for a method that is not bound.
  const BoundMethod* Find(std::string_view object, std::string_view method) const;

 private:
  MethodNames names_;
  Methods methods_;
};

// The text of what a bound method or a hook threw.
std::string ExceptionText(std::exception_ptr e);

// The end of a backend's run: "startup: ..." when the start-up hook failed (`startup_failure`),
// else the shutdown hook run, "shutdown: ..." when it throws.
Error FinishHooks(const Hooks& hooks, const std::string& startup_failure);

// The script run before any of the page's (`nonce`: a fresh NewSecret() known only to native code
// and this script, so that a frame reaching the message channel without it, another origin in an
// iframe, cannot make calls): defines window.pellorand with `config` (the given JSON
// text; empty gives null), `api.<Object>.<Method>(...args)` and `call(object, method, ...args)`,
// each returning a Promise. Fails when the configuration is not JSON.
Result<std::string> BridgeScript(std::string_view nonce, const MethodNames& objects, std::string_view config_json);

// One posted call: the JSON text {"nonce", "page", "id", "object", "method", "args"}. Fails for
// anything else, including a message that does not carry the nonce.
Result<Call> ParseCall(std::string_view message, std::string_view nonce);

// The script that settles the promise of call `id` of document `page`: resolved with the value, or
// rejected with an Error whose message is the failure's text. Another document ignores it.
std::string SettleScript(std::string_view page, std::int64_t id, const Result<boost::json::value>& result);

}  // namespace pellorand::shell
