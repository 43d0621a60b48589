/*
 * Admits or refuses requests to the page's listener from their header texts and peer address.
 * IssueToken's token is traded once for a session, whose id comes back as the cookie that Check
 * looks up; TakePageSecret gives out the session's second secret a single time. Tokens and
 * sessions share mu_, and the private find expects its caller to hold it already. The port is
 * atomic and outside that lock, and until SetPort gives it a value Check refuses everything.
 */
#include "core/shell/browser/access.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utils/secret.hpp"
#include "core/utils/text.hpp"

namespace pellorand::shell::browser {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsLoopback(std::string_view address) {
  std::string_view ip = address;
  if (ip.starts_with('[')) {
    const auto end = ip.find(']');
    if (end == std::string_view::npos) return false;
    ip = ip.substr(1, end - 1);
  } else if (std::count(ip.begin(), ip.end(), ':') == 1) {
    ip = ip.substr(0, ip.find(':'));
  }
  if (ip.starts_with("::ffff:")) ip.remove_prefix(7);
  if (ip == "::1") return true;
  // 127.0.0.0/8: four dotted numbers, the first 127.
  if (!ip.starts_with("127.")) return false;
  int dots = 0;
  for (char c : ip) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The first match wins, and a value may itself contain '=': looking for b in "a=1; b=x=y" gives
// "x=y". The result is a view into the header.
std::optional<std::string_view> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto end = header.find(';');
    const std::string_view pair = Trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(pair.substr(0, eq)) == name) return Trim(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string Gate::CookieName() const { return fmt::format("pellorand-{}", port_); }

std::string Gate::SessionCookie(std::string_view session) const {
  // No lifetime: the session ends with the browser, and with this run of the program in any case.
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", CookieName(), session);
}

std::string Gate::IssueToken(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Expired tokens go first, so they never push out a live one. All lifetimes are equal, so the
  // earliest expiry below is the oldest token.
  std::erase_if(tokens_, [now](const auto& t) { return t.second <= now; });
  while (tokens_.size() >= limits_.max_tokens) {
    auto oldest = std::min_element(tokens_.begin(), tokens_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    tokens_.erase(oldest);
  }
  std::string token = NewSecret();
  tokens_.emplace(token, now + limits_.token_lifetime);
  return token;
}

std::optional<std::string> Gate::Trade(std::string_view token, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Time-constant comparison against each open token, so that none can be guessed from timings.
  auto found = tokens_.end();
  for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
    if (SecretEquals(it->first, token)) found = it;
  }
  if (found == tokens_.end()) return std::nullopt;
  // Read before the erase, which invalidates `found`. An expired token is removed too, and one
  // expiring exactly now counts as expired, as in IssueToken.
  const bool live = found->second > now;
  tokens_.erase(found);
  if (!live) return std::nullopt;
  if (sessions_.size() >= limits_.max_sessions) sessions_.pop_front();
  sessions_.push_back(Session{NewSecret(), NewSecret(), false});
  return sessions_.back().id;
}

// The index is good only while mu_ is held, because Trade's pop_front shifts the positions.
std::optional<std::size_t> Gate::find(std::string_view cookie_header) const {
  const auto value = CookieValue(cookie_header, CookieName());
  if (!value || value->empty()) return std::nullopt;
  std::optional<std::size_t> found;
  // Time-constant comparison against each session, as for tokens.
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (SecretEquals(sessions_[i].id, *value)) found = i;
  }
  return found;
}

bool Gate::HasSession(std::string_view cookie_header) const {
  std::lock_guard lock(mu_);
  return find(cookie_header).has_value();
}

std::optional<std::string> Gate::TakePageSecret(std::string_view cookie_header) {
  std::lock_guard lock(mu_);
  const auto at = find(cookie_header);
  if (!at || sessions_[*at].handed_out) return std::nullopt;
  // Marked under the same lock as the test, so two requests at once cannot both receive the
  // secret.
  sessions_[*at].handed_out = true;
  return sessions_[*at].page_secret;
}

// With port 8834, "localhost:8834" passes, while "localhost" alone and "localhost:80" do not.
bool Gate::ownHost(std::string_view host) const {
  const auto colon = host.rfind(':');
  const auto port = port_.load();
  if (port == 0 || colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  const auto name = host.substr(0, colon);
  return name == "127.0.0.1" || EqualFold(name, "localhost");
}

// The 403 checks come before the session lookup, and pageRoute relies on it: a 401 tells it that
// caller and host were right, so a token may still be traded.
std::optional<Refusal> Gate::Check(const Facts& f, std::optional<std::string_view> page_secret) const {
  if (!IsLoopback(f.remote)) return Refusal{403, "only this computer may use this page"};
  if (!ownHost(f.host)) return Refusal{403, "this page answers only at its own address"};
  if (f.changes_state) {
    // Browsers name the origin of every such request; where one does not, the fetch metadata
    // still tells a cross-site request from the page's own.
    const bool foreign = !f.origin.empty() ? f.origin != OriginOf(f.host)
                                           : !f.fetch_site.empty() && f.fetch_site != "same-origin";
    if (foreign) return Refusal{403, "calls come only from pellorand's own page"};
  }
  std::lock_guard lock(mu_);
  const auto session = find(f.cookie);
  if (!session) return Refusal{401, "open pellorand again to use this page"};
  // Without a page_secret this step is skipped; an empty one is still compared.
  if (page_secret && !SecretEquals(sessions_[*session].page_secret, *page_secret)) {
    return Refusal{401, "open pellorand again to use this page"};
  }
  return std::nullopt;
}

}  // namespace pellorand::shell::browser
