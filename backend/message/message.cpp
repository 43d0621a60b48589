/*
 * Translates the records of this namespace to and from JSON and carries them in a command
 * envelope. For sending, ToJson turns a record into the payload of a GenericMessage, and Encode
 * runs Append to produce the text. For receiving, Decode checks the envelope fields and hands the
 * payload on undecoded, so the caller can look at the command before choosing the FromJson
 * overload for the record it expects.
 */
#include "backend/message/message.hpp"

#include <iterator>

#include <fmt/format.h>

#include "core/utils/json.hpp"

namespace pellorand::message {

namespace bj = boost::json;

namespace {

// `want` is the type name shown in the message, not something checked here; the callers test the
// kind first.
Error TypeError(std::string_view field, const bj::value& got, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", json::KindName(got), field, want);
}

}  // namespace

// Session "a1" and request "7" give "a1:7", with 2 + 1 + 1 characters reserved. The colon is not
// escaped, so the pair can be told apart again only while session ids hold none: "a" with "b:c"
// and "a:b" with "c" give the same key.
std::string GenericMessage::ID() const {
  std::string id;
  id.reserve(SessionId.size() + 1 + RequestId.size());
  id += SessionId;
  id += ':';
  id += RequestId;
  return id;
}

// Has no error path, which suits logging; the result may be the failure text, so it should not be
// sent as an envelope.
std::string GenericMessage::ModelDump() const {
  auto text = Encode(*this);
  if (!text) return fmt::format("Error marshaling message: {}", text.error().Text());
  return std::move(text).value();
}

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
  // Sorting and number conversion work in place on the by-value parameter, and have to finish
  // before Params is moved into the object.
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

bj::value ToJson(const LLMResponse& r) {
  bj::object o;
  // An absent key stands for the default, so a response with only Chunk "x" and Streaming set
  // becomes {"chunk":"x","streaming":true}.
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
  // Code and message are written even when empty, but null details leave no key.
  if (!r.Details.is_null()) o.emplace("details", r.Details);
  return o;
}

bj::value ToJson(const MetricRequest& r) {
  bj::object o;
  // null and [] mean different things to the reader, so an unset list must not be written as an
  // empty array.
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
  // With no metrics the key still holds an array, [], rather than null.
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
  // Done is the one place where the chain reports a failed read; fields of `out` may have been
  // assigned by then.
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
        // `v` is const, so the params are copied and the source tree stays whole.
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
  // Any is used for details because the field accepts whatever JSON kind arrives, unlike the typed
  // reads beside it.
  r.Str("code", out.Code).Str("message", out.Message).Any("details", out.Details);
  return r.Done();
}

Error FromJson(const bj::value& v, MetricRequest& out) {
  json::FieldReader r(v, "MetricRequest");
  std::vector<std::string> names;
  bool is_null = true;
  r.StrList("models", names, &is_null);
  // Checked before Models is assigned, so a failed read leaves the caller's list as it was.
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
    // One default record per element, decoded by index. The first failing element ends the loop,
    // and out.Metrics is replaced only once the whole list has been read.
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
  out += R"({"command":)";
  json::AppendString(out, m.Command);
  out += R"(,"session_id":)";
  json::AppendString(out, m.SessionId);
  out += R"(,"request_id":)";
  json::AppendString(out, m.RequestId);
  out += R"(,"payload":)";
  // A missing payload still needs a value after its key, or the text would not be valid JSON.
  if (m.PayloadMissing) {
    out += "null";
  } else if (auto err = json::Append(out, m.Payload)) {
    return err;
  }
  // Zero stands for "not set"; a negative time would be written.
  if (m.Timestamp != 0) {
    out += R"(,"timestamp":)";
    fmt::format_to(std::back_inserter(out), "{}", m.Timestamp);
  }
  out += '}';
  return {};
}

Result<std::string> Encode(const GenericMessage& m) {
  std::string out;
  if (auto err = Append(out, m)) return err;
  return out;
}

Result<GenericMessage> Decode(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  GenericMessage m;
  json::FieldReader r(*parsed, "GenericMessage");
  r.Str("command", m.Command).Str("session_id", m.SessionId).Str("request_id", m.RequestId).Int("timestamp", m.Timestamp);
  if (auto err = r.Done()) return err;
  // Assumed missing until the key is found, which also covers a parsed value that is not an object
  // but got past Done.
  m.PayloadMissing = true;
  if (auto* o = parsed->if_object()) {
    if (const auto* payload = json::FieldReader::Find(*o, "payload")) {
      // The parsed tree is ours alone: take the payload out of it instead of copying it.
      m.Payload = std::move(const_cast<bj::value&>(*payload));
      // Presence is what counts: "payload":null clears the flag too and leaves Payload null.
      m.PayloadMissing = false;
    }
  }
  return m;
}

}  // namespace pellorand::message
