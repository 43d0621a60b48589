#pragma once
// Internal to core/logging: the local zone's offset, which each platform reads its own way
// (zone_posix.cpp, zone_windows.cpp).
#include <chrono>
#include <ctime>

namespace pellorand::logging {

// The local zone's offset from UTC in force at t.
std::chrono::seconds LocalOffset(std::time_t t);

}  // namespace pellorand::logging
