// The file logger's writer task: callers queue their lines, one task writes them in batches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "core/logging/process_log.hpp"
#include "rotating_fixture.hpp"
#include "tests/support/eventually.hpp"

namespace pellorand::logging {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Local;
using testing::Names;
using testing::Read;
using testing::RotatingLogger;
using ::testing::HasSubstr;
using ::testing::Not;
using pellorand::testing::Eventually;

constexpr seconds kChina = hours(8);
// Long enough for a blocked caller to have gone on, were it not blocked.
constexpr auto kStillBlocked = milliseconds(100);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The value of key=... in a text line, up to the next blank.
std::string ValueOf(const std::string& line, std::string_view key) {
  const auto at = line.find(" " + std::string(key) + "=");
  if (at == std::string::npos) return {};
  const auto from = at + key.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// How many lines carry msg when their i values run 0, 1, 2, ... in order; -1 when one is out of place.
int InOrder(const std::string& text, std::string_view msg) {
  int seen = 0;
  for (const auto& line : Lines(text)) {
    if (line.find(": " + std::string(msg) + ": ") == std::string::npos) continue;
    if (ValueOf(line, "i") != std::to_string(seen)) return -1;
    ++seen;
  }
  return seen;
}

// Standard output turned into a full pipe: the writer task blocks on its console copy, after the
// file took the batch, until Release. While stalled nothing else may print to standard output
// (gtest reports included), so checks wait for Finish.
class StalledConsole {
 public:
  StalledConsole() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    filled_ = static_cast<std::size_t>(::fcntl(fds_[1], F_GETPIPE_SZ));
    const std::string fill(filled_, '.');
    EXPECT_EQ(::write(fds_[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  ~StalledConsole() { Finish(); }

  void Release() {
    if (reader_.joinable()) return;
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out_.append(buf, static_cast<std::size_t>(n));
    });
  }

  // Restores standard output; returns what the console received while stalled.
  std::string Finish() {
    if (saved_ < 0) return out_.substr(std::min(filled_, out_.size()));
    Release();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    return out_.substr(std::min(filled_, out_.size()));
  }

 private:
  int saved_ = -1;
  int fds_[2] = {-1, -1};
  std::size_t filled_ = 0;
  std::thread reader_;
  std::string out_;
};

using LogWriter = RotatingLogger;

TEST_F(LogWriter, LinesKeepTheOrderInWhichTheyWereHandedOver) {
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina, "trace");
  ::testing::internal::CaptureStdout();
  // Two threads taking turns: each line is handed over after the other thread's previous one.
  {
    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
    const auto player = [&](int me, std::string_view word) {
      for (int i = 0; i < 200; ++i) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return turn % 2 == me; });
        logger_->Info(word, {{"i", i}});
        ++turn;
        cv.notify_all();
      }
    };
    std::thread ping(player, 0, "ping");
    std::thread pong(player, 1, "pong");
    ping.join();
    pong.join();
  }
  logger_->Flush();
  ::testing::internal::GetCapturedStdout();
  std::vector<std::string> turns;
  for (const auto& line : Lines(Read(dir_ / "app.log"))) {
    if (line.find(": ping: ") != std::string::npos) turns.push_back("ping" + ValueOf(line, "i"));
    if (line.find(": pong: ") != std::string::npos) turns.push_back("pong" + ValueOf(line, "i"));
  }
  ASSERT_EQ(turns.size(), 400u);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(turns[2 * i], "ping" + std::to_string(i));
    ASSERT_EQ(turns[2 * i + 1], "pong" + std::to_string(i));
  }

  // Free-running threads, trace and info mixed: every line once, each thread's in its own order, and
  // the console interleaves both files in one order.
  ::testing::internal::CaptureStdout();
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0) logger_->Trace("burst", {{"t", t}, {"i", i}});
        else logger_->Info("burst", {{"t", t}, {"i", i}});
      }
    });
  }
  for (auto& th : threads) th.join();
  logger_->Flush();
  const auto console = ::testing::internal::GetCapturedStdout();

  std::string main_part, trace_part;
  std::map<std::string, int> next;  // per thread, the i expected next
  int seen = 0;
  for (const auto& line : Lines(console)) {
    ASSERT_THAT(line, HasSubstr(": burst: t="));
    (line.find("[TRACE]") != std::string::npos ? trace_part : main_part) += line + "\n";
    const auto t = ValueOf(line, "t");
    EXPECT_EQ(ValueOf(line, "i"), std::to_string(next[t]++)) << line;
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kLines);
  EXPECT_EQ(Read(dir_ / "app_trace.log"), trace_part);
  std::string main_bursts;
  for (const auto& line : Lines(Read(dir_ / "app.log"))) {
    if (line.find(": burst: ") != std::string::npos) main_bursts += line + "\n";
  }
  EXPECT_EQ(main_bursts, main_part);
}

