#pragma once
// The wall clock as the wire and the stored records count it.
#include <cstdint>

namespace pellorand {

// Now, in whole seconds since the Unix epoch.
std::int64_t NowUnix();
// Now, in milliseconds since the Unix epoch.
std::int64_t NowUnixMs();

}  // namespace pellorand
