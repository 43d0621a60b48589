#pragma once
// What the simulated gateway answers, decided without any network: one request envelope in, the
// reply envelopes (and the misbehaviour around them) out.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/gateway/message.hpp"
#include "core/utils/error.hpp"

namespace pellorand::gatewaysim {

enum class Fault {
  None,
  Drop,      // close the connection part way through the answer
  Stall,     // never answer
  NotJson,   // send a frame that is not JSON before the answer
  Oversize,  // answer with one frame larger than the oversize limit
  Error,     // answer with an "error" record
};

// The params key through which one request asks for a fault.
inline constexpr std::string_view kFaultParam = "sim_fault";

std::optional<Fault> ParseFault(std::string_view name);
std::string_view FaultName(Fault f);

struct ServedModel {
  std::string name;
  std::string provider;
};

// "name:provider,name:provider"; an empty text serves no model.
Result<std::vector<ServedModel>> ParseModels(std::string_view list);

// Above the 32 MiB read limit that WebSocket clients commonly set.
inline constexpr std::size_t kDefaultOversizeBytes = 33u << 20;

struct AnswerSettings {
  std::string gateway = "gateway-sim";
  std::vector<ServedModel> models;
  // Content chunks of a streamed answer; 0 gives one per word. Also the argument pieces of a
  // streamed tool call (0: three).
  int chunks = 0;
  // Applies to every "llm" request that does not ask for a fault of its own.
  Fault fault = Fault::None;
  std::size_t oversize_bytes = kDefaultOversizeBytes;
  // Reported as every served model's latency.
  double latency_ms = 0;
};

struct Answer {
  // Sent in order; the replies of a stream are paced by the chunk interval.
  std::vector<gateway::GenericMessage> replies;
  bool streamed = false;
  // Fault::NotJson: this text goes out as one frame before the replies.
  std::optional<std::string> not_json;
  // Fault::Drop: after the replies (the start of the answer only) the connection is closed.
  bool close_after = false;
  Fault fault = Fault::None;
};

// The answer to one request envelope. `now` (Unix seconds) stamps the replies and the completions.
Answer BuildAnswer(const gateway::GenericMessage& request, const AnswerSettings& settings, std::int64_t now);

// The text that the simulator says back for a chat request's params: after a tool's result, a
// sentence that uses it; otherwise the last user message, or a fixed greeting when there is none.
// A user's line "@tool NAME {arguments}" asks for a call of the offered tool NAME (see
// ChooseToolCall); once a tool's result follows it, the answer uses that result.
std::string ReplyText(const boost::json::value& params);

// A function call the simulated model makes.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // a JSON object's text
};

// The call a model that uses tools makes for these params: when function tools are offered, the
// tool choice allows one and the last turn is not a tool's result, the chosen (or first) function,
// with arguments made from its parameter schema and the last user message. A user's line
// "@tool NAME {arguments}" chooses the offered tool NAME, with those arguments when given, until a
// tool's result follows it.
std::optional<ToolCall> ChooseToolCall(const boost::json::value& params, std::string_view call_id);

// Splits text into `pieces` parts of near-equal length, never inside a UTF-8 sequence.
std::vector<std::string> SplitBytes(std::string_view text, std::size_t pieces);

// Splits text into word pieces (each later piece keeps its leading space) spread over `chunks`
// pieces (0: one per word). Concatenated, the pieces give back the words joined by single spaces.
std::vector<std::string> SplitPieces(std::string_view text, int chunks);

}  // namespace pellorand::gatewaysim
