#include "core/logging/zone.hpp"

namespace pellorand::logging {

std::chrono::seconds LocalOffset(std::time_t t) {
  // Windows' calendar record has no offset field: the local fields read back as if they were UTC
  // are ahead of t by exactly the offset.
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return std::chrono::seconds(0);
  return std::chrono::seconds(_mkgmtime(&tm) - t);
}

}  // namespace pellorand::logging
