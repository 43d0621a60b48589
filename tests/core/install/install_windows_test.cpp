#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "core/install/install.hpp"

namespace pellorand::install {
namespace {

TEST(UserDataFolder, IsPellorandInTheLocalApplicationData) {
  const auto got = UserDataFolder();
  ASSERT_TRUE(got) << got.error().Text();
  const char* local = std::getenv("LOCALAPPDATA");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(*got, std::filesystem::path(local) / "pellorand");
}

TEST(OnStopRequest, TheInstallersEventStopsTheProgram) {
  // A name of the test's own, so that no program of the same session is stopped.
  const wchar_t* name = L"Local\\pellorand-stop-test";
  EXPECT_EQ(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name), nullptr) << "no program listens yet";
  std::promise<void> stopped;
  auto done = stopped.get_future();
  OnStopRequest([&] { stopped.set_value(); }, "Local\\pellorand-stop-test");
  // What the installer does: the event exists while a program listens; setting it asks it to stop.
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(done.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
  ASSERT_TRUE(::SetEvent(event));
  ::CloseHandle(event);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace pellorand::install
