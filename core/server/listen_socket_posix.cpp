#include <fcntl.h>

#include "core/server/listen_socket.hpp"

namespace pellorand::server::detail {

void KeepFromChildren(std::uintptr_t socket) {
  const int fd = static_cast<int>(socket);
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

bool ReuseListenAddress() { return true; }

}  // namespace pellorand::server::detail
