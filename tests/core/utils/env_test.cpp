// Settings from the environment: what is taken, and the one clear error for what cannot be used.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/utils/env.hpp"
#include "tests/support/environment.hpp"

namespace pellorand::env {
namespace {

constexpr char kVar[] = "PELLORAND_TEST_SETTING";

// Clears the variable at the end of the scope, so no value leaks into the next case. A null value
// means unset. The former value is not restored, so kVar must be a name nothing else depends on.
struct Scoped {
  explicit Scoped(const char* value) { testing::SetEnvironment(kVar, value); }
  ~Scoped() { testing::SetEnvironment(kVar, nullptr); }
};

TEST(Env, IntegerInRange) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> want;
    const char* error;
  };
  // Unset and empty both succeed without a value. The range includes its ends: 1 passes, 0 and
  // 65536 do not. The whole text must be the number, so 80x and a leading space fail, and digits
  // too many for int64 get the same message as a port out of range.
  const Case cases[] = {
      {nullptr, std::nullopt, ""},
      {"", std::nullopt, ""},
      {"8833", 8833, ""},
      {"1", 1, ""},
      {"0", std::nullopt, "PELLORAND_TEST_SETTING is not a port: 0"},
      {"65536", std::nullopt, "PELLORAND_TEST_SETTING is not a port: 65536"},
      {"80x", std::nullopt, "PELLORAND_TEST_SETTING is not a port: 80x"},
      {" 80", std::nullopt, "PELLORAND_TEST_SETTING is not a port:  80"},
      {"99999999999999999999", std::nullopt, "PELLORAND_TEST_SETTING is not a port: 99999999999999999999"},
  };
  for (const auto& c : cases) {
    Scoped set(c.value);
    auto r = Integer(kVar, 1, 65535, "a port");
    // An empty error text marks a case that must succeed.
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << (c.value ? c.value : "unset");
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Env, HttpUrl) {
  for (const char* good : {"http://127.0.0.1:9000/api", "https://account.example/api"}) {
    Scoped set(good);
    auto r = HttpUrl(kVar);
    ASSERT_TRUE(r.ok()) << good;
    EXPECT_EQ(r->value(), good);
  }
  for (const char* bad : {"account.example/api", "ftp://x/api", "http://", "not a url"}) {
    Scoped set(bad);
    auto r = HttpUrl(kVar);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), std::string("PELLORAND_TEST_SETTING is not an http or https address: ") + bad);
  }
  Scoped unset(nullptr);
  // Unset is a success holding an empty optional, not an error.
  EXPECT_FALSE(HttpUrl(kVar)->has_value());
}

}  // namespace
}  // namespace pellorand::env
