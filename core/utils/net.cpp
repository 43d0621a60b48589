/*
 * Picks, checks and formats network addresses without shared state; Boost.Asio parses them and
 * reports malformed text through an error code, not an exception.
 */
#include "core/utils/net.hpp"

#include <boost/asio/ip/address.hpp>

namespace pellorand {

std::string GetRemoteAddr(const std::function<std::string_view(std::string_view name)>& header,
                          std::string_view remote_endpoint) {
  if (auto v = header("X-Forwarded-For"); !v.empty()) return std::string(v);
  if (auto v = header("X-Real-IP"); !v.empty()) return std::string(v);
  return std::string(remote_endpoint);
}

bool IsIPAddress(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

std::string HostPortText(std::string_view host, unsigned port) {
  // A colon marks IPv6, so host must come without port or brackets: "::1" with 80 gives
  // "[::1]:80".
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  // Eight covers two brackets, the colon and a five-digit port.
  out.reserve(host.size() + 8);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::int64_t InetAtoN(std::string_view ip) {
  // A zone ("fe80::1%eth0") is not part of an address text.
  if (ip.find('%') != std::string_view::npos) return 0;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return 0;
  boost::asio::ip::address_v4::bytes_type b;
  if (addr.is_v4()) {
    b = addr.to_v4().to_bytes();
  } else if (addr.to_v6().is_v4_mapped()) {
    b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_bytes();
  } else {
    return 0;
  }
  return (std::int64_t{b[0]} << 24) | (std::int64_t{b[1]} << 16) | (std::int64_t{b[2]} << 8) | std::int64_t{b[3]};
}

}  // namespace pellorand
