#include "backend/user_agent/handler/relay.hpp"

#include "core/utils/json.hpp"

namespace pellorand::handler {

namespace {

// An error record as the caller gets it: compact JSON, no line feed.
std::string EncodeError(const gateway::ErrorResponse& err) {
  auto text = json::Encode(gateway::ToJson(err));
  return text ? std::move(text).value() : std::string();
}

Outcome FromWaitError(const Error& err) {
  if (err.Code() == agent::Errc::timeout) return Outcome::Failed(Outcome::Kind::Timeout, err.Text());
  if (err.Code() == agent::Errc::caller_too_slow) return Outcome::Failed(Outcome::Kind::TooSlow, err.Text());
  return Outcome::Failed(Outcome::Kind::Canceled, err.Text());
}

}  // namespace

boost::asio::awaitable<Outcome> RelayToCaller(ReplySource& replies, server::ReplyWriter& out, Dialect& dialect,
                                             bool stream, Tally& tally, logging::Logger& log) {
  bool began = false;
  std::string bytes;
  for (;;) {
    auto reply = co_await replies.Next();
    if (!reply) co_return FromWaitError(reply.error());
    if (!began) {
      // They take effect with the first bytes written.
      dialect.Begin(out, stream);
      began = true;
    }
    if (const auto* err = std::get_if<gateway::ErrorResponse>(&*reply)) {
      Outcome o{Outcome::Kind::GatewayError, EncodeError(*err), err->Code + ": " + err->Message};
      log.Error(stream ? "stream request answered with an error" : "error handling non-stream request",
                {{"error", o.text}});
      co_return o;
    }
    const auto& resp = std::get<gateway::LLMResponse>(*reply);
    bytes.clear();
    if (!stream) {
      // Only the first reply answers, whatever its flags; later pieces are dropped.
      if (log.IsTrace()) log.Trace("non-stream request handled successfully", {{"response", resp.Content}});
      dialect.Whole(resp.Content, bytes);
      out.SetStatus(200);
      out.Write(bytes);
      tally.Wrote(bytes.size(), 0);
      log.Info("non-stream request handled successfully");
      co_return Outcome{Outcome::Kind::Answered, {}, "ok"};
    }
    if (log.IsTrace()) log.Trace("stream request handled successfully", {{"response", resp.Chunk}});
    const auto send = [&](std::int64_t events) {
      if (bytes.empty()) return;
      out.Write(bytes);
      out.Flush();
      tally.Wrote(bytes.size(), events);
      bytes.clear();
    };
    // A caller who reads slowly holds the relay back here, and the gateway's replies wait in the
    // request's own queue (which ends the request when it overflows).
    const auto caught_up = [&]() -> boost::asio::awaitable<bool> {
      if (out.Unsent() <= kUnreadReplyBytes) co_return true;
      co_return co_await out.Drained(kUnreadReplyBytes);
    };
    if (!resp.Chunk.empty()) send(dialect.Piece(resp.Chunk, bytes));
    if (Error broken = dialect.Broken()) {
      Outcome o{Outcome::Kind::GatewayError,
                EncodeError(gateway::ErrorResponse{std::string(gateway::kErrorCodeInternal), broken.Text(), {}}),
                std::string(gateway::kErrorCodeInternal) + ": " + broken.Text()};
      log.Error("stream request answered with an error", {{"error", o.text}});
      co_return o;
    }
    if (!resp.Done) {
      if (!co_await caught_up()) co_return Outcome::Failed(Outcome::Kind::Canceled, std::string(agent::kCanceled));
      continue;
    }
    send(dialect.End(bytes));
    for (;;) {
      if (!co_await caught_up()) co_return Outcome::Failed(Outcome::Kind::Canceled, std::string(agent::kCanceled));
      const std::int64_t more = dialect.More(bytes);
      if (more == 0) break;
      send(more);
    }
    co_return Outcome{Outcome::Kind::Answered, {}, "ok"};
  }
}

std::string_view ChatDialect::Key(const server::Headers& header) {
  return handler::PresentedKey(header.Get("Authorization"));
}

void ChatDialect::Begin(server::ReplyWriter& out, bool stream) {
  if (stream) {
    out.SetHeader("Content-Type", "text/event-stream;charset=UTF-8");
    out.SetHeader("Cache-Control", "no-cache");
    out.SetHeader("Connection", "keep-alive");
  } else {
    out.SetHeader("Content-Type", "application/json");
    out.SetHeader("Access-Control-Allow-Origin", "*");
  }
}

std::int64_t ChatDialect::Piece(std::string_view chunk, std::string& out) {
  AppendEvent(out, ChunkEventText(chunk));
  return 1;
}

std::int64_t ChatDialect::End(std::string& out) {
  out += kDoneEvent;
  return 1;
}

std::size_t ChatDialect::Render(const Outcome& o, server::ReplyWriter& out, bool stream) {
  if (o.kind == Outcome::Kind::Answered) return 0;
  // An error record is answered with 400 and its JSON, in the reply's own content type; once events
  // went out it follows them, unframed. Any other failure is the server's plain-text answer, or its
  // text after whatever went out.
  if (o.kind != Outcome::Kind::GatewayError && !out.Written()) {
    out.SetHeader("Content-Type", "text/plain; charset=utf-8");
  }
  out.SetStatus(400);
  out.Write(o.text);
  if (stream && o.kind == Outcome::Kind::GatewayError) out.Flush();
  return o.text.size();
}

}  // namespace pellorand::handler
