#pragma once
// The process's plain line logger on standard error: fatal start-up errors and the rotation task's
// own reports go through it, outside the leveled logger. Lines begin with the prefix chosen by the
// flags, e.g. "2026/12/15 11:20:03 main.cpp:42: message".
#include <cstdint>
#include <functional>
#include <source_location>
#include <string_view>

namespace pellorand::logging {

enum ProcessLogFlag : unsigned {
  kLogDate = 1u << 0,       // local date, 2026/12/15
  kLogTime = 1u << 1,       // local time, 11:20:03
  kLogShortFile = 1u << 2,  // base name of the source file and the line, main.cpp:42
};

// Date and time until someone (NewOptions) asks for more.
inline constexpr unsigned kDefaultProcessLogFlags = kLogDate | kLogTime;

void SetProcessLogFlags(unsigned flags);
unsigned ProcessLogFlags();

// Writes one line (a line feed is added when msg lacks one).
void ProcessLog(std::string_view msg, std::source_location loc = std::source_location::current());

// Tells the person at the console, as the program's own line on standard error: "pellorand: <text>".
void Say(std::string_view text);

// Writes the line, then ends the process with exit status 1 without running exit handlers (after
// the live loggers have written what they hold, as Exit does).
[[noreturn]] void Fatal(std::string_view msg, std::source_location loc = std::source_location::current());

// Ends the process with `status` at once, after every registered flush and after flushing standard
// output and standard error.
[[noreturn]] void Exit(int status);

// Loggers that write on a task of their own register their flush while they live, so that Exit,
// Fatal and a normal end of the process first write out what they still queue. The flush must
// not end the process; removal waits for a flush in progress.
std::uint64_t AddExitFlush(std::function<void()> flush);
void RemoveExitFlush(std::uint64_t id);

}  // namespace pellorand::logging
