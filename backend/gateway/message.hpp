#pragma once
// The records exchanged with model gateways. Every WebSocket message is one JSON envelope whose
// payload is kept as parsed JSON, so the envelope can be read before anyone knows its kind; the
// party that knows which record to expect decodes the payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand::gateway {

using Command = std::string;
inline constexpr std::string_view kCommandLLM = "llm";
inline constexpr std::string_view kCommandMetric = "metric";
inline constexpr std::string_view kCommandError = "error";

using LLMMode = std::string;

using ErrorCode = std::string;
// The only code this program makes itself: for a gateway reply it cannot read.
inline constexpr std::string_view kErrorCodeInternal = "Internal";

struct Metadata {
  std::int64_t UserId = 0;
  std::string Token;
  std::string Version;
  std::string ClientKey;
};

struct LLMRequest {
  Metadata Meta{};
  LLMMode Mode{};
  std::string ModelId{};
  std::string Provider{};
  // The local caller's whole body (an object), or null.
  boost::json::value Params;
};

struct LLMResponse {
  std::string Content{};
  std::string Chunk{};
  bool Done = false;
  bool Streaming = false;
};

struct ErrorResponse {
  ErrorCode Code;
  std::string Message;
  // Passed on untouched; null means absent.
  boost::json::value Details;
};

struct MetricRequest {
  // nullopt (JSON null) asks about every model the gateway serves.
  std::optional<std::vector<std::string>> Models;
};

struct ModelMetrics {
  std::string ModelName;
  std::string Provider;
  double Latency = 0;
  double HealthScore = 0;
};

struct MetricResponse {
  std::string Gateway;
  std::vector<ModelMetrics> Metrics;
};

// "session_id:request_id", the key under which a sender waits for the replies.
std::string ID(std::string_view session_id, std::string_view request_id);

struct GenericMessage {
  gateway::Command Command;
  std::string SessionId;
  std::string RequestId;
  // The payload record as JSON; written as null when PayloadMissing is set.
  boost::json::value Payload;
  // Set when a decoded envelope had no "payload" key: decoding it as any record then fails.
  bool PayloadMissing = false;
  // Unix seconds; 0 leaves the key out.
  std::int64_t Timestamp = 0;

  // "session_id:request_id", the key under which a sender waits for the replies.
  std::string ID() const;
  // The envelope as JSON text, or "Error marshaling message: ..." when it cannot be encoded.
  std::string ModelDump() const;
};

// Records as JSON objects with their keys in field order.
boost::json::value ToJson(const Metadata& m);
// Takes the request by value so a moved-in body costs nothing; its params are a free map and are
// put in the wire form here: keys in byte order, every number a double.
boost::json::value ToJson(LLMRequest req);
boost::json::value ToJson(const LLMResponse& r);
boost::json::value ToJson(const ErrorResponse& r);
boost::json::value ToJson(const MetricRequest& r);
boost::json::value ToJson(const ModelMetrics& m);
boost::json::value ToJson(const MetricResponse& r);

// Unknown keys are ignored, keys match without regard to letter case, null leaves a field alone,
// and a value of the wrong JSON type fails the whole record.
Error FromJson(const boost::json::value& v, Metadata& out);
Error FromJson(const boost::json::value& v, LLMRequest& out);
Error FromJson(const boost::json::value& v, LLMResponse& out);
Error FromJson(const boost::json::value& v, ErrorResponse& out);
Error FromJson(const boost::json::value& v, MetricRequest& out);
Error FromJson(const boost::json::value& v, ModelMetrics& out);
Error FromJson(const boost::json::value& v, MetricResponse& out);

// Compact envelope text: "command", "session_id", "request_id", "payload", then "timestamp" unless 0.
// Fails only for a payload holding a number that is not finite; `out` then holds a partial text.
Error Append(std::string& out, const GenericMessage& m);
Result<std::string> Encode(const GenericMessage& m);
// The "llm" envelope of a request, written straight from the record: the same text as Encode of an
// envelope holding ToJson(req), for params that are already in wire form (keys in byte order,
// numbers doubles), as a decoded local body is. Fails like Encode.
Error AppendLLMEnvelope(std::string& out, std::string_view session_id, std::string_view request_id,
                        std::int64_t timestamp, const LLMRequest& req);
// One whole JSON text; the payload is kept as it came, unread.
Result<GenericMessage> Decode(std::string_view text);

// What decoding a missing payload reports, as for JSON text that is empty.
inline constexpr std::string_view kMissingPayloadError = "unexpected end of JSON input";

template <typename Record>
Error DecodePayload(const GenericMessage& m, Record& out) {
  if (m.PayloadMissing) return Error(std::string(kMissingPayloadError));
  return FromJson(m.Payload, out);
}

}  // namespace pellorand::gateway
