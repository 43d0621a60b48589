// The wait between dials of an owner that keeps a connection up.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/websocket/connection.hpp"

namespace pellorand::websocket {

using std::chrono::nanoseconds;

namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinCount = std::numeric_limits<std::int64_t>::min();

// A double as a count of nanoseconds, truncated toward zero; beyond the range it sticks to the end.
std::int64_t saturate(double v) {
  // NaN fails every comparison and needs its own test. The bound is 2^63, one past the largest
  // count; casting it or anything above would be undefined.
  if (std::isnan(v) || v >= 9223372036854775808.0) return kMaxCount;
  if (v <= -9223372036854775808.0) return kMinCount;
  return static_cast<std::int64_t>(v);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxCount : kMinCount;
  return r;
}

std::int64_t saturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMinCount : kMaxCount;
  return r;
}

}  // namespace

nanoseconds calculateBackoffInterval(const ReconnectConfig& cfg, int reconnect_count,
                                     const std::function<double()>& uniform) {
  const std::int64_t unit = cfg.InitialInterval.count();
  std::int64_t wait;
  switch (cfg.BackoffStrategy) {
    case BackoffExponential:
      // Attempt 1 waits one unit, attempt 2 two, attempt 3 four; saturate catches the huge values
      // of late attempts.
      wait = saturate(std::ldexp(static_cast<double>(unit), reconnect_count - 1));
      break;
    case BackoffLinear:
      wait = saturatingMul(unit, reconnect_count);
      break;
    default:
      wait = unit;
      break;
  }
  if (cfg.Jitter) {
    const double quarter = static_cast<double>(wait) / 4;
    const double r = uniform();
    // Shifts the wait by up to a quarter either way: for 8 s, a draw of 0 gives 6 s, 0.5 gives 8 s
    // and 1 gives 10 s.
    wait = saturatingAdd(wait, saturate(2 * r * quarter - quarter));
    wait = std::max<std::int64_t>(wait, nanoseconds(std::chrono::seconds(1)).count());
  }
  // The cap comes last, so a MaxInterval under one second wins over the jitter's floor.
  return std::min(nanoseconds(wait), cfg.MaxInterval);
}

}  // namespace pellorand::websocket
