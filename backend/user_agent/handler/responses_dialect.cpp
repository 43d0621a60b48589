/*
 * Translates between Responses API callers and the chat completions the gateway speaks, in both
 * directions. Request runs first and sets the head, the store flag and the conversation so far,
 * which the later calls rely on. An answer then passes either through Whole, or through Piece for
 * each chunk, End once and More until it returns 0. A completed answer ends in keep, which hands
 * the conversation on so that a later request can continue it. Failures end in Render, as an error
 * object or as closing events of a stream already begun.
 */
#include "backend/user_agent/handler/responses_dialect.hpp"

#include <fmt/format.h>

#include "core/utils/id.hpp"
#include "core/utils/json.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::handler {

namespace bj = boost::json;

namespace {

OpenAIError ToOpenAIError(const Outcome& o) {
  using Kind = Outcome::Kind;
  using Why = Outcome::Refusal;
  switch (o.kind) {
    case Kind::Refused:
      switch (o.refusal) {
        case Why::Key:
          return {401, "invalid_request_error", o.text, "", "invalid_api_key"};
        case Why::Login:
          // The key is good, but nobody is logged in to the program: the code says which.
          return {401, "invalid_request_error", o.text, "", "not_logged_in"};
        case Why::Model:
          return {404, "invalid_request_error", o.text, "model", "model_not_found"};
        case Why::Gateway:
          return {503, "server_error", o.text, "", "gateway_unavailable"};
        case Why::Body:
        case Why::None:
          break;
      }
      // Body and None land here. The param names "model" only when the outcome's code is
      // model_required; otherwise it is empty and encoded as null.
      return {400, "invalid_request_error", o.text, o.code == agent::Errc::model_required ? "model" : "", ""};
    case Kind::GatewayError: {
      // The gateway's own record: its code and message, as the caller's SDK shows them.
      OpenAIError e{502, "server_error", o.text, "", "gateway_error"};
      // Text that does not parse as a JSON object stays whole as the message, with the code
      // "gateway_error". A record holding a message and a non-empty code replaces both, still
      // under status 502.
      if (auto record = json::Parse(o.text); record && record->is_object()) {
        const auto& r = record->get_object();
        if (const auto* m = r.if_contains("message"); m && m->is_string()) e.message = m->get_string();
        if (const auto* c = r.if_contains("code"); c && c->is_string() && !c->get_string().empty()) {
          e.code = c->get_string();
        }
      }
      return e;
    }
    case Kind::Timeout:
      return {504, "server_error", o.text, "", "timeout"};
    case Kind::TooSlow:
      return {408, "invalid_request_error", o.text, "", "caller_too_slow"};
    case Kind::Canceled:
    case Kind::Answered:
      break;
  }
  return {503, "server_error", o.text, "", ""};
}

std::string EncodeOpenAIError(const OpenAIError& e) {
  const auto text_or_null = [](const std::string& s) { return s.empty() ? bj::value(nullptr) : bj::value(s); };
  const bj::value v = bj::object{{"error", bj::object{{"message", e.message},
                                                       {"type", e.type},
                                                       {"param", text_or_null(e.param)},
                                                       {"code", text_or_null(e.code)}}}};
  auto text = json::Encode(v);
  return text ? std::move(text).value() : std::string();
}

}  // namespace

Result<bj::value> ResponsesDialect::Request(bj::value body) {
  // get_object does not check the kind, so the body must already be known to be an object.
  auto& b = body.get_object();
  bj::array earlier;
  // A null id counts as absent. This refusal leaves not_found_ unset, so Render words it by the
  // outcome alone.
  if (const auto* prev = b.if_contains("previous_response_id"); prev && !prev->is_null() && !prev->is_string()) {
    return Error("previous_response_id must be a text");
  }
  if (const auto* prev = b.if_contains("previous_response_id"); prev && prev->is_string()) {
    auto kept = conversations_.Conversation(prev->get_string());
    if (!kept) {
      // Render takes this in place of the general 400 when the outcome's refusal is Body.
      not_found_ = OpenAIError{404, "invalid_request_error",
                               fmt::format("Previous response with id '{}' not found.", std::string_view(prev->get_string())),
                               "previous_response_id", "previous_response_not_found"};
      return Error(not_found_->message);
    }
    earlier = std::move(*kept);
  }
  // Items of earlier responses named by id stand for themselves.
  if (auto* input = b.if_contains("input"); input && input->is_array()) {
    for (auto& item : input->get_array()) {
      if (!item.is_object()) continue;
      if (const auto* type = item.get_object().if_contains("type");
          !type || !type->is_string() || type->get_string() != "item_reference") {
        continue;
      }
      // A reference whose id is missing or no string is refused like an unknown one, with an empty
      // id in the message.
      const auto* id = item.get_object().if_contains("id");
      std::optional<bj::value> found;
      if (id && id->is_string()) found = conversations_.Item(id->get_string());
      if (!found) {
        not_found_ = OpenAIError{404, "invalid_request_error",
                                 fmt::format("Item with id '{}' not found.",
                                             id && id->is_string() ? std::string_view(id->get_string()) : ""),
                                 "input", "item_not_found"};
        return Error(not_found_->message);
      }
      item = *found;
    }
  }
  auto call = translate::FromResponsesRequest(b, earlier);
  if (!call) return call.error();
  // The new id goes out in the response and is also the one keep files the conversation under.
  head_ = translate::ResponseHead{"resp_" + NewId(), NowUnix(), std::move(call->echo), std::move(call->tools)};
  store_ = call->store;
  // Moved only now, since the translation above still reads it. With 4 earlier items and 1 new,
  // conversation_ holds 5.
  conversation_ = std::move(earlier);
  for (auto& item : call->input) conversation_.push_back(std::move(item));
  return bj::value(std::move(call->chat));
}

