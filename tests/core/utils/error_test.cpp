// A failure as a code that callers decide on, or as plain text; either way the same text at the edge.
#include <gtest/gtest.h>

#include "core/utils/error.hpp"

namespace pellorand {
namespace {

enum class Fault { broken = 1, late };

std::string_view Describe(Fault f) noexcept { return f == Fault::broken ? "broken" : "late"; }

std::error_code make_error_code(Fault f) noexcept {
  static const CodeCategory<Fault, Describe> category("fault");
  return {static_cast<int>(f), category};
}

}  // namespace
}  // namespace pellorand

template <>
struct std::is_error_code_enum<pellorand::Fault> : std::true_type {};

namespace pellorand {
namespace {

TEST(ErrorTest, CodeDecidesAndTextIsMadeFromIt) {
  struct Case {
    std::string name;
    Error err;
    bool failed;
    std::error_code code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"none", Error(), false, {}, ""},
      {"plain", Error("disk full"), true, {}, "disk full"},
      {"plain without text", Error(std::string()), true, {}, ""},
      {"formatted", Errorf("dial {}: {}", "x", 3), true, {}, "dial x: 3"},
      {"code", Error(Fault::broken), true, Fault::broken, "broken"},
      {"code with detail", Error(Fault::late, "by 3s"), true, Fault::late, "late: by 3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(c.err), c.failed);
    EXPECT_EQ(c.err.Code(), c.code);
    EXPECT_EQ(c.err.Text(), c.text);
  }
  // A plain failure that reads like a code's text is not that code.
  EXPECT_NE(Error("broken").Code(), Fault::broken);
  EXPECT_EQ(Error(Fault::broken), Error(Fault::broken));
  EXPECT_NE(Error(Fault::broken), Error(Fault::late));
}

}  // namespace
}  // namespace pellorand
