#pragma once
// The system's trust store for wss connections, which each platform keeps its own way
// (trust_posix.cpp, trust_windows.cpp).
#include <openssl/ssl.h>

#include "core/utils/error.hpp"

namespace pellorand::websocket {

// Lets ctx trust the authorities the system trusts.
Error UseSystemTrust(SSL_CTX* ctx);

}  // namespace pellorand::websocket