void ResponsesDialect::Begin(server::ReplyWriter& out, bool stream) {
  // The chat route's headers serve events and JSON alike.
  ChatDialect().Begin(out, stream);
}

void ResponsesDialect::keep(bj::array output) {
  if (!store_) return;
  // Kept once, at the end of the call: the conversation is no longer needed here.
  bj::array items = std::move(conversation_);
  // Tells Keep how many items at the end are this answer's: 5 items before and 2 of output are
  // passed as 7 with n = 2.
  const auto n = output.size();
  items.reserve(items.size() + n);
  for (auto& item : output) items.push_back(std::move(item));
  conversations_.Keep(head_.id, std::move(items), n);
}

// A failed response is still written to the caller, but not kept.
void ResponsesDialect::Whole(std::string_view content, std::string& out) {
  bj::value r(translate::ResponseFromCompletion(head_, content));
  (void)json::Append(out, r);
  // Written first, so that the output items move into the kept conversation rather than be copied.
  if (r.at("status").get_string() != "failed") keep(std::move(r.at("output").get_array()));
}

// Drains events_, which Piece, More and Render fill; the count must be taken before the clear.
std::int64_t ResponsesDialect::write(std::string& out) {
  translate::AppendResponseEvents(out, events_);
  const auto n = static_cast<std::int64_t>(events_.size());
  events_.clear();
  return n;
}

std::int64_t ResponsesDialect::Piece(std::string_view chunk, std::string& out) {
  if (!stream_) stream_.emplace(head_);
  // Events made before a failure are still written; the relay sends them, then asks Broken and
  // stops.
  if (auto err = stream_->Chunk(chunk, events_)) broken_ = std::move(err);
  return write(out);
}

std::int64_t ResponsesDialect::End(std::string& out) {
  // A stream may end without any piece, and More dereferences stream_.
  if (!stream_) stream_.emplace(head_);
  closing_ = true;
  return More(out);
}

std::int64_t ResponsesDialect::More(std::string& out) {
  if (!closing_) return 0;
  // True means another batch follows. If Complete gives true, then false, End writes the first
  // batch, More the second, and the next More returns 0. The conversation is thus kept once, with
  // the last batch.
  closing_ = stream_->Complete(events_);
  if (!closing_) keep(stream_->Output());
  return write(out);
}

std::size_t ResponsesDialect::Render(const Outcome& o, server::ReplyWriter& out, bool /*stream*/) {
  if (o.kind == Outcome::Kind::Answered) return 0;
  const OpenAIError e = o.refusal == Outcome::Refusal::Body && not_found_ ? *not_found_ : ToOpenAIError(o);
  std::string bytes;
  if (out.Written() && stream_) {
    // Events went out: the stream ends as the API ends a response that broke off.
    stream_->Fail(translate::ResponseError(e.code.empty() ? "server_error" : e.code, e.message), events_);
    write(bytes);
    out.Write(bytes);
    out.Flush();
    return bytes.size();
  }
  bytes = EncodeOpenAIError(e);
  // Begin may already have chosen the event-stream type, as when the gateway's first reply is an
  // error, but this body is JSON.
  out.SetHeader("Content-Type", "application/json");
  out.SetStatus(e.status);
  out.Write(bytes);
  return bytes.size();
}

}  // namespace pellorand::handler
