#pragma once
// The relay of one completion, apart from sockets: how a call ended, the dialects of the APIs, and
// the coroutine that writes a gateway's replies to a caller.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "backend/user_agent/agent/agent.hpp"
#include "backend/user_agent/handler/caller.hpp"
#include "core/logging/logger.hpp"
#include "core/server/context.hpp"
#include "core/utils/error.hpp"

namespace pellorand::handler {

// How a relayed call ended. Rendered once (Dialect::Render): before the first byte as a status and
// a body, after it as the described record that follows what went out.
struct Outcome {
  enum class Kind {
    Answered,      // the answer, whole or streamed to its end, went out
    GatewayError,  // the gateway answered with an error record
    Refused,       // refused before the gateway heard of it (body, key, login, model, gateway)
    Timeout,       // no answer (or, for a stream, no piece) within the limit
    TooSlow,       // the caller did not read the answer in time
    Canceled,      // the caller left, or the program stopped the call
  };
  Kind kind = Kind::Answered;
  // What the caller is told: the described text, or the gateway's error record as JSON.
  std::string text;
  // What the history keeps as the outcome: "ok", the text, or "code: message" of a gateway's record.
  std::string summary;
  // Why a call was refused, for APIs whose callers tell refusals apart by status and type.
  enum class Refusal { None, Body, Key, Login, Model, Gateway };
  Refusal refusal = Refusal::None;
  // Refused for its client key: counted in the history's summary, not kept as a record.
  bool key_refused = false;
  // The failure's code, for dialects that tell failures apart further (none for a plain one).
  std::error_code code{};

  static Outcome Failed(Kind kind, std::string text) {
    Outcome o{kind, text, text};
    return o;
  }
  static Outcome Refused(Refusal why, std::string text) {
    Outcome o = Failed(Kind::Refused, std::move(text));
    o.refusal = why;
    o.key_refused = why == Refusal::Key;
    return o;
  }
  static Outcome Refused(Refusal why, const Error& err) {
    Outcome o = Refused(why, err.Text());
    o.code = err.Code();
    return o;
  }
};

// What went out to the caller, for the history.
struct Tally {
  std::optional<std::chrono::steady_clock::time_point> first_byte;
  std::int64_t bytes = 0;
  std::int64_t events = 0;
  void Wrote(std::size_t n, std::int64_t e) {
    if (!first_byte) first_byte = std::chrono::steady_clock::now();
    bytes += static_cast<std::int64_t>(n);
    events += e;
  }
};

// Where the relay takes the gateway's replies from (the bridge's ReplyReader in the program).
class ReplySource {
 public:
  virtual ~ReplySource() = default;
  virtual boost::asio::awaitable<Result<agent::GatewayReply>> Next() = 0;
};

// How one API speaks to its callers around the relay. The chat-completion route passes the
// gateway's replies through (with the role rule); other APIs translate them.
class Dialect {
 public:
  virtual ~Dialect() = default;
  // The key the caller presents.
  virtual std::string_view PresentedKey(const server::Headers& header) const = 0;
  // The chat-completion body the gateway gets, from the caller's body (wire form, as DecodeBody
  // gives it); a failure is a refusal with its text.
  virtual Result<boost::json::value> Request(boost::json::value body) = 0;
  // With the first reply: the reply's headers.
  virtual void Begin(server::ReplyWriter& out, bool stream) = 0;
  // The whole answer from the gateway's content, appended to `out`.
  virtual void Whole(std::string_view content, std::string& out) = 0;
  // The events of one streamed piece, appended to `out`; the number of events.
  virtual std::int64_t Piece(std::string_view chunk, std::string& out) = 0;
  // The events that close a stream; their number.
  virtual std::int64_t End(std::string& out) = 0;
  // Further closing events after End, appended to `out` a batch at a time; 0 once there are none.
  // The writer sends each batch before it asks for the next, so that closing events which repeat a
  // long answer's text are never all held at once.
  virtual std::int64_t More(std::string& /*out*/) { return 0; }
  // Why the stream cannot go on after the last Piece (a piece the dialect cannot translate); no
  // error while it can.
  virtual Error Broken() const { return {}; }
  // Writes an outcome that is not an answer; the bytes written.
  virtual std::size_t Render(const Outcome& outcome, server::ReplyWriter& out, bool stream) = 0;
};

// The described chat-completion route.
class ChatDialect final : public Dialect {
 public:
  // What follows "Bearer " in Authorization (the Responses API's callers put it there too).
  static std::string_view Key(const server::Headers& header);
  std::string_view PresentedKey(const server::Headers& header) const override { return Key(header); }
  Result<boost::json::value> Request(boost::json::value body) override { return body; }
  void Begin(server::ReplyWriter& out, bool stream) override;
  void Whole(std::string_view content, std::string& out) override { out += content; }
  std::int64_t Piece(std::string_view chunk, std::string& out) override;
  std::int64_t End(std::string& out) override;
  std::size_t Render(const Outcome& outcome, server::ReplyWriter& out, bool stream) override;
};

// Reply bytes the relay leaves waiting for a caller before it waits for the caller to read them:
// a caller who reads slowly then holds the relay back (and in the end its own request), never the
// connection's memory.
inline constexpr std::size_t kUnreadReplyBytes = 256u << 10;

// Writes the gateway's replies to the caller through the dialect: the first as the whole answer,
// or each piece as events until the last. Returns how it ended; writes no failure itself.
boost::asio::awaitable<Outcome> RelayToCaller(ReplySource& replies, server::ReplyWriter& out, Dialect& dialect,
                                             bool stream, Tally& tally, logging::Logger& log);

}  // namespace pellorand::handler