// The main log file as a pipe that nobody reads until Release: a disk that has stopped taking writes.
class StalledDisk {
 public:
  explicit StalledDisk(const fs::path& file) {
    fs::create_directories(file.parent_path());
    EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Opened first without blocking, so that the logger's own open finds a reader.
    reader_ = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader_, 0);
  }
  ~StalledDisk() { Release(); }

  // From now on everything written is read, and kept.
  void Release() {
    if (thread_.joinable() || reader_ < 0) return;
    ::fcntl(reader_, F_SETFL, 0);
    thread_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // After the logger has closed the file: the reader sees its end.
  void Join() {
    if (thread_.joinable()) thread_.join();
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }

 private:
  int reader_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::string text_;
};

TEST_F(LogWriter, AStalledDiskNeverHoldsUpTheCallerAndCostsDebugLinesFirst) {
  StalledDisk disk(dir_ / "app.log");
  ::testing::internal::CaptureStdout();
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina, "debug", "day", "text", 64 << 10);
  // Far more than the pipe and the queue's bound hold; every call returns at once all the same.
  constexpr int kLines = 20000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) {
    logger_->Debug("chatter", {{"i", i}});
    if (i % 10 == 0) logger_->Info("news", {{"i", i / 10}});
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, seconds(5));
  disk.Release();
  logger_->Info("after");
  logger_->Flush();
  EXPECT_TRUE(Eventually([&] { return disk.Text().find("log lines dropped") != std::string::npos; }));
  logger_->Cleanup();
  disk.Join();
  ::testing::internal::GetCapturedStdout();
  const auto text = disk.Text();
  // Under the hard bound no info line is lost, and the drops are counted.
  EXPECT_EQ(InOrder(text, "news"), kLines / 10);
  const auto lines = Lines(text);
  const auto chatter = std::count_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.find(": chatter: ") != std::string::npos; });
  EXPECT_LT(chatter, kLines);
  EXPECT_THAT(text, HasSubstr(": after\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("log lines dropped: the log could not keep up: lines=[1-9]"));
}

TEST_F(LogWriter, AStalledConsoleHoldsUpNeitherTheCallerNorTheFile) {
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina);
  constexpr int kLines = 20000;
  std::string console;
  bool quick = false, all_in_file = false;
  {
    StalledConsole stalled;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; ++i) logger_->Info("steady", {{"i", i}});
    // A flush gives up on a console that takes nothing.
    logger_->Flush();
    quick = std::chrono::steady_clock::now() - started < seconds(5);
    all_in_file = InOrder(Read(dir_ / "app.log"), "steady") == kLines;
    stalled.Release();
    // Once the console takes output again it hears what it missed.
    EXPECT_TRUE(Eventually([&] {
      logger_->Info("tick");
      logger_->Flush();
      return Read(dir_ / "app.log").find("console output dropped") != std::string::npos;
    }));
    logger_->Flush();
    console = stalled.Finish();
  }
  EXPECT_TRUE(quick);
  EXPECT_TRUE(all_in_file);
  EXPECT_THAT(console, HasSubstr("console output dropped: the console did not take it: lines="));
  EXPECT_LT(console.size(), Read(dir_ / "app.log").size());
}

TEST_F(LogWriter, LinesReachTheFileWithoutAFlush) {
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina);
  ::testing::internal::CaptureStdout();
  logger_->Warn("on its own");
  EXPECT_TRUE(Eventually([&] { return Read(dir_ / "app.log").find("on its own") != std::string::npos; }));
  logger_->Flush();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("on its own"));
}

