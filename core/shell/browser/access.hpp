#pragma once
// Who may use the page's listener: only the person at this computer, in the browser the program
// opened. The opened address carries a one-time token that the browser trades for a session
// cookie; every request needs the cookie, names the listener as its host (against DNS rebinding)
// and comes from the loopback; calls that change something come from the page's own origin
// (against requests forged by other sites). Plain logic over header texts, apart from the wire.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pellorand::shell::browser {

// What a request shows of itself.
struct Facts {
  std::string_view host;        // "Host"
  std::string_view origin;      // "Origin"
  std::string_view fetch_site;  // "Sec-Fetch-Site"
  std::string_view cookie;      // "Cookie"
  std::string_view remote;      // the caller's address, "ip:port"
  bool changes_state = false;   // a method call or a service call that writes
};

// The header with which the page sends its secret with every bound method's call.
inline constexpr std::string_view kPageSecretHeader = "X-Pellorand-Page";

struct Refusal {
  int status = 0;  // 401: no session (open the program again); 403: never allowed
  std::string reason;
};

using Clock = std::chrono::steady_clock;

class Gate {
 public:
  struct Limits {
    // How long an opened address may be used: long enough for a browser to start.
    std::chrono::milliseconds token_lifetime{std::chrono::minutes(10)};
    // Open tokens and live sessions kept at most; beyond, the oldest goes (each opening of the page
    // makes one of each, so only a flood of openings reaches this).
    std::size_t max_tokens = 32;
    std::size_t max_sessions = 64;
  };

  explicit Gate(Limits limits) : limits_(limits) {}

  // The listener's port, once it is bound: until then every request is refused.
  void SetPort(std::uint16_t port) { port_ = port; }

  // The session cookie's name: cookies are kept per host, not per port, so pages of other
  // programs on the loopback must not overwrite ours.
  std::string CookieName() const;
  // The Set-Cookie value that gives the browser this session.
  std::string SessionCookie(std::string_view session) const;

  // A fresh one-time token for the address the browser is sent to.
  std::string IssueToken(Clock::time_point now);
  // The session that a valid token buys, once; nothing for a token that is unknown, used or expired.
  std::optional<std::string> Trade(std::string_view token, Clock::time_point now);

  // Why the request is refused, or nothing when it may go on. A bound method's call also presents
  // the page's secret (kPageSecretHeader): every server on this computer's loopback may have been
  // sent the cookie.
  std::optional<Refusal> Check(const Facts& f, std::optional<std::string_view> page_secret = std::nullopt) const;
  // Whether the request's cookie names a live session.
  bool HasSession(std::string_view cookie_header) const;
  // The secret of the cookie's session, the first time its page asks: the page that the token's
  // browser loads first keeps it in memory. Nothing later, so that the cookie alone never yields it.
  std::optional<std::string> TakePageSecret(std::string_view cookie_header);

  // The page's own origin for a request that passed Check, e.g. "http://127.0.0.1:8834".
  static std::string OriginOf(std::string_view host) { return "http://" + std::string(host); }

 private:
  bool ownHost(std::string_view host) const;

  std::atomic<std::uint16_t> port_{0};
  Limits limits_;
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point, std::less<>> tokens_;  // token -> expiry
  struct Session {
    std::string id;           // the cookie's value
    std::string page_secret;  // what the page sends with every call
    bool handed_out = false;  // the page has it
  };
  // Where the live session named by the cookie is in sessions_; under mu_.
  std::optional<std::size_t> find(std::string_view cookie_header) const;
  std::deque<Session> sessions_;  // oldest first
};

// Whether the address ("ip:port", "[ip]:port" or a bare ip) is one of this computer's loopback ones.
bool IsLoopback(std::string_view address);

// The value of the cookie `name` in a Cookie header; nothing when it is not there.
std::optional<std::string_view> CookieValue(std::string_view cookie_header, std::string_view name);

}  // namespace pellorand::shell::browser
