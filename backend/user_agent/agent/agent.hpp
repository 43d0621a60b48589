#pragma once
// The program's side of the model gateways: the bridge service (bridge.hpp), the client of one
// gateway address (gateway_client.hpp) and the queue that carries a request's replies to its
// reader (reply_queue.hpp); their failures' codes are in errc.hpp.
#include "backend/user_agent/agent/bridge.hpp"
