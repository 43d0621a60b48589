// The process's open-file limit on POSIX systems (Windows has none to raise: open_files_windows.cpp).
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "core/server/server.hpp"

namespace pellorand::server {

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

}  // namespace pellorand::server
