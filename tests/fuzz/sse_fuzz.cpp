// A streamed gateway chunk turned into a server-sent event, on arbitrary chunk text: a chunk object
// comes out as one line of compact JSON with the role filled in, anything else passes unchanged.
#include "backend/user_agent/handler/caller.hpp"
#include "core/utils/json.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace pellorand;
namespace bj = boost::json;

// The delta of the first choice, when the chunk has one the role is filled into.
const bj::object* FirstDelta(const bj::value& chunk) {
  const auto* choices = chunk.get_object().if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty()) return nullptr;
  const auto& first = choices->get_array()[0];
  if (!first.is_object()) return nullptr;
  const auto* delta = first.get_object().if_contains("delta");
  return delta ? delta->if_object() : nullptr;
}

void CheckRewrittenObject(const bj::value& in, std::string_view text) {
  FUZZ_CHECK(text.find_first_of("\r\n") == std::string_view::npos, text);
  auto out = json::Parse(text);
  FUZZ_CHECK(out && out->is_object(), text);
  // Keys are sorted as received; bytes that are not UTF-8 are replaced only when written.
  if (fuzz::AllUtf8(in)) FUZZ_CHECK(fuzz::KeysSorted(*out), text);
  if (const auto* delta = FirstDelta(in)) {
    const auto* filled = FirstDelta(*out);
    FUZZ_CHECK(filled, text);
    const auto* role = filled->if_contains("role");
    FUZZ_CHECK(role && role->is_string() && !role->get_string().empty(), text);
    const auto* sent = delta->if_contains("role");
    if (sent && sent->is_string() && !sent->get_string().empty() && fuzz::ValidUtf8(sent->get_string())) {
      FUZZ_CHECK(*sent == *role, text);
    } else if (!sent || !sent->is_string() || sent->get_string().empty()) {
      FUZZ_CHECK(role->get_string() == "assistant", text);
    }
  }
  // A rewritten chunk is final, once the first writing has made its bytes UTF-8.
  const std::string again = handler::ChunkEventText(text);
  FUZZ_CHECK(handler::ChunkEventText(again) == again, again);
  if (fuzz::WritesBackUnchanged(in)) FUZZ_CHECK(again == text, std::string(text) + " -> " + again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto chunk = fuzz::AsText(data, size);
  const std::string text = handler::ChunkEventText(chunk);

  const auto parsed = json::Parse(chunk);
  if (parsed && parsed->is_null()) {
    FUZZ_CHECK(text == "null", text);
  } else if (!parsed || !parsed->is_object() || fuzz::HasNonFinite(*parsed)) {
    FUZZ_CHECK(text == chunk, text);
  } else {
    CheckRewrittenObject(*parsed, text);
  }

  std::string event;
  handler::AppendEvent(event, text);
  FUZZ_CHECK(event.starts_with("data: ") && event.ends_with("\n\n") && event.size() == text.size() + 8, event);
  // One event: the blank line that ends it is its only one, unless a chunk passed through with line
  // breaks of its own.
  if (text.find_first_of("\r\n") == std::string::npos) FUZZ_CHECK(event.find("\n\n") == event.size() - 2, event);
  return 0;
}
