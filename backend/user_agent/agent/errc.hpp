#pragma once
// The failures of the gateway side that callers decide on, and their texts: the relay tells a
// timeout from a caller too slow, a refused model from a missing one, by these codes.
#include <string_view>
#include <system_error>

#include "core/utils/error.hpp"

namespace pellorand::agent {

enum class Errc {
  timeout = 1,                     // no reply within the request's limit
  caller_too_slow,                 // the replies waiting for their reader passed their bound
  canceled,                        // the waiting coroutine was cancelled
  connection_lost,                 // the connection a request went out on ended (an error record's message)
  connection_not_available,        // no connection to send on
  timeout_waiting_for_connection,  // the wait for a connection passed its limit
  not_connected,                   // the gateway refuses dials, or its client has stopped
  model_required,                  // the request names no model
  model_not_found,                 // the catalogue has no such model
};

inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCallerTooSlow = "caller too slow: the answer was not read in time";
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kConnectionLost = "gateway connection lost";
inline constexpr std::string_view kConnectionNotAvailable = "connection not available";
inline constexpr std::string_view kTimeoutWaitingForConnection = "timeout waiting for agent connection";
inline constexpr std::string_view kNotConnected = "agent client not connected";
inline constexpr std::string_view kModelRequired = "model is required";
inline constexpr std::string_view kModelNotFound = "model not found";

std::error_code make_error_code(Errc e) noexcept;

}  // namespace pellorand::agent

template <>
struct std::is_error_code_enum<pellorand::agent::Errc> : std::true_type {};
