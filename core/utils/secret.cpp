/*
 * Makes random hex secrets and compares them without stopping at the first difference.
 */
#include "core/utils/secret.hpp"

#include <algorithm>
#include <random>

namespace pellorand {

std::string NewSecret() {
  std::random_device rd;
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const auto word = rd();
    // Four bytes per word, lowest first: 8 words give 64 digits.
    for (int shift = 0; shift < 32; shift += 8) {
      const auto byte = (word >> shift) & 0xffu;
      out += kHex[byte >> 4];
      out += kHex[byte & 0xfu];
    }
  }
  return out;
}

bool SecretEquals(std::string_view a, std::string_view b) {
  // Unequal lengths only set a bit here, so the loop still runs; without it "a" would match "a"
  // plus a zero byte.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace pellorand
