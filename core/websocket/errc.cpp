// The texts of a connection's failures.
#include "core/websocket/connection.hpp"

namespace pellorand::websocket {

namespace {

std::string_view Describe(Errc e) noexcept {
  switch (e) {
    case Errc::connection_closed: return kConnectionClosed;
    case Errc::use_of_closed_connection: return kUseOfClosedConnection;
  }
  return "unknown websocket failure";
}

}  // namespace

std::error_code make_error_code(Errc e) noexcept {
  // One static instance serves every call, because an error_code holds a pointer to its category
  // and compares it by address; a second instance would make equal failures differ.
  static const CodeCategory<Errc, Describe> category("websocket");
  return {static_cast<int>(e), category};
}

}  // namespace pellorand::websocket
