#pragma once
// A shutdown request from the operating system (interrupt or terminate) as a once-only signal.
#include "core/utils/signal.hpp"

namespace pellorand {

// Registers for SIGTERM and SIGINT (on Windows: the console's control events, Ctrl-C, Ctrl-Break,
// the console closing, log-off and shutdown) and returns a signal raised on the first of them. From then on
// these signals no longer end the process, and later ones are ignored; the registration lasts for
// the life of the process. Each call registers anew, and every registration sees each signal.
// Safe to call at any time from any thread: delivery does not depend on per-thread signal masks.
SignalPtr MakeShutdownCh();

}  // namespace pellorand
