/*
 * Splits an absolute URL into the parts a client needs to connect and ask for a resource, refusing
 * other schemes and a missing host.
 */
#include "core/utils/address.hpp"

#include <boost/url/parse.hpp>

#include "core/utils/text.hpp"

namespace pellorand {

Result<Address> ParseAddress(std::string_view url, std::string_view plain, std::string_view secure) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Error(LowerFirst(u.error().message()));
  Address a;
  // The scheme comes back as written, so lowering it lets "WSS" match "wss".
  const std::string scheme = ToLower(u->scheme());
  if (scheme == secure) {
    a.secure = true;
  } else if (scheme != plain) {
    return Errorf("scheme must be {} or {}", plain, secure);
  }
  a.host = u->host_address();
  if (a.host.empty()) return Error("no host");
  a.port = u->has_port() ? std::string(u->port()) : (a.secure ? "443" : "80");
  a.host_header = u->encoded_host_and_port();
  // Path and query stay percent-encoded: "/a%20b?x=1" is kept exactly so.
  a.resource = u->encoded_path();
  if (a.resource.empty()) a.resource = "/";
  if (u->has_query()) {
    a.resource += '?';
    a.resource += u->encoded_query();
  }
  return a;
}

}  // namespace pellorand
