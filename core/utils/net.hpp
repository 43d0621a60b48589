#pragma once
// The caller's address of an HTTP request, and IPv4 addresses as numbers.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pellorand {

// The caller's address as the request reports it: "X-Forwarded-For" whole (a list stays a list),
// else "X-Real-IP", else the connection's remote endpoint (host:port). `header(name)` gives the
// first value of a header matched without regard to case, or "" when there is none.
std::string GetRemoteAddr(const std::function<std::string_view(std::string_view name)>& header,
                          std::string_view remote_endpoint);

// An IPv4 or IPv6 address (not a name): what needs no resolving, and gets no SNI.
bool IsIPAddress(std::string_view text);

// "host:port", with an IPv6 address in brackets.
std::string HostPortText(std::string_view host, unsigned port);

// The four bytes of an IPv4 address (dotted quad or ::ffff:a.b.c.d) as a big-endian number;
// 0 for any other text.
std::int64_t InetAtoN(std::string_view ip);

}  // namespace pellorand
