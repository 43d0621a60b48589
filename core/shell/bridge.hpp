#pragma once
// The page's side of the bound methods, and the messages that carry a call to native code and its
// outcome back. Text in, text out, so the rules can be tested without a web view.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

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

// A fresh secret known only to native code and the bridge script of our own page: a frame that
// reaches the message channel without it (another origin in an iframe) cannot make calls.
std::string NewNonce();

// The script run before any of the page's: defines window.pellorand with `config` (the given JSON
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
