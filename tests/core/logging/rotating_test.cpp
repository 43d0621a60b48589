/*
 * Follows the file logger through writing, rotation, a failed rename and shutdown, with real files
 * and a clock moved by hand. Make starts the logger and returns once its rotation task waits;
 * Rotate moves the clock and returns once the pass is over and the task waits again, so the files
 * can be read without a race. Entries written directly by a test need a Flush before the files are
 * read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/utils/json.hpp"
#include "rotating_fixture.hpp"

namespace pellorand::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Local;
using testing::Names;
using testing::Read;
using testing::RotatingLogger;
using ::testing::HasSubstr;
using ::testing::Not;

// The offset is handed to both Local and the clock, so that the times in each test read as local
// ones.
constexpr seconds kChina = hours(8);

TEST_F(RotatingLogger, TraceEntriesHaveAFileOfTheirOwn) {
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina, "trace");
  ::testing::internal::CaptureStdout();
  logger_->Trace("frame read", {{"size", 12}});
  logger_->Debug("dialing");
  logger_->Error("dial failed", {{"error", "connection refused"}});
  logger_->Flush();
  const auto console = ::testing::internal::GetCapturedStdout();

  const auto main = Read(dir_ / "app.log");
  const auto trace = Read(dir_ / "app_trace.log");
  EXPECT_THAT(trace, HasSubstr("[TRACE] rotating_test.cpp:"));
  EXPECT_THAT(trace, HasSubstr("frame read: size=12\n"));
  EXPECT_THAT(trace, Not(HasSubstr("dialing")));
  EXPECT_THAT(main, Not(HasSubstr("frame read")));
  EXPECT_THAT(main, HasSubstr("[DEBUG] rotating_test.cpp:"));
  EXPECT_THAT(main, HasSubstr("dial failed: error=\"connection refused\"\n"));
  // Every entry is also copied to the console, in order; the first main line ("rotate logging") came
  // before the capture.
  ASSERT_THAT(main, HasSubstr("rotate logging"));
  // The trace entry was logged first, so the trace file followed by the rest of the main file
  // gives the order on the console. The substr skips the main file's first line.
  EXPECT_EQ(console, trace + main.substr(main.find('\n') + 1));
}

TEST_F(RotatingLogger, AtInfoTheTraceFileStaysEmptyButIsRotated) {
  Make(Local(2025, 3, 9, 23, 0, 0, 0, kChina), kChina);
  logger_->Trace("hidden");
  logger_->Debug("hidden");
  logger_->Info("kept");
  logger_->Flush();
  // The trace file exists from the start even though Info admits nothing to it.
  EXPECT_EQ(Read(dir_ / "app_trace.log"), "");
  // From 23:00 one hour reaches midnight, and pass 1 waits for the task's second sleep, the first
  // having begun in Make.
  Rotate(hours(1), 1);
  EXPECT_TRUE(fs::exists(dir_ / "app_trace_2025-03-09.log"));
  EXPECT_EQ(Read(dir_ / "app_trace_2025-03-09.log"), "");
  EXPECT_THAT(Read(dir_ / "app.log"), Not(HasSubstr("hidden")));
}

TEST_F(RotatingLogger, MidnightNamesTheFilesAfterThePreviousDay) {
  Make(Local(2025, 3, 9, 23, 59, 59, 500, kChina), kChina, "debug");
  logger_->Info("last of the day");
  logger_->Flush();
  EXPECT_THAT(Read(dir_ / "app.log"), HasSubstr("rotate logging: next=2025-03-10T00:00:00+08:00\n"));
  Rotate(milliseconds(500), 1);

  // Names sorts by byte value: '.' comes before '_', and digits come before letters.
  EXPECT_THAT(Names(dir_), ::testing::ElementsAre("app.log", "app_2025-03-09.log", "app_trace.log",
                                                  "app_trace_2025-03-09.log"));
  EXPECT_THAT(Read(dir_ / "app_2025-03-09.log"), HasSubstr("last of the day"));
  const auto fresh = Read(dir_ / "app.log");
  EXPECT_THAT(fresh, Not(HasSubstr("last of the day")));
  // The entry is stamped with the new day and sits in the new file, so it was written after the
  // rename.
  EXPECT_THAT(fresh, HasSubstr("2025-03-10T00:00:00.000+0800 [INFO]  rotating.cpp:"));
  EXPECT_THAT(fresh, HasSubstr("rotated logging: duration=24h0m0s next=2025-03-11T00:00:00+08:00\n"));
}

TEST_F(RotatingLogger, HourlyRotationInAHalfHourZone) {
  const seconds india = hours(5) + minutes(30);
  // 19:29 local is 13:59 UTC: the next whole UTC hour is at 19:30 local.
  Make(Local(2025, 3, 9, 19, 29, 0, 0, india), india, "info", "hour");
  logger_->Info("before");
  // Sixty seconds reach 19:30 local, which is 14:00 UTC; the files are named after hour 19, in
  // which the period ended.
  Rotate(seconds(60), 1);
  EXPECT_THAT(Names(dir_), ::testing::Contains("app_2025-03-09-19.log"));
  EXPECT_THAT(Names(dir_), ::testing::Contains("app_trace_2025-03-09-19.log"));
  EXPECT_THAT(Read(dir_ / "app.log"), HasSubstr("rotated logging: duration=1h0m0s next=2025-03-09T20:30:00+05:30\n"));

  // The second pass comes at 20:30 local, so its stamp is hour 20.
  Rotate(hours(1), 2);
  EXPECT_THAT(Names(dir_), ::testing::Contains("app_2025-03-09-20.log"));
}

TEST_F(RotatingLogger, ExistingTargetGetsTheUnixSecondsSuffix) {
  const auto midnight = Local(2025, 3, 10, 0, 0, 0, 0, kChina);
  fs::create_directories(dir_);
  // The file is written and closed within this statement, so the target name is taken before the
  // logger starts.
  std::ofstream(dir_ / "app_2025-03-09.log") << "earlier\n";
  Make(midnight - seconds(1), kChina);
  logger_->Info("later");
  Rotate(seconds(1), 1);

  EXPECT_EQ(Read(dir_ / "app_2025-03-09.log"), "earlier\n");
  // The suffix is the moment of rotation on the fake clock: midnight at +08:00 is 16:00 UTC on the
  // 9th, or 1741536000.
  const auto unix = std::chrono::duration_cast<seconds>(midnight.time_since_epoch()).count();
  EXPECT_THAT(Read(dir_ / fmt::format("app_2025-03-09.log.{}", unix)), HasSubstr("later"));
  EXPECT_TRUE(fs::exists(dir_ / "app_trace_2025-03-09.log"));
}

TEST_F(RotatingLogger, FailedRenameIsReportedAndTheLogGoesOn) {
  Make(Local(2025, 3, 9, 23, 59, 0, 0, kChina), kChina, "trace");
  // With its source gone, the rename of app.log must fail, while app_trace.log is still there to
  // be rotated.
  fs::remove(dir_ / "app.log");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Rotate(minutes(1), 1);
  const auto err = ::testing::internal::GetCapturedStderr();

  EXPECT_THAT(err, HasSubstr(fmt::format("[ERROR] rotate logfile:  {}\n", (dir_ / "app.log").string())));
  // Only the failed file is reported; the trace file's rotation goes ahead on its own.
  EXPECT_THAT(err, Not(HasSubstr("app_trace.log")));
  EXPECT_TRUE(fs::exists(dir_ / "app_trace_2025-03-09.log"));
  // The main file goes on under its own name, and the log says why it was not rotated.
  logger_->Info("kept");
  logger_->Trace("traced");
  logger_->Flush();
  const auto console = ::testing::internal::GetCapturedStdout();
  // app.log was deleted above, so finding it here shows that the logger made it anew and did not
  // go on writing to the removed file.
  const auto main = Read(dir_ / "app.log");
  EXPECT_THAT(main, HasSubstr("rotate logfile failed: the log goes on in the same file"));
  EXPECT_THAT(main, HasSubstr(": kept\n"));
  EXPECT_THAT(Read(dir_ / "app_trace.log"), HasSubstr(": traced\n"));
  EXPECT_THAT(console, HasSubstr(": kept\n"));
}

TEST_F(RotatingLogger, JsonFilesHoldOneObjectPerLine) {
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina, "info", "day", "json");
  logger_->Info("model <gpt> & co", {{"latency", 12.5}});
  logger_->Warn("second");
  logger_->Flush();
  std::istringstream lines(Read(dir_ / "app.log"));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    auto v = json::Parse(line);
    ASSERT_TRUE(v.ok()) << line;
    EXPECT_TRUE(v->as_object().contains("@caller"));
    ++n;
  }
  // Just the two entries of this test: the opening "rotate logging" line seen at debug does not
  // appear at info.
  EXPECT_EQ(n, 2);
  EXPECT_THAT(Read(dir_ / "app.log"), HasSubstr("\"@message\":\"model <gpt> & co\",\"@caller\""));
}

TEST_F(RotatingLogger, CleanupClosesOnceAndDropsLaterEntries) {
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina);
  logger_->Info("before");
  ::testing::internal::CaptureStderr();
  logger_->Cleanup();
  // A second call must be harmless, since TearDown calls Cleanup once more.
  logger_->Cleanup();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("logging shutdown completed\n"));
  // The first and the last occurrence are the same, so the message was printed exactly once.
  EXPECT_EQ(err.find("logging shutdown completed"), err.rfind("logging shutdown completed"));

  ::testing::internal::CaptureStdout();
  logger_->Info("after");
  logger_->Trace("after");
  // After Cleanup, entries are dropped for the console as well as for the file.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_THAT(Read(dir_ / "app.log"), Not(HasSubstr("after")));
}

TEST_F(RotatingLogger, CleanupWaitsForTheRotationPass) {
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina);
  logger_->Lock();  // as a rotation pass holds it
  // Atomic, because this thread reads it while the other may be writing it.
  std::atomic<bool> done{false};
  std::thread cleanup([&] {
    logger_->Cleanup();
    done = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(done);
  // The lock has to be released before the join, or Cleanup would go on waiting for it and the
  // join would never return.
  logger_->Unlock();
  cleanup.join();
  EXPECT_TRUE(done);
}

TEST_F(RotatingLogger, ConstructionNeedsTheParentDirectory) {
  LogOptions o;
  o.Path = dir_.string();
  fs::create_directories(dir_);
  // This logger is not the fixture's logger_, so TearDown does not close it and the test has to.
  auto existing = NewLogger("app", o);
  ASSERT_TRUE(existing.ok()) << existing.error().Text();
  (*existing)->Cleanup();

  // Only the last folder of the path is made: root_ exists but "missing" does not, so making
  // "logs" below it fails.
  o.Path = (root_ / "missing" / "logs").string();
  auto missing = NewLogger("app", o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), fmt::format("mkdir {}: no such file or directory", o.Path));
}

}  // namespace
}  // namespace pellorand::logging
