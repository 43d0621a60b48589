// The process's open-file limit: POSIX systems have one; Windows has none to raise.
#if !defined(_WIN32)
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#endif

#include "core/server/server.hpp"

namespace pellorand::server {

#if defined(_WIN32)

Result<OpenFileLimit> RaiseOpenFileLimit() { return OpenFileLimit{}; }

#else

namespace {
// Linux's default fs.nr_open, the most a process may ask for: what "unlimited" stands for here.
constexpr rlim_t kUnlimitedCeiling = rlim_t{1} << 20;
}  // namespace

Result<OpenFileLimit> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Errorf("getrlimit: {}", std::strerror(errno));
  const rlim_t target = lim.rlim_max == RLIM_INFINITY ? kUnlimitedCeiling : lim.rlim_max;
  OpenFileLimit out{lim.rlim_cur, lim.rlim_cur};
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= target) return out;
  lim.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Errorf("setrlimit {} to {}: {}", out.before, static_cast<std::uint64_t>(target), std::strerror(errno));
  }
  out.after = target;
  return out;
}

#endif

}  // namespace pellorand::server
