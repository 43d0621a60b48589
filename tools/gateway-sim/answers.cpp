#include "tools/gateway-sim/answers.hpp"

#include <algorithm>
#include <utility>

#include "core/utils/json.hpp"

namespace pellorand::gatewaysim {

namespace bj = boost::json;
using message::GenericMessage;

namespace {

constexpr std::string_view kGreeting = "Hello from gateway-sim.";
constexpr std::string_view kNotJsonFrame = "gateway-sim: this frame is not JSON";
constexpr std::string_view kSpaces = " \t\n\r\f\v";

constexpr std::pair<std::string_view, Fault> kFaultNames[] = {
    {"none", Fault::None},         {"drop", Fault::Drop},         {"stall", Fault::Stall},
    {"notjson", Fault::NotJson},   {"oversize", Fault::Oversize}, {"error", Fault::Error},
};

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = text.find_first_not_of(kSpaces);
  while (i != std::string_view::npos) {
    const std::size_t end = text.find_first_of(kSpaces, i);
    words.push_back(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    i = text.find_first_not_of(kSpaces, end);
  }
  return words;
}

// The text of a message's "content": a string, or the text parts of a list of parts.
std::string ContentText(const bj::value& content) {
  if (const auto* s = content.if_string()) return std::string(*s);
  std::string text;
  if (const auto* parts = content.if_array()) {
    for (const auto& part : *parts) {
      const auto* o = part.if_object();
      const auto* t = o ? json::FieldReader::Find(*o, "text") : nullptr;
      if (!t || !t->is_string()) continue;
      if (!text.empty()) text += ' ';
      text += t->get_string();
    }
  }
  return text;
}

const bj::array* Messages(const bj::value& params) {
  const auto* o = params.if_object();
  const auto* m = o ? o->if_contains("messages") : nullptr;
  return m ? m->if_array() : nullptr;
}

std::size_t PromptWords(const bj::value& params) {
  std::size_t n = 0;
  if (const auto* msgs = Messages(params)) {
    for (const auto& msg : *msgs) {
      const auto* o = msg.if_object();
      const auto* content = o ? o->if_contains("content") : nullptr;
      if (content) n += Words(ContentText(*content)).size();
    }
  }
  return n;
}

std::string ParamText(const bj::value& params, std::string_view key) {
  const auto* o = params.if_object();
  const auto* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool WantsStream(const bj::value& params) {
  const auto* o = params.if_object();
  const auto* v = o ? o->if_contains("stream") : nullptr;
  return v && v->is_bool() && v->get_bool();
}

class Builder {
 public:
  Builder(const GenericMessage& request, std::int64_t now) : request_(request), now_(now) {}

  GenericMessage Reply(std::string_view command, bj::value payload) const {
    GenericMessage m;
    m.Command = std::string(command);
    m.SessionId = request_.SessionId;
    m.RequestId = request_.RequestId;
    m.Payload = std::move(payload);
    m.Timestamp = now_;
    return m;
  }

  GenericMessage Failure(std::string code, std::string text, bj::value details = nullptr) const {
    return Reply(message::kCommandError, message::ToJson(message::ErrorResponse{std::move(code), std::move(text), std::move(details)}));
  }

  GenericMessage Llm(const message::LLMResponse& r) const { return Reply(message::kCommandLLM, message::ToJson(r)); }

  bj::object Completion(std::string_view object, std::string_view model) const {
    bj::object o;
    o.emplace("id", "chatcmpl-" + request_.RequestId);
    o.emplace("object", object);
    o.emplace("created", now_);
    o.emplace("model", model);
    return o;
  }

 private:
  const GenericMessage& request_;
  std::int64_t now_;
};

message::LLMResponse Piece(std::string chunk, bool done = false) {
  message::LLMResponse r;
  r.Chunk = std::move(chunk);
  r.Done = done;
  r.Streaming = true;
  return r;
}

message::LLMResponse Whole(std::string content) {
  message::LLMResponse r;
  r.Content = std::move(content);
  return r;
}

std::string EncodeOrEmpty(const bj::value& v) {
  auto text = json::Encode(v);
  return text ? std::move(text).value() : std::string();
}

std::string ChunkText(const Builder& b, std::string_view model, const std::string* piece) {
  bj::object delta;
  if (piece) delta.emplace("content", *piece);
  bj::object choice;
  choice.emplace("index", 0);
  choice.emplace("delta", std::move(delta));
  if (piece) {
    choice.emplace("finish_reason", nullptr);
  } else {
    choice.emplace("finish_reason", "stop");
  }
  auto chunk = b.Completion("chat.completion.chunk", model);
  chunk.emplace("choices", bj::array{std::move(choice)});
  return EncodeOrEmpty(chunk);
}

void StreamAnswer(Answer& a, const Builder& b, std::string_view model, std::string_view text, int chunks) {
  a.streamed = true;
  const auto pieces = SplitPieces(text, chunks);
  for (const auto& piece : pieces) a.replies.push_back(b.Llm(Piece(ChunkText(b, model, &piece))));
  a.replies.push_back(b.Llm(Piece(ChunkText(b, model, nullptr))));
  a.replies.push_back(b.Llm(Piece({}, true)));
}

void WholeAnswer(Answer& a, const Builder& b, std::string_view model, std::string_view text, const bj::value& params) {
  bj::object msg;
  msg.emplace("role", "assistant");
  msg.emplace("content", text);
  bj::object choice;
  choice.emplace("index", 0);
  choice.emplace("message", std::move(msg));
  choice.emplace("finish_reason", "stop");
  const auto prompt = static_cast<std::int64_t>(PromptWords(params));
  const auto completion = static_cast<std::int64_t>(Words(text).size());
  bj::object usage;
  usage.emplace("prompt_tokens", prompt);
  usage.emplace("completion_tokens", completion);
  usage.emplace("total_tokens", prompt + completion);
  auto whole = b.Completion("chat.completion", model);
  whole.emplace("choices", bj::array{std::move(choice)});
  whole.emplace("usage", std::move(usage));
  a.replies.push_back(b.Llm(Whole(EncodeOrEmpty(whole))));
}

Answer MetricAnswer(const GenericMessage& request, const Builder& b, const AnswerSettings& s) {
  Answer a;
  message::MetricRequest req;
  if (auto err = message::DecodePayload(request, req)) {
    a.replies.push_back(b.Failure("InvalidRequest", err.Text()));
    return a;
  }
  message::MetricResponse resp{s.gateway, {}};
  for (const auto& m : s.models) {
    if (req.Models && std::find(req.Models->begin(), req.Models->end(), m.name) == req.Models->end()) continue;
    resp.Metrics.push_back({m.name, m.provider, s.latency_ms, 1.0});
  }
  a.replies.push_back(b.Reply(message::kCommandMetric, message::ToJson(resp)));
  return a;
}

}  // namespace

std::optional<Fault> ParseFault(std::string_view name) {
  for (const auto& [n, f] : kFaultNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

std::string_view FaultName(Fault f) {
  for (const auto& [n, v] : kFaultNames) {
    if (v == f) return n;
  }
  return "none";
}

Result<std::vector<ServedModel>> ParseModels(std::string_view list) {
  std::vector<ServedModel> models;
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find(',', i);
    if (end == std::string_view::npos) end = list.size();
    const auto item = list.substr(i, end - i);
    const auto colon = item.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      return Errorf("model \"{}\" is not name:provider", item);
    }
    models.push_back({std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))});
    i = end + 1;
  }
  return models;
}

