#pragma once
// An absolute network address as a client dials it: the WebSocket client's gateways (ws, wss) and
// the HTTP client's services (http, https).
#include <string>
#include <string_view>

#include "core/utils/error.hpp"

namespace pellorand {

struct Address {
  bool secure = false;      // the scheme that speaks TLS
  std::string host;         // for resolving, SNI and certificate checks (no brackets)
  std::string port;         // the one written, else the scheme's own (80 or 443)
  std::string host_header;  // as written in the address, with the port when one is given
  std::string resource;     // path ("/" when empty) and query
};

// `url` with the scheme `plain` or `secure` ("ws" and "wss") and a host. Fails with
// the reason alone: "scheme must be ws or wss", "no host", or the parser's.
Result<Address> ParseAddress(std::string_view url, std::string_view plain, std::string_view secure);

}  // namespace pellorand
