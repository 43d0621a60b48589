#include <gtest/gtest.h>

#include "core/shell/module.hpp"

namespace pellorand::shell {
namespace {

// The stand-in module (tests/windows/module) lies beside this program as pellorand-window.dll.
TEST(WindowModule, IsLoadedOnceFromTheProgramsFolder) {
  auto loaded = LoadModule();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(loaded.value()->display_available());
  EXPECT_EQ(loaded.value()->run_window({}, embed::FS({}), {}, {}).Text(), "no window in the stand-in module");
  auto again = LoadModule();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), loaded.value());
}

}  // namespace
}  // namespace pellorand::shell
