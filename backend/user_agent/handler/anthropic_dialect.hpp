#pragma once
// The Anthropic Messages API around the relay: the caller's message request goes to the gateway as a
// chat completion, and the gateway's answer comes back as a message or its stream of events.
#include <optional>
#include <string>

#include "backend/user_agent/handler/relay.hpp"
#include "backend/user_agent/translate/anthropic.hpp"

namespace pellorand::handler {

class AnthropicDialect final : public Dialect {
 public:
  // x-api-key, else what follows "Bearer " in Authorization.
  static std::string_view Key(const server::Headers& header);
  std::string_view PresentedKey(const server::Headers& header) const override { return Key(header); }
  Result<boost::json::value> Request(boost::json::value body) override;
  void Begin(server::ReplyWriter& out, bool stream) override;
  void Whole(std::string_view content, std::string& out) override;
  std::int64_t Piece(std::string_view chunk, std::string& out) override;
  std::int64_t End(std::string& out) override;
  std::size_t Render(const Outcome& outcome, server::ReplyWriter& out, bool stream) override;

 private:
  std::string id_;
  std::string model_;
  std::optional<translate::MessagesStream> stream_;
};

// The status and error type a caller of the Messages API gets for an outcome that is no answer.
struct MessagesFailure {
  int status;
  std::string_view type;
};
MessagesFailure MessagesFailureOf(const Outcome& o);

}  // namespace pellorand::handler
