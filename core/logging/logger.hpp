#pragma once
// The one leveled logger of the program: an entry is a message plus key/value pairs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/utils/error.hpp"

namespace pellorand::logging {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

class Clock;

// "trace", "debug", "info", "warn", "error", "off"; "unknown" for anything else.
std::string_view LevelName(Level l);
// By name, case and surrounding blanks ignored; any other name means info.
Level ParseLevel(std::string_view name);

// One logged value; keeps numbers numbers in JSON lines.
class Value {
 public:
  using Duration = std::chrono::nanoseconds;
  using Storage = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Duration>;

  Value(const char* s) : v_(std::string(s ? s : "")) {}                  // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}                      // NOLINT
  Value(const std::string& s) : v_(s) {}                                 // NOLINT
  Value(std::string&& s) : v_(std::move(s)) {}                           // NOLINT
  Value(bool b) : v_(b) {}                                               // NOLINT
  Value(double d) : v_(d) {}                                             // NOLINT
  Value(const Error& e) : v_(e.Text()) {}                                // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)                            // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i) {                                                           // NOLINT
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<std::int64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }

  const Storage& Get() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string_view key;
  Value value;
};
using Fields = std::initializer_list<Field>;

enum class Format { Text, Json };

// Receives each formatted line (line feed included) with the entry's level.
using Sink = std::function<void(Level, std::string_view line)>;

class Logger {
 public:
  // A logger writing formatted lines to `sink`; what NewLogger builds over its files, and what tools
  // and tests use directly.
  Logger(Level level, Format format, Sink sink);
  // The same with the clock that stamps its entries (core/logging/clock.hpp).
  Logger(Level level, Format format, Sink sink, std::shared_ptr<const Clock> clock);
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Trace(std::string_view msg, Fields kv = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Trace, msg, kv, loc);
  }
  void Debug(std::string_view msg, Fields kv = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Debug, msg, kv, loc);
  }
  void Info(std::string_view msg, Fields kv = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Info, msg, kv, loc);
  }
  void Warn(std::string_view msg, Fields kv = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Warn, msg, kv, loc);
  }
  void Error(std::string_view msg, Fields kv = {}, std::source_location loc = std::source_location::current()) {
    Log(Level::Error, msg, kv, loc);
  }
  void Log(Level level, std::string_view msg, Fields kv, const std::source_location& loc);

  bool Enabled(Level l) const { return l >= level_ && level_ != Level::Off; }
  bool IsTrace() const { return Enabled(Level::Trace); }
  bool IsDebug() const { return Enabled(Level::Debug); }
  bool IsInfo() const { return Enabled(Level::Info); }
  bool IsWarn() const { return Enabled(Level::Warn); }
  bool IsError() const { return Enabled(Level::Error); }
  Level GetLevel() const { return level_; }

  // Every line printed through the result becomes one info entry (trailing blanks and line feeds trimmed),
  // located where the writer was made. The result refers to this logger: keep the logger alive.
  std::function<void(std::string_view)> StandardWriter(std::source_location loc = std::source_location::current());

  // Returns once every entry handed over before the call is written to its file, and to the
  // console unless that has stopped taking output. Loggers that write on the caller's thread have
  // nothing to wait for.
  virtual void Flush() {}

  // Writes what was handed over, closes the files and ends the logger's tasks; entries logged
  // afterwards are dropped. Idempotent.
  virtual void Cleanup() {}

  // Held by a rotation pass; offered to callers.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

 protected:
  // For loggers that take their lines through Deliver rather than a sink.
  Logger(Level level, Format format, std::shared_ptr<const Clock> clock);

  // Receives each formatted line (line feed included) on the caller's thread; by default hands it
  // to the sink, one line at a time.
  virtual void Deliver(Level level, std::string line);

  std::mutex mu_;

 private:
  Level level_;
  Format format_;
  Sink sink_;
  std::shared_ptr<const Clock> clock_;
  std::mutex sink_mu_;  // one line at a time into the sink
};

// A logger that prints to standard error only (tools, tests).
std::shared_ptr<Logger> NewConsoleLogger(Level level, Format format = Format::Text);

// A logger that keeps its lines in memory, for tests that look at what was logged.
class CaptureLogger : public Logger {
 public:
  explicit CaptureLogger(Level level = Level::Trace);
  std::string Text() const;                      // every line so far
  bool Contains(std::string_view needle) const;  // some line contains needle
 private:
  mutable std::mutex lines_mu_;
  std::string lines_;
};

}  // namespace pellorand::logging
