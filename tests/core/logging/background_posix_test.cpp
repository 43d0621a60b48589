#include "core/logging/background.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace pellorand::logging {
namespace {

int Nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

// Only the writer's own thread gives way: the threads that answer requests keep their priority.
TEST(RunInBackground, LowersTheCallingThreadOnly) {
  const int before = Nice();
  int writer = before;
  std::thread([&] {
    RunInBackground();
    writer = Nice();
  }).join();
  EXPECT_EQ(writer, 19);
  EXPECT_EQ(Nice(), before);
}

}  // namespace
}  // namespace pellorand::logging
