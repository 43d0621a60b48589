/*
 * Checks how a caller's address is picked from request headers and how address text becomes a
 * number. Header maps go through a small lookup function into GetRemoteAddr, with the socket
 * endpoint as the last resort. InetAtoN then runs over a table in which 0 is also the answer for
 * text that yields no IPv4 address.
 */
#include "core/utils/net.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace pellorand {
namespace {

// Headers as a server hands them over: names matched without regard to case, first value wins.
std::string Remote(const std::multimap<std::string, std::string>& headers, std::string_view endpoint = "127.0.0.1:5555") {
  auto lookup = [&](std::string_view name) -> std::string_view {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    // A missing header gives an empty view, just as an empty value does, so both fall through to
    // the next source.
    return {};
  };
  return GetRemoteAddr(lookup, endpoint);
}

TEST(GetRemoteAddr, HeaderPrecedence) {
  EXPECT_EQ(Remote({{"X-Forwarded-For", "10.1.1.1, 10.2.2.2"}, {"X-Real-IP", "10.3.3.3"}}), "10.1.1.1, 10.2.2.2");
  EXPECT_EQ(Remote({{"x-forwarded-for", " 10.1.1.1 "}}), " 10.1.1.1 ");
  EXPECT_EQ(Remote({{"X-Forwarded-For", ""}, {"x-real-ip", "10.3.3.3"}}), "10.3.3.3");
  EXPECT_EQ(Remote({{"X-Real-Ip", ""}}), "127.0.0.1:5555");
  EXPECT_EQ(Remote({}, "[::1]:40000"), "[::1]:40000");
}

TEST(InetAtoN, Addresses) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"10.0.0.1", 10LL * (1 << 24) + 1},
      {"255.255.255.255", 4294967295LL},
      {"0.0.0.0", 0},
      {"192.168.1.2", 3232235778LL},
      {"::ffff:192.168.1.2", 3232235778LL},
      {"::ffff:c0a8:102", 3232235778LL},
      {"::1", 0},
      {"2001:db8::1", 0},
      {"::ffff:192.168.1.2%1", 0},
      {"localhost", 0},
      {"", 0},
      {"256.1.1.1", 0},
      {"1.2.3", 0},
      {"1.2.3.4:80", 0},
      {" 1.2.3.4", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(InetAtoN(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pellorand
