#pragma once
// The Anthropic Messages API spoken over the gateways' chat completions: a caller's message request
// becomes a chat-completion request, and the gateway's completion (whole, or chunk by chunk) becomes
// the message, or the message's stream events, that the Anthropic clients read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand::translate {

// The chat-completion request for a Messages API request. A failure's text is what the caller is
// told as an invalid request. Fields without a chat-completion counterpart (metadata other than
// the user id, thinking, cache_control, context_management, service tiers) are dropped, and so
// are Anthropic's own tools and the blocks they and the model's thinking leave in the history; a
// stream asks for usage.
Result<boost::json::value> MessagesRequest(const boost::json::value& body);

// The message `id` for a whole chat completion (its JSON text); `model` names it when the
// completion does not. Text that is no chat completion is the answer's text.
std::string MessagesWhole(std::string_view completion, std::string_view id, std::string_view model);

// The stop reason for a chat-completion finish reason (null for one that is not a text).
std::string_view StopReason(const boost::json::value& finish_reason);

// One server-sent event of the Messages API: "event: <type>\ndata: <json>\n\n".
void AppendMessagesEvent(std::string& out, std::string_view type, const boost::json::value& data);

// {"type":"error","error":{"type":…,"message":…}}.
boost::json::value MessagesError(std::string_view type, std::string_view message);

// The stream of one message, fed the gateway's chunks in order.
class MessagesStream {
 public:
  MessagesStream(std::string id, std::string model) : id_(std::move(id)), model_(std::move(model)) {}

  // The events of one chat-completion chunk (its JSON text), appended to `out`; their number.
  // The first call starts the message.
  std::int64_t Piece(std::string_view chunk, std::string& out);
  // The events that end the message: the open block's end, the stop reason and usage, the stop.
  std::int64_t End(std::string& out);

 private:
  enum class Block { None, Text, Thinking, ToolUse };
  std::int64_t start(std::string& out);
  std::int64_t open(Block kind, boost::json::value content_block, std::string& out);
  std::int64_t close(std::string& out);
  std::int64_t delta(boost::json::value d, std::string& out);

  std::string id_;
  std::string model_;
  bool started_ = false;
  Block block_ = Block::None;
  std::int64_t index_ = -1;       // of the open content block
  std::int64_t tool_index_ = -1;  // the chat-completion index of the open tool call
  std::string stop_reason_ = "end_turn";
  std::optional<std::string> stop_sequence_;
  std::int64_t input_tokens_ = 0;
  std::int64_t output_tokens_ = 0;
};

// An estimate of a request's input tokens, for count_tokens: there is no tokenizer here, so about
// four bytes of the request's text (prompts, tool schemas) to a token, and a little per message.
Result<std::int64_t> EstimateInputTokens(const boost::json::value& body);

}  // namespace pellorand::translate
