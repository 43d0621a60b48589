// The local API's request path on arbitrary bytes: the input's first line is the Authorization
// header, the rest the body. The key is read and masked, the body decoded, and both travel in the
// "llm" envelope to a gateway, which must read them back.
#include "backend/gateway/message.hpp"
#include "backend/user_agent/handler/caller.hpp"
#include "core/utils/json.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace pellorand;
namespace bj = boost::json;
using fuzz::Show;

void CheckKey(std::string_view header) {
  const auto key = handler::PresentedKey(header);
  const std::string_view bearer = "Bearer ";
  FUZZ_CHECK(key == (header.starts_with(bearer) ? header.substr(bearer.size()) : header), key);

  const std::string masked = handler::MaskKey(key);
  const std::string_view hidden = "****";
  // Characters shown at each end of a key long enough to keep as many hidden in its middle.
  constexpr std::size_t kShown = 4;
  if (key.empty()) {
    FUZZ_CHECK(masked.empty(), masked);
  } else if (key.size() < 3 * kShown) {
    FUZZ_CHECK(masked == hidden, masked);
  } else {
    FUZZ_CHECK(masked.size() == 2 * kShown + hidden.size() && masked.substr(kShown, hidden.size()) == hidden &&
                   key.starts_with(masked.substr(0, kShown)) && key.ends_with(masked.substr(kShown + hidden.size())),
               masked);
  }
  // The whole key shows only where the key itself looks like a mask ("*", "abcd****wxyz").
  FUZZ_CHECK(masked.find(key) == std::string::npos || masked == key || hidden.find(key) != std::string_view::npos,
             masked);
}

void CheckBody(std::string_view body, std::string_view key) {
  auto decoded = handler::DecodeBody(body);
  auto first = json::ParseFirst(body);
  const bool takes = first && (first->is_object() || first->is_null());
  FUZZ_CHECK(decoded.ok() == takes, body);
  if (!decoded) return;
  const bj::value params(*decoded);
  FUZZ_CHECK(fuzz::IsFreeMap(params), Show(params));
  FUZZ_CHECK(decoded->is_object(), Show(params));
  FUZZ_CHECK(decoded->get_object().size() == (first->is_null() ? 0 : first->get_object().size()), Show(params));

  gateway::LLMRequest req;
  req.Meta = gateway::Metadata{42, "token", "1.0.0", std::string(key)};
  req.ModelId = "m";
  req.Params = params;
  gateway::GenericMessage env;
  env.Command = std::string(gateway::kCommandLLM);
  env.SessionId = "s";
  env.RequestId = "r";
  env.Payload = gateway::ToJson(std::move(req));
  auto wire = gateway::Encode(env);
  if (fuzz::HasNonFinite(params)) {
    FUZZ_CHECK(!wire, *wire);
    return;
  }
  FUZZ_CHECK(wire, wire.error().Text());
  // The relay writes the envelope straight from the decoded body: the very same bytes.
  std::string direct;
  const gateway::LLMRequest fast{.Meta = gateway::Metadata{42, "token", "1.0.0", std::string(key)},
                                 .ModelId = "m",
                                 .Params = std::move(decoded).value()};
  FUZZ_CHECK(!gateway::AppendLLMEnvelope(direct, "s", "r", 0, fast) && direct == *wire, direct);

  auto got = gateway::Decode(*wire);
  FUZZ_CHECK(got, *wire);
  gateway::LLMRequest read;
  const auto err = gateway::DecodePayload(*got, read);
  FUZZ_CHECK(!err, *wire + ": " + err.Text());
  FUZZ_CHECK(!fuzz::ValidUtf8(key) || read.Meta.ClientKey == key, *wire);
  FUZZ_CHECK(read.Meta.UserId == 42 && read.ModelId == "m", *wire);
  FUZZ_CHECK(fuzz::SameJson(params, read.Params), *wire + " -> " + Show(read.Params));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::AsText(data, size);
  const auto cut = input.find('\n');
  const auto header = input.substr(0, cut);
  const auto body = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  CheckKey(header);
  CheckBody(body, handler::PresentedKey(header));
  return 0;
}
