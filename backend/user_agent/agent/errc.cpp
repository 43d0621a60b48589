/*
 * Turns the gateway failures into standard error codes: make_error_code pairs the enum's number
 * with one category, whose texts come from Describe.
 */
#include "backend/user_agent/agent/errc.hpp"

namespace pellorand::agent {

namespace {

std::string_view Describe(Errc e) noexcept {
  switch (e) {
    case Errc::timeout: return kTimeout;
    case Errc::caller_too_slow: return kCallerTooSlow;
    case Errc::canceled: return kCanceled;
    case Errc::connection_lost: return kConnectionLost;
    case Errc::connection_not_available: return kConnectionNotAvailable;
    case Errc::timeout_waiting_for_connection: return kTimeoutWaitingForConnection;
    case Errc::not_connected: return kNotConnected;
    case Errc::model_required: return kModelRequired;
    case Errc::model_not_found: return kModelNotFound;
  }
  // Reached only by a number outside the enum, such as 0.
  return "unknown gateway failure";
}

}  // namespace

std::error_code make_error_code(Errc e) noexcept {
  // Static because error codes compare equal only when they share the same category object.
  static const CodeCategory<Errc, Describe> category("gateway");
  return {static_cast<int>(e), category};
}

}  // namespace pellorand::agent
