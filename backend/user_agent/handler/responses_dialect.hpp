#pragma once
// The Responses API (POST /v1/responses) around the relay: the caller's request becomes the
// chat completion the gateway gets, and its answer becomes a response object or event stream.
#include <optional>
#include <string>

#include "backend/user_agent/handler/relay.hpp"
#include "backend/user_agent/translate/conversations.hpp"
#include "backend/user_agent/translate/responses.hpp"

namespace pellorand::handler {

// A failure as the OpenAI error object tells it: {"error":{"message","type","param","code"}} with
// the status its SDKs map to their own error classes.
struct OpenAIError {
  int status = 400;
  std::string type;
  std::string message;
  std::string param;  // empty: null
  std::string code;   // empty: null
};

class ResponsesDialect final : public Dialect {
 public:
  // Continues the conversations kept there, and keeps this one when it completes.
  explicit ResponsesDialect(translate::Conversations& conversations) : conversations_(conversations) {}

  std::string_view PresentedKey(const server::Headers& header) const override { return ChatDialect::Key(header); }
  Result<boost::json::value> Request(boost::json::value body) override;
  void Begin(server::ReplyWriter& out, bool stream) override;
  void Whole(std::string_view content, std::string& out) override;
  std::int64_t Piece(std::string_view chunk, std::string& out) override;
  std::int64_t End(std::string& out) override;
  std::int64_t More(std::string& out) override;
  Error Broken() const override { return broken_; }
  std::size_t Render(const Outcome& outcome, server::ReplyWriter& out, bool stream) override;

 private:
  void keep(boost::json::array output);
  std::int64_t write(std::string& out);

  translate::Conversations& conversations_;
  translate::ResponseHead head_;
  boost::json::array conversation_;  // the items up to this answer
  bool store_ = true;
  std::optional<translate::ResponsesStream> stream_;
  std::vector<boost::json::object> events_;
  bool closing_ = false;  // closing events remain after End
  Error broken_;
  // Request's refusal when it named something unknown, which the API answers as not found.
  std::optional<OpenAIError> not_found_;
};

}  // namespace pellorand::handler
