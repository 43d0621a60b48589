/*
 * Holds the stateless text steps around a relayed call: decoding the request body, reading and
 * masking the client key, and shaping streamed chunks into events. DecodeBody reports bad input as
 * an error, while ChunkEventText falls back to the chunk's original text when it can not parse or
 * write it.
 */
#include "backend/user_agent/handler/caller.hpp"

#include "core/utils/json.hpp"

namespace pellorand::handler {

namespace bj = boost::json;

Result<bj::value> DecodeBody(std::string_view body) {
  auto parsed = json::ParseFirst(body, {.as_map = true, .pooled = true});
  if (!parsed) return parsed.error();
  bj::value v = std::move(parsed).value();
  if (v.is_null()) return bj::value(bj::object{});
  if (!v.is_object()) return Errorf("json: cannot unmarshal {} into a request object", json::KindName(v));
  return v;
}

std::string_view PresentedKey(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  // The match is exact in case and spacing: "Bearer abc" gives "abc", while "bearer abc" comes
  // back whole.
  if (authorization.starts_with(kBearer)) return authorization.substr(kBearer.size());
  return authorization;
}

bool BlankKey(std::string_view key) {
  return key.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string MaskKey(std::string_view key) {
  // Enough to tell keys apart in a log, too little to use one: short keys show nothing.
  constexpr std::size_t kShown = 4;
  // The limit is 12 characters, so at least 4 stay hidden: "abcdefghijkl" becomes "abcd****ijkl",
  // and an 11-character key becomes "****".
  if (key.size() < 3 * kShown) return std::string(key.empty() ? "" : "****");
  return std::string(key.substr(0, kShown)) + "****" + std::string(key.substr(key.size() - kShown));
}

std::string ChunkEventText(std::string_view chunk) {
  auto parsed = json::Parse(chunk, {.as_map = true, .pooled = true});
  if (!parsed) return std::string(chunk);
  bj::value& v = parsed.value();
  if (v.is_null()) return "null";
  if (!v.is_object()) return std::string(chunk);
  if (auto* choices = v.get_object().if_contains("choices"); choices && choices->is_array()) {
    auto& arr = choices->get_array();
    if (!arr.empty() && arr[0].is_object()) {
      if (auto* delta = arr[0].get_object().if_contains("delta"); delta && delta->is_object()) {
        const auto* role = delta->get_object().if_contains("role");
        if (!role || !role->is_string() || role->get_string().empty()) {
          delta->get_object()["role"] = "assistant";
          // Only this object can have lost its order.
          json::SortKeys(*delta);
        }
      }
    }
  }
  std::string out;
  // The added role takes 19 bytes with its comma, so 32 spare bytes normally spare the string a
  // second allocation.
  out.reserve(chunk.size() + 32);
  if (json::Append(out, v)) return std::string(chunk);
  return out;
}

void AppendEvent(std::string& out, std::string_view text) {
  out += "data: ";
  out += text;
  out += "\n\n";
}

}  // namespace pellorand::handler
