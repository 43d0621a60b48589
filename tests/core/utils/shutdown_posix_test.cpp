#include "core/utils/shutdown.hpp"

#include <atomic>
#include <chrono>
#include <csignal>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellorand {
namespace {

using namespace std::chrono_literals;

// Once registered, interrupt and terminate no longer end the process: this test surviving its own
// signals is part of what it checks. Each registration below is made after the previous signal has
// been handed out (a registration that saw it is raised), so which signal raises which is fixed.
TEST(MakeShutdownCh, FiresOnceAndKeepsTheProcessRunning) {
  auto first = MakeShutdownCh();
  auto second = MakeShutdownCh();
  std::atomic<int> first_raised{0};
  first->OnRaise([&] { ++first_raised; });
  EXPECT_FALSE(first->Raised());

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Every registration sees each signal.
  ASSERT_TRUE(first->WaitFor(10s));
  ASSERT_TRUE(second->WaitFor(10s));

  // A signal that came before a registration does not raise it.
  auto third = MakeShutdownCh();
  EXPECT_FALSE(third->Raised());
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(third->WaitFor(10s));

  auto fourth = MakeShutdownCh();
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(fourth->WaitFor(10s));
  EXPECT_EQ(first_raised.load(), 1);
}

}  // namespace
}  // namespace pellorand
