/*
 * Translates between the Messages API and the chat completions the relay speaks, and renders
 * failures in the caller's format. Request must run before Whole, Piece or End: it sets the
 * message id, the model name and the stream translator that they use. Render needs none of that
 * state, so it also serves a call refused before its body was read.
 */
#include "backend/user_agent/handler/anthropic_dialect.hpp"

#include "core/utils/id.hpp"
#include "core/utils/json.hpp"

namespace pellorand::handler {

namespace bj = boost::json;

std::string_view AnthropicDialect::Key(const server::Headers& header) {
  if (auto key = header.Get("x-api-key"); !key.empty()) return key;
  return handler::PresentedKey(header.Get("Authorization"));
}

Result<bj::value> AnthropicDialect::Request(bj::value body) {
  // The body must already be an object, as DecodeBody guarantees. The name is kept from the
  // caller's own request, before the relay may replace the model in the translated parameters.
  if (const auto* model = body.get_object().if_contains("model"); model && model->is_string()) {
    model_ = std::string(model->get_string());
  }
  id_ = "msg_" + NewId();
  stream_.emplace(id_, model_);
  return translate::MessagesRequest(body);
}

void AnthropicDialect::Begin(server::ReplyWriter& out, bool stream) {
  if (stream) {
    out.SetHeader("Content-Type", "text/event-stream; charset=utf-8");
    out.SetHeader("Cache-Control", "no-cache");
    out.SetHeader("Connection", "keep-alive");
  } else {
    out.SetHeader("Content-Type", "application/json");
  }
}

void AnthropicDialect::Whole(std::string_view content, std::string& out) {
  out += translate::MessagesWhole(content, id_, model_);
}

std::int64_t AnthropicDialect::Piece(std::string_view chunk, std::string& out) { return stream_->Piece(chunk, out); }

std::int64_t AnthropicDialect::End(std::string& out) { return stream_->End(out); }

MessagesFailure MessagesFailureOf(const Outcome& o) {
  using Kind = Outcome::Kind;
  using Why = Outcome::Refusal;
  if (o.kind == Kind::Refused) {
    switch (o.refusal) {
      case Why::Key:
      case Why::Login: return {401, "authentication_error"};
      case Why::Model: return {404, "not_found_error"};
      // The gateway cannot take the request now: the clients wait and try again.
      case Why::Gateway: return {529, "overloaded_error"};
      case Why::Body:
      case Why::None: return {400, "invalid_request_error"};
    }
  }
  // Outcomes other than a refusal end here, a gateway's own error among them. Render returns
  // before asking when the call was answered.
  return {500, "api_error"};
}

std::size_t AnthropicDialect::Render(const Outcome& o, server::ReplyWriter& out, bool stream) {
  if (o.kind == Outcome::Kind::Answered) return 0;
  const auto failure = MessagesFailureOf(o);
  // A gateway's record is told by its code and message, not its JSON.
  const std::string_view message = o.kind == Outcome::Kind::GatewayError ? o.summary : o.text;
  const auto error = translate::MessagesError(failure.type, message);
  std::string bytes;
  if (out.Written()) {
    // The stream has begun: its status went out, and the failure ends it as an event.
    translate::AppendMessagesEvent(bytes, "error", error);
    out.Write(bytes);
    out.Flush();
    return bytes.size();
  }
  // Append returns an error when it fails; the partial text is then dropped, and the status goes
  // out with an empty body.
  if (json::Append(bytes, error)) bytes.clear();
  out.SetHeader("Content-Type", "application/json");
  out.SetStatus(failure.status);
  out.Write(bytes);
  return bytes.size();
}

}  // namespace pellorand::handler