TEST_F(LogWriter, CleanupWritesWhatWasQueued) {
  Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina);
  constexpr int kLines = 300;
  std::atomic<bool> cleaned{false};
  bool waited = false;
  std::string console;
  {
    StalledConsole stalled;
    for (int i = 0; i < kLines; ++i) logger_->Info("queued", {{"i", i}});
    std::thread cleanup([&] {
      logger_->Cleanup();
      cleaned = true;
    });
    std::this_thread::sleep_for(kStillBlocked);
    waited = !cleaned;
    stalled.Release();
    cleanup.join();
    console = stalled.Finish();
  }
  EXPECT_TRUE(waited);
  EXPECT_EQ(InOrder(Read(dir_ / "app.log"), "queued"), kLines);
  EXPECT_THAT(console, HasSubstr(fmt::format(": queued: i={}\n", kLines - 1)));
  // Closed: later entries, and a flush, have nothing to do.
  logger_->Info("after");
  logger_->Flush();
  EXPECT_THAT(Read(dir_ / "app.log"), Not(HasSubstr("after")));
}

TEST_F(LogWriter, AFatalEndWritesWhatWasQueued) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kLines = 300;
  EXPECT_EXIT(
      {
        Make(Local(2025, 3, 9, 12, 0, 0, 0, kChina), kChina);
        // The console stays stalled past the fatal error: the lines are still queued when it comes.
        auto* stalled = new StalledConsole;
        std::thread([stalled] {
          std::this_thread::sleep_for(milliseconds(300));
          stalled->Release();
        }).detach();
        for (int i = 0; i < kLines; ++i) logger_->Info("queued", {{"i", i}});
        Fatal("start-up failed");
      },
      ::testing::ExitedWithCode(1), "start-up failed");
  EXPECT_EQ(InOrder(Read(dir_ / "app.log"), "queued"), kLines);
}

TEST_F(LogWriter, RotationWaitsForTheBatchInFlight) {
  Make(Local(2025, 3, 9, 23, 59, 0, 0, kChina), kChina);
  bool rotated_early = true;
  {
    StalledConsole stalled;
    logger_->Info("in flight");
    Eventually([&] { return Read(dir_ / "app.log").find("in flight") != std::string::npos; });
    logger_->Info("queued behind it");
    clock_->Advance(seconds(60));
    // The rotation pass holds the logger's lock while it waits for the writer.
    Eventually([&] {
      if (!logger_->TryLock()) return true;
      logger_->Unlock();
      return false;
    });
    std::this_thread::sleep_for(kStillBlocked);
    rotated_early = fs::exists(dir_ / "app_2025-03-09.log");
    stalled.Release();
    clock_->AwaitSleeps(2);
    logger_->Flush();
  }
  EXPECT_FALSE(rotated_early);
  const auto ended = Read(dir_ / "app_2025-03-09.log");
  EXPECT_THAT(ended, HasSubstr(": in flight\n"));
  EXPECT_THAT(ended, HasSubstr(": queued behind it\n"));
  const auto fresh = Read(dir_ / "app.log");
  EXPECT_THAT(fresh, Not(HasSubstr("in flight")));
  EXPECT_THAT(fresh, Not(HasSubstr("queued behind it")));
  EXPECT_THAT(fresh, HasSubstr("rotated logging"));
}

TEST_F(LogWriter, LinesStayWholeAndInOrderAcrossRotations) {
  Make(Local(2025, 3, 9, 23, 0, 0, 0, kChina), kChina);
  ::testing::internal::CaptureStdout();
  std::atomic<bool> stop{false};
  int logged = 0;
  std::thread writer([&] {
    while (!stop || logged < 3000) logger_->Info("steady", {{"n", logged++}});
  });
  Rotate(hours(1), 1);
  Rotate(hours(24), 2);
  Rotate(hours(24), 3);
  stop = true;
  writer.join();
  logger_->Flush();
  ::testing::internal::GetCapturedStdout();

  EXPECT_THAT(Names(dir_), ::testing::IsSupersetOf({"app_2025-03-09.log", "app_2025-03-10.log", "app_2025-03-11.log"}));
  int next = 0;
  for (const auto* name : {"app_2025-03-09.log", "app_2025-03-10.log", "app_2025-03-11.log", "app.log"}) {
    for (const auto& line : Lines(Read(dir_ / name))) {
      ASSERT_THAT(line, ::testing::StartsWith("2025-03-")) << name;
      if (line.find(": steady: ") == std::string::npos) continue;
      ASSERT_EQ(ValueOf(line, "n"), std::to_string(next)) << name;
      ++next;
    }
  }
  EXPECT_EQ(next, logged);
}

}  // namespace
}  // namespace pellorand::logging
