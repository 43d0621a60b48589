/*
 * Clears handle inheritance and claims the listening address exclusively; winsock2.h precedes
 * windows.h, which may otherwise pull in the conflicting winsock.h.
 */
#include <winsock2.h>
#include <windows.h>

#include "core/server/listen_socket.hpp"

namespace pellorand::server::detail {

void KeepFromChildren(std::uintptr_t socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

boost::system::error_code ClaimAddress(std::uintptr_t socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    // Winsock leaves its error code here, not in errno.
    return {::WSAGetLastError(), boost::system::system_category()};
  }
  return {};
}

}  // namespace pellorand::server::detail
