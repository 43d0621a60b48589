#pragma once
// Shared by the history tests: a fresh folder per test, records with known fields, and settings
// short enough that retries happen within a test.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/user_agent/history/history.hpp"
#include "core/logging/logger.hpp"
#include "tests/support/eventually.hpp"

namespace pellorand::history::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    // Under Wine process ids come back soon and suites run side by side: a random part keeps two
    // processes' folders apart.
    static const auto salt = std::random_device{}();
    path_ = fs::temp_directory_path() / ("pellorand-history-" + std::to_string(::getpid()) + "-" + std::to_string(salt) +
                                         "-" + std::to_string(n++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline Record MakeRecord(std::int64_t started_at, std::string model = "sim-chat", std::string outcome = "ok") {
  Record r;
  r.started_at = started_at;
  r.route = "/v1/chat/completions";
  r.model = std::move(model);
  r.key = "sk-a****wxyz";
  r.stream = true;
  r.status = outcome == "ok" ? 200 : 400;
  r.outcome = std::move(outcome);
  r.first_byte_ms = 3.5;
  r.total_ms = 12.25;
  r.events = 4;
  r.bytes_in = 120;
  r.bytes_out = 900;
  r.gateway = "ws://127.0.0.1:9100/";
  return r;
}

// The clock of QuickSettings: every time a test uses (small numbers) is within the default 30 days.
inline constexpr std::int64_t kTestNow = 1'000'000'000;

// Writes on Flush or every 10 ms; a lock or a full disk is tried again within milliseconds.
inline StoreSettings QuickSettings(const fs::path& db) {
  StoreSettings s;
  s.path = db;
  s.now = [] { return kTestNow; };
  s.batch_interval = 10ms;
  s.retry_interval = 10ms;
  s.busy_timeout = 20ms;
  return s;
}

using pellorand::testing::Eventually;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::size_t Occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

inline std::vector<std::int64_t> Ids(const Page& p) {
  std::vector<std::int64_t> ids;
  for (const auto& r : p.records) ids.push_back(r.id);
  return ids;
}

}  // namespace pellorand::history::testing
