/*
 * Reads the local zone's offset from the calendar record localtime_r fills.
 */
#include "core/logging/zone.hpp"

namespace pellorand::logging {

std::chrono::seconds LocalOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return std::chrono::seconds(tm.tm_gmtoff);
}

}  // namespace pellorand::logging
