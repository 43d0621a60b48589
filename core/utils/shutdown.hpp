#pragma once
// Shutdown requests from the operating system (interrupt or terminate) as once-only signals.
#include "core/utils/signal.hpp"

namespace pellorand {

struct ShutdownRequests {
  // The first request: stop gracefully.
  SignalPtr first;
  // Another after it: stop now, without waiting for what is in progress.
  SignalPtr again;
};

// Registers for SIGTERM and SIGINT (on Windows: the console's control events, Ctrl-C, Ctrl-Break,
// the console closing, log-off and shutdown, and for a program without a console the session's
// end and a close message to its hidden window "pellorand-session"). From then on these no longer end the process; the
// registration lasts for the life of the process. Each call registers anew, and every registration
// sees each request. Safe to call at any time from any thread: delivery does not depend on
// per-thread signal masks.
ShutdownRequests MakeShutdownRequests();

// The first request alone.
SignalPtr MakeShutdownCh();

}  // namespace pellorand
