#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "core/server/server.hpp"

namespace pellorand::server {
namespace {

// On Windows a second program may bind a port already in use by binding it more specifically (one
// address instead of all) with address reuse, and then receives the callers' requests, client keys
// included. The local API claims its address exclusively, so that such a bind fails.
TEST(ListenSocket, NoOtherSocketCanTakeTheLocalApisPort) {
  option::Options opts;
  opts.Http.Address = "0.0.0.0";
  opts.Http.Port = 0;
  auto srv = NewServer(opts, logging::NewConsoleLogger(logging::Level::Warn)).value();
  auto http = srv->NewHttpServer().value();
  ASSERT_FALSE(http->Startup());
  const auto port = http->Port();
  ASSERT_NE(port, 0);

  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(address);
    const SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(other, INVALID_SOCKET);
    const BOOL on = TRUE;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    EXPECT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
    ::closesocket(other);
  }
  ::WSACleanup();
}

}  // namespace
}  // namespace pellorand::server
