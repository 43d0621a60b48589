#pragma once
// Internal to core/server: the socket calls that differ between platforms (listen_socket_posix.cpp,
// listen_socket_windows.cpp).
#include <cstdint>

#include <boost/system/error_code.hpp>

namespace pellorand::server::detail {

// Processes the program starts (the window's web processes) must not inherit the listening port
// or a caller's connection: an inherited copy keeps the port bound and connections open after
// the program has let go of them. `socket` is the socket's native handle.
void KeepFromChildren(std::uintptr_t socket);

// Sets the options under which the listening socket takes its address, before it is bound. On
// POSIX systems address reuse lets a restarted program listen again while connections of the last
// run linger. On Windows the same option would let a second program take over the port; there the
// address is claimed exclusively instead, so that no other program can bind it more specifically
// and receive callers' requests, keys included.
boost::system::error_code ClaimAddress(std::uintptr_t socket);

}  // namespace pellorand::server::detail
