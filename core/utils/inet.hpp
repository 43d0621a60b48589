#pragma once
// inet_pton and the address families, from whichever header the platform keeps them in.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