std::string ReplyText(const bj::value& params) {
  if (const auto* msgs = Messages(params)) {
    for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
      const auto* o = it->if_object();
      if (!o || ParamText(*it, "role") != "user") continue;
      const auto* content = o->if_contains("content");
      std::string text = content ? ContentText(*content) : std::string();
      if (text.find_first_not_of(kSpaces) != std::string::npos) return text;
      break;
    }
  }
  return std::string(kGreeting);
}

std::vector<std::string> SplitPieces(std::string_view text, int chunks) {
  const auto words = Words(text);
  const std::size_t n = chunks > 0 ? static_cast<std::size_t>(chunks) : words.size();
  std::vector<std::string> pieces(n);
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Word w goes to the piece whose share of the words it falls in.
    auto& piece = pieces[w * n / words.size()];
    if (w > 0) piece += ' ';
    piece += words[w];
  }
  return pieces;
}

Answer BuildAnswer(const GenericMessage& request, const AnswerSettings& settings, std::int64_t now) {
  const Builder b(request, now);
  if (request.Command == message::kCommandMetric) return MetricAnswer(request, b, settings);

  Answer a;
  if (request.Command != message::kCommandLLM) {
    a.replies.push_back(b.Failure("UnknownCommand", fmt::format("unknown command \"{}\"", request.Command)));
    return a;
  }
  message::LLMRequest req;
  if (auto err = message::DecodePayload(request, req)) {
    a.replies.push_back(b.Failure("InvalidRequest", err.Text()));
    return a;
  }

  a.fault = settings.fault;
  if (const auto asked = ParamText(req.Params, kFaultParam); !asked.empty()) {
    const auto f = ParseFault(asked);
    if (!f) {
      a.replies.push_back(b.Failure("InvalidRequest", fmt::format("unknown {} \"{}\"", kFaultParam, asked)));
      return a;
    }
    a.fault = *f;
  }

  switch (a.fault) {
    case Fault::Stall: return a;
    case Fault::Error: {
      bj::object details;
      details.emplace("fault", FaultName(a.fault));
      a.replies.push_back(b.Failure("SimulatedFailure", "simulated failure", std::move(details)));
      return a;
    }
    case Fault::Oversize:
      a.replies.push_back(b.Llm(Whole(std::string(settings.oversize_bytes, 'x'))));
      return a;
    default: break;
  }

  std::string model = ParamText(req.Params, "model");
  if (model.empty()) model = req.ModelId;
  const auto text = ReplyText(req.Params);
  if (WantsStream(req.Params)) {
    StreamAnswer(a, b, model, text, settings.chunks);
  } else {
    WholeAnswer(a, b, model, text, req.Params);
  }

  if (a.fault == Fault::NotJson) a.not_json = std::string(kNotJsonFrame);
  if (a.fault == Fault::Drop) {
    // Half of the stream's pieces, never its end; a whole answer is dropped before it is sent.
    const std::size_t keep = a.streamed ? std::max<std::size_t>(1, (a.replies.size() - 1) / 2) : 0;
    a.replies.resize(keep);
    a.close_after = true;
  }
  return a;
}

}  // namespace pellorand::gatewaysim
