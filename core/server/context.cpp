/*
 * Turns a request as read from the connection into the state a route works on, and steps it
 * through the middleware chain. The constructor splits the target into a decoded path and a
 * still-encoded query, then derives the caller's address and client id from the headers. Header
 * lookups scan one list in arrival order and ignore letter case. Next and Abort share a single
 * position in the chain, so a step deep inside can end the walk for the loops around it.
 */
#include "core/server/context.hpp"

#include <chrono>
#include <limits>

#include "core/server/internal.hpp"
#include "core/utils/json.hpp"
#include "core/utils/net.hpp"
#include "core/utils/text.hpp"
#include "core/utils/unix_time.hpp"

namespace pellorand::server {

namespace bj = boost::json;

namespace {

// Far past any chain: what Abort leaves in the chain position.
constexpr std::size_t kAbortIndex = std::numeric_limits<std::size_t>::max() / 2;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Returns -1 for a non-hex character, so callers must test the sign before combining digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes (and "+" as a blank in queries); false for a broken escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" is refused, while "%4a" gives 4 * 16 + 10 =
      // 74, the letter J.
      if (i + 2 >= in.size()) return false;
      const int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first entry of a proxy header when every entry is an IP address.
std::optional<std::string> FirstProxiedIP(std::string_view value) {
  // Without this check an absent header would still yield one empty entry from the loop below.
  if (value.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (;;) {
    const auto comma = value.find(',', start);
    items.push_back(Trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // One entry that is no IP address discards the whole header, and ClientIP then tries its next
  // source.
  for (auto item : items) {
    if (!IsIPAddress(item)) return std::nullopt;
  }
  return std::string(items.front());
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ') return std::string(name);  // not a token: left as it is
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  // Del has to run first, because the move in the next line gives the name away. The new field
  // lands at the end of the list, not in the old one's place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return &f.second;
  }
  return nullptr;
}

// The view points into the stored field, so it must not outlive a change to the headers. An absent
// field and an empty one look the same here; Find tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  const auto* v = Find(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::string_view Text(Cancel why) {
  switch (why) {
    case Cancel::none: return {};
    case Cancel::client_gone: return kClientGone;
    case Cancel::server_cancel: return kServerCancel;
    case Cancel::caller_too_slow: return kCallerTooSlow;
  }
  return {};
}

namespace detail {

bool ParseTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view raw;
  if (target.starts_with('/')) {
    raw = target;
  } else if (target == "*") {
    path = "*";
    query.clear();
    return true;
  } else {
    // Absolute form (what proxies send): the path starts after the authority.
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    const auto path_start = target.find_first_of("/?", scheme_end + 3);
    raw = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    if (raw.starts_with('?')) {
      query = std::string(raw.substr(1));
      path = "/";
      return true;
    }
  }
  // The split comes before decoding, so a "%3F" in the path stays part of the path. The query is
  // stored undecoded for the same reason: Query must cut at "&" and "=" before it unescapes.
  const auto q = raw.find('?');
  query = q == std::string_view::npos ? std::string() : std::string(raw.substr(q + 1));
  return Unescape(raw.substr(0, q), false, path);
}

}  // namespace detail

Context::Context(Request request, ReplyWriter& reply, boost::asio::any_io_executor executor)
    : Header(std::move(request.Header)),
      method_(std::move(request.Method)),
      target_(std::move(request.Target)),
      version_(request.Version),
      body_(std::move(request.Body)),
      remote_endpoint_(std::move(request.RemoteEndpoint)),
      reply_(reply),
      executor_(std::move(executor)) {
  // A target that cannot be parsed is kept as sent, which also replaces whatever a broken escape
  // left half decoded in the path.
  if (!detail::ParseTarget(target_, path_, query_)) path_ = target_;
  RemoteAddr = GetRemoteAddr([this](std::string_view name) { return Header.Get(name); }, remote_endpoint_);
  ClientID = std::string(Header.Get("X-Client-ID"));
}

// The key is compared with the decoded name, so it is passed unescaped. A name without "=" yields
// an empty string rather than nullopt. With "a=%zz&a=1" the broken first pair is passed over and
// "a" gives "1".
std::optional<std::string> Context::Query(std::string_view key) const {
  std::string_view rest = query_;
  std::string k, v;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair with ";" or a broken escape is skipped, as a query parser that refuses them does.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    if (!Unescape(pair.substr(0, eq), true, k)) continue;
    if (k != key) continue;
    if (!Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, v)) continue;
    return v;
  }
  return std::nullopt;
}

std::string Context::ClientIP() const {
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto ip = FirstProxiedIP(Header.Get(name))) return *ip;
  }
  std::string_view host = remote_endpoint_;
  // Cutting at the last colon keeps those inside an IPv6 address; "[h]:80" becomes "[h]", and the
  // brackets go next.
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Positions 0 to steps - 1 are middleware and position steps is the route, so with two steps the
// route runs at 2 and leaves the index at 3. A step that calls Next runs the rest inside itself,
// and the outer loop then finds nothing left. A step that returns without calling Next or Abort
// does not stop the chain: the loop goes on with the following one.
boost::asio::awaitable<void> Context::Next() {
  const std::size_t steps = chain_ ? chain_->size() : 0;
  while (index_ <= steps) {
    // The index moves on before the wait, or a nested Next would enter the same step again.
    const std::size_t i = index_++;
    co_await (i < steps ? (*chain_)[i] : *route_)(*this);
  }
}

// Stops further steps from starting; those already entered still resume after their own Next.
void Context::Abort() { index_ = kAbortIndex; }

void Context::AbortWithStatus(int status) {
  reply_.SetStatus(status);
  // The empty write fixes the head, so the status set just before it can no longer be changed.
  reply_.Write({});
  Abort();
}

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

}  // namespace pellorand::server
