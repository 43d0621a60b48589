/*
 * Marks descriptors close-on-exec and lets a listening socket reuse its address, through plain
 * POSIX calls.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/server/listen_socket.hpp"

namespace pellorand::server::detail {

void KeepFromChildren(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const int flags = fcntl(fd, F_GETFD);
  // A result of -1 means the read failed; written back, it would set every flag bit.
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

boost::system::error_code ClaimAddress(std::uintptr_t socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

}  // namespace pellorand::server::detail
