#pragma once
// The simulator's network side: a WebSocket gateway and an OpenAI-compatible HTTP endpoint on
// 127.0.0.1, both answering with what BuildAnswer decides.
#include <chrono>
#include <cstdint>
#include <string>

#include "tools/gateway-sim/answers.hpp"

namespace pellorand::gatewaysim {

struct ServerOptions {
  std::uint16_t ws_port = 0;    // 0 picks a free port
  std::uint16_t http_port = 0;  // 0 picks a free port
  int threads = 1;
  // Both set: the WebSocket port speaks wss.
  std::string tls_cert;
  std::string tls_key;
  // Close every WebSocket connection before its handshake.
  bool refuse = false;
  bool quiet = false;
  std::chrono::milliseconds latency{0};         // before the first reply of each request
  std::chrono::milliseconds chunk_interval{0};  // between the replies of a stream
  AnswerSettings answers;
};

// Prints "gateway-sim listening ws=PORT http=PORT" once both ports are bound, then serves until
// SIGINT or SIGTERM. Returns the process exit status.
int Serve(const ServerOptions& opts);

}  // namespace pellorand::gatewaysim
