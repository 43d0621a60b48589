// The texts of a listener's states that are not listening.
#include "core/server/server.hpp"

namespace pellorand::server {

namespace {

std::string_view Describe(Errc e) noexcept {
  switch (e) {
    case Errc::paused: return "paused";
    case Errc::not_listening: return "not listening";
    case Errc::stopped: return "stopped";
  }
  return "unknown listener state";
}

}  // namespace

std::error_code make_error_code(Errc e) noexcept {
  static const CodeCategory<Errc, Describe> category("http server");
  return {static_cast<int>(e), category};
}

}  // namespace pellorand::server
