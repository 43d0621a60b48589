/*
 * Reads the system clock and rounds down with floor, so half a second before 1970 counts as -1,
 * not 0.
 */
#include "core/utils/unix_time.hpp"

#include <chrono>

namespace pellorand {

std::int64_t NowUnix() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t NowUnixMs() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace pellorand
