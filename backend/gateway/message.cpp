/*
 * Converts the gateway records between C++ structs and JSON and frames them in the message
 * envelope. On the way out, ToJson builds a payload and Append writes the envelope around it,
 * while AppendLLMEnvelope writes an LLM request straight to text; both go through AppendHead and
 * AppendTail, which keeps their framing the same. On the way in, Decode reads the envelope fields
 * and leaves the payload as JSON until a FromJson overload turns it into a record. Failures travel
 * as returned Error values, and an Error that tests false means success.
 */
#include "backend/gateway/message.hpp"

#include <iterator>

#include <fmt/format.h>

#include "core/utils/json.hpp"

namespace pellorand::gateway {

namespace bj = boost::json;

namespace {

// For the two fields whose kind is checked by hand inside a Nested callback; `field` must carry
// the record name too, as in "LLMRequest.params".
Error TypeError(std::string_view field, const bj::value& got, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", json::KindName(got), field, want);
}

// The envelope up to its payload: `{"command":...,"session_id":...,"request_id":...,"payload":`.
void AppendHead(std::string& out, std::string_view command, std::string_view session_id, std::string_view request_id) {
  // The text stops right after the payload key, so the caller must append exactly one JSON value
  // and then call AppendTail to close the object.
  out += R"({"command":)";
  json::AppendString(out, command);
  out += R"(,"session_id":)";
  json::AppendString(out, session_id);
  out += R"(,"request_id":)";
  json::AppendString(out, request_id);
  out += R"(,"payload":)";
}

// The end of the envelope after its payload.
void AppendTail(std::string& out, std::int64_t timestamp) {
  if (timestamp != 0) {
    out += R"(,"timestamp":)";
    fmt::format_to(std::back_inserter(out), "{}", timestamp);
  }
  out += '}';
}

}  // namespace

// The agent client splits such a key at its first colon and finds the requests of a lost
// connection by the "session_id:" prefix, so a session id must not contain a colon itself.
std::string ID(std::string_view session_id, std::string_view request_id) {
  std::string id;
  id.reserve(session_id.size() + 1 + request_id.size());
  id += session_id;
  id += ':';
  id += request_id;
  return id;
}

// The qualification is needed: inside the class, plain ID would find this member, which takes no
// arguments.
std::string GenericMessage::ID() const { return gateway::ID(SessionId, RequestId); }

std::string GenericMessage::ModelDump() const {
  auto text = Encode(*this);
  if (!text) return fmt::format("Error marshaling message: {}", text.error().Text());
  return std::move(text).value();
}

// boost::json::object keeps insertion order, so the order of the emplace calls here is the key
// order in the text.
bj::value ToJson(const Metadata& m) {
  bj::object o;
  o.reserve(4);
  o.emplace("user_id", m.UserId);
  o.emplace("token", m.Token);
  o.emplace("version", m.Version);
  o.emplace("client_key", m.ClientKey);
  return o;
}

bj::value ToJson(LLMRequest req) {
  // Both steps rewrite Params in place and must come before the move below. They touch this
  // function's own copy, so a caller who passed an lvalue keeps its request unchanged.
  json::NumbersToDouble(req.Params);
  json::SortKeys(req.Params);
  bj::object o;
  o.reserve(5);
  o.emplace("meta", ToJson(req.Meta));
  o.emplace("mode", req.Mode);
  o.emplace("model_id", req.ModelId);
  o.emplace("provider", req.Provider);
  o.emplace("params", std::move(req.Params));
  return o;
}

// Fields at their defaults are left out: Content "hi" with Done set gives
// {"content":"hi","done":true}, and an empty response gives {}. A reader starting from a fresh
// LLMResponse ends up with the same record.
bj::value ToJson(const LLMResponse& r) {
  bj::object o;
  if (!r.Content.empty()) o.emplace("content", r.Content);
  if (!r.Chunk.empty()) o.emplace("chunk", r.Chunk);
  if (r.Done) o.emplace("done", true);
  if (r.Streaming) o.emplace("streaming", true);
  return o;
}

bj::value ToJson(const ErrorResponse& r) {
  bj::object o;
  o.reserve(3);
  o.emplace("code", r.Code);
  o.emplace("message", r.Message);
  if (!r.Details.is_null()) o.emplace("details", r.Details);
  return o;
}

bj::value ToJson(const MetricRequest& r) {
  bj::object o;
  // An unset list and an empty one stay distinct: nullopt is written as null, an empty vector as
  // [].
  if (r.Models) {
    bj::array names;
    names.reserve(r.Models->size());
    for (const auto& n : *r.Models) names.emplace_back(n);
    o.emplace("models", std::move(names));
  } else {
    o.emplace("models", nullptr);
  }
  return o;
}

bj::value ToJson(const ModelMetrics& m) {
  bj::object o;
  o.reserve(4);
  o.emplace("model_name", m.ModelName);
  o.emplace("provider", m.Provider);
  o.emplace("latency", m.Latency);
  o.emplace("health_score", m.HealthScore);
  return o;
}

bj::value ToJson(const MetricResponse& r) {
  bj::array metrics;
  metrics.reserve(r.Metrics.size());
  for (const auto& m : r.Metrics) metrics.emplace_back(ToJson(m));
  bj::object o;
  o.reserve(2);
  o.emplace("gateway", r.Gateway);
  o.emplace("metrics", std::move(metrics));
  return o;
}

Error FromJson(const bj::value& v, Metadata& out) {
  json::FieldReader r(v, "Metadata");
  r.Int("user_id", out.UserId).Str("token", out.Token).Str("version", out.Version).Str("client_key", out.ClientKey);
  // The reads are chained without a check between them, so a failure surfaces only here. Nothing
  // restores `out` after one, so callers should not rely on a record that failed.
  return r.Done();
}

Error FromJson(const bj::value& v, LLMRequest& out) {
  json::FieldReader r(v, "LLMRequest");
  r.Nested("meta", [&](const bj::value& meta) { return FromJson(meta, out.Meta); })
      .Str("mode", out.Mode)
      .Str("model_id", out.ModelId)
      .Str("provider", out.Provider)
      .Nested("params", [&](const bj::value& params) -> Error {
        if (!params.is_object()) return TypeError("LLMRequest.params", params, "map[string]interface {}");
        // A deep copy, since `v` is const; assignment keeps the storage of out.Params, so the
        // request does not depend on the tree it was read from.
        out.Params = params;
        return {};
      });
  return r.Done();
}

Error FromJson(const bj::value& v, LLMResponse& out) {
  json::FieldReader r(v, "LLMResponse");
  r.Str("content", out.Content).Str("chunk", out.Chunk).Bool("done", out.Done).Bool("streaming", out.Streaming);
  return r.Done();
}

Error FromJson(const bj::value& v, ErrorResponse& out) {
  json::FieldReader r(v, "ErrorResponse");
  r.Str("code", out.Code).Str("message", out.Message).Any("details", out.Details);
  return r.Done();
}

Error FromJson(const bj::value& v, MetricRequest& out) {
  json::FieldReader r(v, "MetricRequest");
  std::vector<std::string> names;
  // Starts as true so that Models is set only if StrList reports a list. The vector alone could
  // not tell null from an empty list.
  bool is_null = true;
  r.StrList("models", names, &is_null);
  if (auto err = r.Done()) return err;
  if (!is_null) out.Models = std::move(names);
  return {};
}

Error FromJson(const bj::value& v, ModelMetrics& out) {
  json::FieldReader r(v, "ModelMetrics");
  r.Str("model_name", out.ModelName)
      .Str("provider", out.Provider)
      .Double("latency", out.Latency)
      .Double("health_score", out.HealthScore);
  return r.Done();
}

Error FromJson(const bj::value& v, MetricResponse& out) {
  json::FieldReader r(v, "MetricResponse");
  r.Str("gateway", out.Gateway).Nested("metrics", [&](const bj::value& list) -> Error {
    const auto* a = list.if_array();
    if (!a) return TypeError("MetricResponse.metrics", list, "[]message.ModelMetrics");
    // Filled aside and moved in at the end: if the second of three elements fails, out.Metrics
    // still holds what it had before.
    std::vector<ModelMetrics> metrics(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (auto err = FromJson((*a)[i], metrics[i])) return err;
    }
    out.Metrics = std::move(metrics);
    return {};
  });
  return r.Done();
}

Error Append(std::string& out, const GenericMessage& m) {
  // Written field by field rather than through an object, so the payload is never copied.
  AppendHead(out, m.Command, m.SessionId, m.RequestId);
  // The key is written even so, which means that decoding this text again finds a null payload and
  // does not set PayloadMissing.
  if (m.PayloadMissing) {
    out += "null";
  } else if (auto err = json::Append(out, m.Payload)) {
    return err;
  }
  AppendTail(out, m.Timestamp);
  return {};
}

Error AppendLLMEnvelope(std::string& out, std::string_view session_id, std::string_view request_id,
                        std::int64_t timestamp, const LLMRequest& req) {
  // The keys and their order repeat ToJson for LLMRequest and Metadata by hand, so a field added
  // or moved there must change here as well.
  AppendHead(out, kCommandLLM, session_id, request_id);
  out += R"({"meta":{"user_id":)";
  fmt::format_to(std::back_inserter(out), "{}", req.Meta.UserId);
  out += R"(,"token":)";
  json::AppendString(out, req.Meta.Token);
  out += R"(,"version":)";
  json::AppendString(out, req.Meta.Version);
  out += R"(,"client_key":)";
  json::AppendString(out, req.Meta.ClientKey);
  out += R"(},"mode":)";
  json::AppendString(out, req.Mode);
  out += R"(,"model_id":)";
  json::AppendString(out, req.ModelId);
  out += R"(,"provider":)";
  json::AppendString(out, req.Provider);
  out += R"(,"params":)";
  // Written as they stand: params {"b":1,"a":2} come out with "b" first here, whereas ToJson would
  // have sorted them and made the numbers doubles.
  if (auto err = json::Append(out, req.Params)) return err;
  // Closes the payload object; AppendTail closes the envelope.
  out += '}';
  AppendTail(out, timestamp);
  return {};
}

Result<std::string> Encode(const GenericMessage& m) {
  std::string out;
  // The buffer is local, so the partial text of a failed Append is dropped with it.
  if (auto err = Append(out, m)) return err;
  return out;
}

Result<GenericMessage> Decode(std::string_view text) {
  // Read once and dropped: the whole reply lives in one pool.
  auto parsed = json::Parse(text, {.pooled = true});
  if (!parsed) return parsed.error();
  // The fields wait in locals because a GenericMessage made first would already own a Payload with
  // default storage, and boost::json copies a value that is move-assigned between different
  // storages.
  std::string command, session_id, request_id;
  std::int64_t timestamp = 0;
  json::FieldReader r(*parsed, "GenericMessage");
  r.Str("command", command).Str("session_id", session_id).Str("request_id", request_id).Int("timestamp", timestamp);
  if (auto err = r.Done()) return err;
  bj::value* payload = nullptr;
  // The cast is sound because the parsed tree is not const; only Find returns a const pointer. A
  // null pointer means the key is absent, while "payload":null yields a pointer to a null value
  // and so counts as present.
  if (auto* o = parsed->if_object()) payload = const_cast<bj::value*>(json::FieldReader::Find(*o, "payload"));
  // Constructed from the parsed tree, so the payload keeps its pool rather than being copied.
  return GenericMessage{.Command = std::move(command),
                        .SessionId = std::move(session_id),
                        .RequestId = std::move(request_id),
                        .Payload = payload ? bj::value(std::move(*payload)) : bj::value(),
                        .PayloadMissing = payload == nullptr,
                        .Timestamp = timestamp};
}

}  // namespace pellorand::gateway
