#pragma once
// Internal to core/logging: where the logger takes its time, zone offset and waits from, and the
// layouts that depend on them. Tests hand in a clock of their own to reach midnight, a whole hour
// or an odd zone without waiting, and a small queue to see callers wait for room.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/logging/logger.hpp"
#include "core/utils/signal.hpp"

namespace pellorand::logging {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // The local zone's offset from UTC in force at t.
  virtual std::chrono::seconds Offset(TimePoint t) const = 0;
  // Waits until d has passed on this clock or stop is raised; true when stop was raised.
  virtual bool Sleep(std::chrono::milliseconds d, Signal& stop) const = 0;
};

// Wall time, the process's local zone, real waits.
std::shared_ptr<const Clock> SystemClock();

// 2025-03-09T14:05:07.123+0800, Z for a zero offset: text lines.
std::string TextTime(TimePoint t, std::chrono::seconds offset);
void AppendTextTime(std::string& out, TimePoint t, std::chrono::seconds offset);
// 2025-03-09T14:05:07.123456+08:00, Z for a zero offset: JSON lines.
std::string JsonTime(TimePoint t, std::chrono::seconds offset);
// 2025-03-10T00:00:00+08:00, Z for a zero offset: the "next" of the rotation entries.
std::string Rfc3339(TimePoint t, std::chrono::seconds offset);
// 1.5s, 300ms, 1m30s, 24h0m0s, 0s: durations in log values.
std::string FormatDuration(std::chrono::nanoseconds d);

// Time to the next local midnight (a full day at midnight itself).
std::chrono::milliseconds NextDay(TimePoint now, std::chrono::seconds offset);
// Time to the next whole hour of UTC time.
std::chrono::milliseconds NextHour(TimePoint now);
// The name part of a rotated file for local time t: 2025-03-09 under "day", else 2025-03-09-23.
std::string RotationStamp(TimePoint t, std::chrono::seconds offset, std::string_view policy);

// How many bytes of formatted lines may wait for the writer task before debug and trace lines are
// dropped (and counted): a burst of several thousand lines of a few hundred bytes fits. Nobody ever
// waits for room, so a stalled disk can never stop the service.
inline constexpr std::size_t kQueueBytes = std::size_t{4} << 20;
// Past this many times kQueueBytes every line is dropped: what a stalled disk may hold in memory.
inline constexpr std::size_t kQueueHardFactor = 8;

}  // namespace pellorand::logging
