/*
 * Checks how the POSIX data folder is derived from XDG_DATA_HOME and HOME, down to the case where
 * neither is set. Each case sets both variables through scoped guards, which put the old values
 * back before the next case begins.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/install/install.hpp"

namespace pellorand::install {
namespace {

// Sets or clears a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The text is copied before the variable changes, since setenv and unsetenv may invalidate
    // old.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDataFolder, FollowsTheXdgRules) {
  const struct {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/pellorand"},
      {std::nullopt, "/home/u", "/home/u/.local/share/pellorand"},
      {"", "/home/u", "/home/u/.local/share/pellorand"},
      // A relative XDG_DATA_HOME is to be ignored.
      {"rel/data", "/home/u", "/home/u/.local/share/pellorand"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto got = UserDataFolder();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->string(), c.want) << c.xdg.value_or("(unset)");
  }
  // Without HOME, the account's own home folder.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  const auto got = UserDataFolder();
  ASSERT_TRUE(got) << got.error().Text();
  // The account's home differs between machines, so only the end of the path is compared.
  EXPECT_EQ(got->filename(), "pellorand");
  EXPECT_EQ(got->parent_path().filename(), "share");
}

}  // namespace
}  // namespace pellorand::install
