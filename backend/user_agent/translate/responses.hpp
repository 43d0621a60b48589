#pragma once
// The Responses API in terms of chat completions, which is all a gateway speaks: a caller's request
// becomes a chat-completion body, and the gateway's answer, whole or piece by piece, becomes a
// response object or the Responses event stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/utils/error.hpp"

namespace pellorand::translate {

// A tool the caller offered that the gateway sees as a plain function, and whose calls go back in
// the tool's own shape: a function inside a namespace, a free-form (custom) tool, the local shell.
struct OfferedTool {
  enum class Kind { Function, Custom, LocalShell };
  Kind kind = Kind::Function;
  std::string name;       // the caller's name for it
  std::string namespace_;  // the namespace it came in, "" for none
};
// By the function name the gateway sees. Plain functions are not listed: they need no translation.
using OfferedTools = std::unordered_map<std::string, OfferedTool>;

// What one call to the Responses API asks for.
struct ResponsesCall {
  boost::json::object chat;  // the chat-completion body the gateway gets (wire form: keys in byte order)
  boost::json::object echo;  // the settings a response object repeats to its caller
  boost::json::array input;  // this call's input as items (a text input is one user message)
  bool store = true;         // false: the response may not be continued later
  std::shared_ptr<const OfferedTools> tools;  // null when every tool is a plain function
};

// The caller's body (as decoded for the relay) with `earlier`, the items of the conversation it
// continues (none without previous_response_id). Item references must be resolved already. Fails
// with the text the caller gets for a request this translation cannot carry.
Result<ResponsesCall> FromResponsesRequest(const boost::json::object& body, const boost::json::array& earlier);

// The identity and settings a response object carries around its output.
struct ResponseHead {
  std::string id;
  std::int64_t created_at = 0;
  boost::json::object echo;
  // How the gateway's calls of the caller's own kinds of tool go back; null for none.
  std::shared_ptr<const OfferedTools> tools;
};

// A response object with `status` ("completed", "incomplete", "failed" or "in_progress") around
// `output`, its output_text as the SDKs compute it; no error, no usage (set them on the result).
boost::json::object ResponseObject(const ResponseHead& head, std::string_view status, boost::json::array output);

// The response to a gateway's whole chat-completion answer (its JSON text). An answer that is no
// chat completion is a failed response that says so.
boost::json::object ResponseFromCompletion(const ResponseHead& head, std::string_view content);

// The error a failed response carries.
boost::json::object ResponseError(std::string_view code, std::string_view message);

// The most text (message texts and call arguments together) a streamed answer may carry: what a
// whole answer may, one gateway message.
inline constexpr std::size_t kMaxStreamedText = std::size_t{32} << 20;

// A streamed answer: chat-completion chunks in, Responses events out, each with its sequence number.
// The response opens with the first chunk (response.created, response.in_progress) and the output
// items open and close as text and tool calls come and go.
class ResponsesStream {
 public:
  explicit ResponsesStream(ResponseHead head) : head_(std::move(head)) {}

  // The events of one chat-completion chunk (its JSON text); a piece that is no chunk adds none.
  // Fails (adding no event) for a tool call whose index is no whole number, and for text beyond
  // kMaxStreamedText: the answer cannot go on.
  Error Chunk(std::string_view chunk, std::vector<boost::json::object>& events);
  // The gateway's last piece came: open items close, then response.completed (or
  // response.incomplete when the answer was cut short). One event per call, true while more
  // follow: each closing event repeats the text, so a writer sends one before it asks for the next.
  bool Complete(std::vector<boost::json::object>& events);
  // The answer broke off: response.failed with the error, the output so far marked incomplete.
  void Fail(const boost::json::object& error, std::vector<boost::json::object>& events);

  bool Started() const { return started_; }
  // The output items so far (closed ones complete).
  const boost::json::array& Output() const { return output_; }

 private:
  struct Open {
    std::size_t index;  // into output_
    std::string text;   // the message's text, or the call's arguments
    // The chat tool call's index, any whole number; none for a message.
    std::optional<std::int64_t> tool;
    const OfferedTool* offered = nullptr;  // a call of a tool of the caller's own kind
    int closed = 0;                        // closing events sent
  };
  void start(std::vector<boost::json::object>& events);
  Error text(std::string_view delta, std::vector<boost::json::object>& events);
  Error toolCall(const boost::json::object& delta, std::vector<boost::json::object>& events);
  // The next closing event of the item; true when it was the last.
  bool closeStep(Open& item, std::vector<boost::json::object>& events);
  void closeAll(std::vector<boost::json::object>& events);
  boost::json::object& event(std::string_view type, std::vector<boost::json::object>& events);

  ResponseHead head_;
  bool started_ = false;
  std::int64_t sequence_ = 0;
  boost::json::array output_;
  std::vector<Open> open_;  // in the order they opened
  std::size_t text_bytes_ = 0;
  std::string finish_reason_;
  boost::json::value usage_;
};

// "event: <type>\ndata: <json>\n\n" for each event.
void AppendResponseEvents(std::string& out, const std::vector<boost::json::object>& events);

}  // namespace pellorand::translate
