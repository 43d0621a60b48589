#pragma once
// Internal to core/server: the socket calls that differ between platforms (listen_socket_posix.cpp,
// listen_socket_windows.cpp).
#include <cstdint>

namespace pellorand::server::detail {

// Processes the program starts (the window's web processes) must not inherit the listening port
// or a caller's connection: an inherited copy keeps the port bound and connections open after
// the program has let go of them. `socket` is the socket's native handle.
void KeepFromChildren(std::uintptr_t socket);

// Whether the listening socket asks for address reuse. On POSIX systems it lets a restarted
// program listen again while connections of the last run linger; on Windows the same option lets
// a second program take over a port already in use, and the system needs no such help.
bool ReuseListenAddress();

}  // namespace pellorand::server::detail
