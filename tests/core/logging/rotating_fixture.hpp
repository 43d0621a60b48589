#pragma once
// The program's file logger over a folder of its own per test, driven by a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging/clock.hpp"
#include "core/logging/logger.hpp"
#include "core/logging/rotating.hpp"
#include "fake_clock.hpp"

namespace pellorand::logging::testing {

namespace fs = std::filesystem;

inline std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RotatingLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(PELLORAND_BINARY_DIR) / "test-tmp" / "logging" / info->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    dir_ = root_ / "logs";
  }
  void TearDown() override {
    if (logger_) logger_->Cleanup();
    fs::remove_all(root_);
  }

  static LogOptions Options(const fs::path& dir, std::string level = "info", std::string rotate = "day",
                                    std::string format = "text") {
    LogOptions o;
    o.Path = dir.string();
    o.Level = std::move(level);
    o.Rotate = std::move(rotate);
    o.Format = std::move(format);
    return o;
  }

  // A logger over dir_ whose clock starts at `start`; returns once its rotation task waits and
  // what it logged first is written.
  void Make(TimePoint start, std::chrono::seconds offset, std::string level = "info", std::string rotate = "day",
            std::string format = "text", std::size_t queue_bytes = kQueueBytes) {
    clock_ = std::make_shared<FakeClock>(start, offset);
    auto made = NewLogger("app", Options(dir_, std::move(level), std::move(rotate), std::move(format)), clock_,
                          queue_bytes);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    logger_ = *made;
    ASSERT_TRUE(clock_->AwaitSleeps(1));
    logger_->Flush();
  }

  // Moves the clock by d and waits until the rotation pass it causes is over and its entry written.
  void Rotate(std::chrono::milliseconds d, int pass) {
    clock_->Advance(d);
    ASSERT_TRUE(clock_->AwaitSleeps(pass + 1));
    logger_->Flush();
  }

  fs::path root_, dir_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Logger> logger_;
};

}  // namespace pellorand::logging::testing
