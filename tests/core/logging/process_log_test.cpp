/*
 * Checks the process-wide log on stderr: the prefix that the flags choose, and that Fatal prints
 * its message and exits with status 1.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging/process_log.hpp"

namespace pellorand::logging {
namespace {

class ProcessLogTest : public ::testing::Test {
 protected:
  // The flags belong to the process, so they are put back for the tests that follow.
  void TearDown() override { SetProcessLogFlags(kDefaultProcessLogFlags); }
};

TEST_F(ProcessLogTest, PrefixFollowsTheFlags) {
  ::testing::internal::CaptureStderr();
  ProcessLog("plain");
  SetProcessLogFlags(kLogDate | kLogTime | kLogShortFile);
  ProcessLog("located\n"); const auto line = __LINE__;
  SetProcessLogFlags(0);
  ProcessLog("bare");
  const auto err = ::testing::internal::GetCapturedStderr();
  // The pattern also shows that a missing newline is added while the one in "located\n" is not
  // doubled.
  EXPECT_THAT(err, ::testing::MatchesRegex(
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} plain\n"
                       "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} process_log_test.cpp:" +
                       std::to_string(line) + ": located\nbare\n"));
}

TEST_F(ProcessLogTest, FatalEndsWithStatusOne) {
  // This style runs the test program anew for the child instead of going on from a fork, which
  // matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatal("Unknown error: boom"), ::testing::ExitedWithCode(1), "Unknown error: boom\n");
}

}  // namespace
}  // namespace pellorand::logging
