// The configuration reader on arbitrary text: a record or an error in the reader's own words,
// never a crash, whatever the TOML parser underneath makes of the bytes.
#include "backend/user_agent/config/config.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pellorand;
  auto c = config::ParseConfig(fuzz::AsText(data, size));
  if (!c) {
    const std::string& text = c.error().Text();
    FUZZ_CHECK(text.starts_with("toml: line ") || (text.starts_with("toml: ") && text.ends_with(")")), text);
  }
  return 0;
}
