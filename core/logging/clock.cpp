/*
 * Supplies the logger's real clock and turns time points into text, wait times and file name
 * stamps. The formatting functions take the zone offset from their caller, so a test clock can
 * drive them with any zone. Dates pass through ToCivil, which shifts a time by the offset and
 * splits it into day and time of day. Two caches are kept per thread and so need no lock: the zone
 * offset and the text line's calendar part.
 */
#include "core/logging/clock.hpp"

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "core/logging/zone.hpp"

namespace pellorand::logging {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class WallClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  seconds Offset(TimePoint t) const override {
    // Every log line asks, and localtime_r takes a process-wide lock: zones change on whole
    // seconds, so one answer per second and thread is exact.
    thread_local std::time_t cached_second = -1;
    thread_local seconds cached_offset{};
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    if (tt != cached_second) {
      cached_second = tt;
      cached_offset = LocalOffset(tt);
    }
    return cached_offset;
  }
  bool Sleep(milliseconds d, Signal& stop) const override { return stop.WaitFor(d); }
};

// The calendar fields of t shifted by offset; sub is the part below the second in `Sub` units.
template <typename Sub>
struct Civil {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<Sub> time;
};

template <typename Sub>
Civil<Sub> ToCivil(TimePoint t, seconds offset) {
  // Floor rounds towards the past, also before 1970: one second before the epoch at offset 0
  // becomes 1969-12-31 23:59:59, never a negative time of day.
  const auto local = std::chrono::floor<Sub>(t) + offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss<Sub>(local - day)};
}

template <typename Sub>
std::string DateTime(const Civil<Sub>& c) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                     static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()),
                     c.time.hours().count(), c.time.minutes().count(), c.time.seconds().count());
}

// +0800 / +08:00, or Z when the zone is UTC.
std::string Zone(seconds offset, bool colon) {
  if (offset == seconds(0)) return "Z";
  // The sign is taken apart from the digits because an offset of -1800 seconds has hour 0, which
  // could not carry it: the result is -0030, or -00:30 with the colon.
  const char sign = offset < seconds(0) ? '-' : '+';
  const auto minutes = std::abs(offset.count()) / 60;
  return fmt::format("{}{:02}{}{:02}", sign, minutes / 60, colon ? ":" : "", minutes % 60);
}

// The % operator keeps the sign of a, so -1 % 1000 is -1; adding m and reducing again gives 999.
// The result lies in 0 to m - 1 for a positive m.
std::int64_t FloorMod(std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; }

std::int64_t UnixMillis(TimePoint t) {
  return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}

// Digits of v below 10^prec, trailing zeros dropped, after a point; v is left with the rest.
std::string Fraction(std::uint64_t& v, int prec) {
  std::string digits(prec, '0');
  bool any = false;
  for (int i = prec - 1; i >= 0; --i) {
    const auto digit = v % 10;
    any = any || digit != 0;
    // Until a nonzero digit turns up, i is the last index, so pop_back drops just that zero. With
    // v = 1500000 and prec = 6, five zeros go, ".5" is returned and v is left at 1.
    if (!any) digits.pop_back();
    else digits[i] = static_cast<char>('0' + digit);
    v /= 10;
  }
  return any ? "." + digits : std::string();
}

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  static const auto clock = std::make_shared<const WallClock>();
  return clock;
}

void AppendTextTime(std::string& out, TimePoint t, seconds offset) {
  // Text lines come many per second: the calendar part and the zone are worked out once per second
  // and thread.
  thread_local TimePoint cached_second = TimePoint::min();
  thread_local seconds cached_offset{};
  thread_local std::string cached_date, cached_zone;
  const auto second = std::chrono::floor<seconds>(t);
  // The offset is compared too, since a caller may pass another one within the same second.
  if (second != cached_second || offset != cached_offset) {
    cached_date = DateTime(ToCivil<seconds>(t, offset));
    cached_zone = Zone(offset, false);
    cached_second = second;
    cached_offset = offset;
  }
  // Milliseconds differ between lines of one second, so they stay out of the cache. Rounding down
  // matches the floor used for the cached second, also before 1970.
  const auto ms = FloorMod(UnixMillis(t), 1000);
  out += cached_date;
  const char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                        static_cast<char>('0' + ms % 10)};
  out.append(frac, sizeof frac);
  out += cached_zone;
}

std::string TextTime(TimePoint t, seconds offset) {
  std::string out;
  AppendTextTime(out, t, offset);
  return out;
}

std::string JsonTime(TimePoint t, seconds offset) {
  const auto c = ToCivil<std::chrono::microseconds>(t, offset);
  return fmt::format("{}.{:06}{}", DateTime(c), c.time.subseconds().count(), Zone(offset, true));
}

std::string Rfc3339(TimePoint t, seconds offset) {
  return DateTime(ToCivil<seconds>(t, offset)) + Zone(offset, true);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Through unsigned so that the most negative duration keeps its magnitude.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string out;
  if (u < 1'000'000'000) {
    // Zero has to leave here, or it would come out as "0ns".
    if (u == 0) return "0s";
    std::string_view unit = "ns";
    int prec = 0;
    if (u >= 1'000'000) {
      unit = "ms";
      prec = 6;
    } else if (u >= 1'000) {
      unit = "\u00b5s";
      prec = 3;
    }
    // Fraction must run before u is printed: it cuts the fraction digits off u and leaves the
    // whole units.
    const auto frac = Fraction(u, prec);
    out = fmt::format("{}{}{}", u, frac, unit);
  } else {
    // For 90.5 seconds Fraction returns ".5" and leaves u = 90, giving "30.5s"; the remaining 1 is
    // then put in front as "1m30.5s". Hours are not folded into days.
    const auto frac = Fraction(u, 9);
    out = fmt::format("{}{}s", u % 60, frac);
    u /= 60;
    if (u > 0) {
      out = fmt::format("{}m", u % 60) + out;
      u /= 60;
      if (u > 0) out = fmt::format("{}h", u) + out;
    }
  }
  return negative ? "-" + out : out;
}

std::chrono::milliseconds NextDay(TimePoint now, seconds offset) {
  constexpr std::int64_t kDay = 86'400'000;
  // The remainder is below kDay, so the wait is never zero and a caller waking exactly at midnight
  // does not rotate twice. At 23:59:59 local time the remainder is 86399000 and the wait 1000 ms.
  return milliseconds(kDay - FloorMod(offset.count() * 1000 + UnixMillis(now), kDay));
}

std::chrono::milliseconds NextHour(TimePoint now) {
  constexpr std::int64_t kHour = 3'600'000;
  return milliseconds(kHour - FloorMod(UnixMillis(now), kHour));
}

std::string RotationStamp(TimePoint t, seconds offset, std::string_view policy) {
  const auto c = ToCivil<seconds>(t, offset);
  auto stamp = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(c.date.year()),
                           static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()));
  // Any policy text other than exactly "day" gets the hour. Padded fields make the names sort in
  // time order.
  if (policy != "day") stamp += fmt::format("-{:02}", c.time.hours().count());
  return stamp;
}

}  // namespace pellorand::logging
