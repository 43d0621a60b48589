#pragma once
// The simulator's network side: both services under "/api" on 127.0.0.1, on the project's own
// HTTP server frame, answering with what Store decides.
#include <cstdint>
#include <string>

namespace pellorand::accountsim {

struct ServeOptions {
  std::uint16_t port = 0;  // 0 picks a free port
  std::string gateway;     // WebSocket address of the gateway that serves the market's models
  bool quiet = false;      // no line per request on standard error
};

// Prints "account-sim listening port=PORT" and how to log in once the port is bound, then serves
// until SIGINT or SIGTERM. Returns the process exit status.
int Serve(const ServeOptions& opts);

}  // namespace pellorand::accountsim
