#include "core/logging/process_log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace pellorand::logging {
namespace {

std::atomic<unsigned> g_flags{kDefaultProcessLogFlags};
std::mutex g_write_mu;  // whole lines, never interleaved

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct ExitFlushes {
  std::mutex mu;  // held through a run, so that no logger goes away in the middle of its flush
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> flushes;
};

// Never destroyed: a logger may still deregister, or the process end, after static destructors ran.
ExitFlushes& Flushes() {
  static auto* flushes = new ExitFlushes;
  return *flushes;
}

void RunExitFlushes() {
  auto& f = Flushes();
  std::lock_guard lock(f.mu);
  for (const auto& [id, flush] : f.flushes) flush();
}

}  // namespace

std::uint64_t AddExitFlush(std::function<void()> flush) {
  // A normal end of the process (a return from main, exit) writes out what is queued as well.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(RunExitFlushes); });
  auto& f = Flushes();
  std::lock_guard lock(f.mu);
  const auto id = f.next_id++;
  f.flushes.emplace(id, std::move(flush));
  return id;
}

void RemoveExitFlush(std::uint64_t id) {
  auto& f = Flushes();
  std::lock_guard lock(f.mu);
  f.flushes.erase(id);
}

void SetProcessLogFlags(unsigned flags) { g_flags.store(flags); }
unsigned ProcessLogFlags() { return g_flags.load(); }

void ProcessLog(std::string_view msg, std::source_location loc) {
  const unsigned flags = g_flags.load();
  std::string line;
  if (flags & (kLogDate | kLogTime)) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    if (flags & kLogDate) {
      fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    }
    if (flags & kLogTime) {
      fmt::format_to(std::back_inserter(line), "{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
  }
  if (flags & kLogShortFile) {
    fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(loc.file_name()), loc.line());
  }
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Fatal(std::string_view msg, std::source_location loc) {
  ProcessLog(msg, loc);
  Exit(1);
}

void Exit(int status) {
  RunExitFlushes();
  std::fflush(nullptr);
  // Like a fatal log elsewhere: no exit handlers, no static destructors racing the tasks still running.
  std::_Exit(status);
}

void Say(std::string_view text) {
  std::fprintf(stderr, "pellorand: %.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace pellorand::logging
