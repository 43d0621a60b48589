#pragma once
// The notices that ask for the person when the program cannot help itself, and how often each may
// be given: a notice that repeats every minute is one people learn to ignore.
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "core/tray/model.hpp"

namespace pellorand::tray {

enum class Cause {
  GatewayUnreachable,  // a gateway stayed unreachable for a while
  PortTaken,           // the local API's port is held by another program
  LoginExpired,        // the account service no longer accepts the login
};
inline constexpr std::size_t kCauses = 3;

struct Notice {
  Cause cause = Cause::GatewayUnreachable;
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// The notice for a cause, in the page's language. `detail` names what it is about: the gateway's
// address, the port.
Notice MakeNotice(Cause cause, const std::string& detail, Language language);

// At most one notice per cause in each `interval`. Not locked: its owner serialises the calls.
class NoticePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  // A person told once an hour knows; more often it is noise.
  static constexpr std::chrono::minutes kInterval{60};

  explicit NoticePolicy(Clock::duration interval = kInterval) : interval_(interval) {}

  // Whether a notice of this cause may be given now; if so, counts it as given.
  bool Allow(Cause cause, Clock::time_point now);

 private:
  Clock::duration interval_;
  std::array<std::optional<Clock::time_point>, kCauses> last_{};
};

}  // namespace pellorand::tray
