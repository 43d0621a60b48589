/*
 * Runs autostart on Windows against the registry: Enable writes a value under a key in
 * HKEY_CURRENT_USER, Enabled compares it with the program, and Disable removes it. The key's path
 * travels in Place::where, which is how the first test stays away from the session's Run key that
 * ThisProgram names.
 */
#include "core/autostart/autostart.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace pellorand::autostart {
namespace {

// A key of the test's own, so that the run never touches the session's real Run values.
constexpr const char* kTestKey = "Software\\pellorand-test\\Run";

TEST(AutostartWindows, ARunValueIsWrittenFoundAndRemoved) {
  Place p{.program = "C:\\Program Files\\pellorand\\pellorand.exe", .where = kTestKey};
  // Clears what an aborted run may have left, and shows that removing an absent value succeeds.
  ASSERT_FALSE(Disable(p));
  EXPECT_FALSE(Enabled(p).value());
  ASSERT_FALSE(Enable(p));
  EXPECT_TRUE(Enabled(p).value());

  wchar_t value[512];
  // RegGetValueW takes the size in bytes, not in characters.
  DWORD size = sizeof value;
  ASSERT_EQ(::RegGetValueW(HKEY_CURRENT_USER, L"Software\\pellorand-test\\Run", L"pellorand", RRF_RT_REG_SZ, nullptr,
                           value, &size),
            ERROR_SUCCESS);
  // The quotes keep the space in "Program Files" from ending the program's path.
  EXPECT_EQ(std::wstring(value), L"\"C:\\Program Files\\pellorand\\pellorand.exe\" --autostart");

  Place other = p;
  other.program = "D:\\elsewhere\\pellorand.exe";
  EXPECT_FALSE(Enabled(other).value()) << "another program's value";
  ASSERT_FALSE(Disable(p));
  EXPECT_FALSE(Enabled(p).value());
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\pellorand-test");
}

TEST(AutostartWindows, ThisProgramIsTheRunKeysValue) {
  const auto p = ThisProgram().value();
  EXPECT_EQ(p.where, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  EXPECT_EQ(p.program.filename(), "pellorand.exe");
}

}  // namespace
}  // namespace pellorand::autostart
