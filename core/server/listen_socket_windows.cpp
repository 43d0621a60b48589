#include <winsock2.h>
#include <windows.h>

#include "core/server/listen_socket.hpp"

namespace pellorand::server::detail {

void KeepFromChildren(std::uintptr_t socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

bool ReuseListenAddress() { return false; }

}  // namespace pellorand::server::detail
