/*
 * Folds case by plain byte ranges, so the locale plays no part and UTF-8 sequences stay intact.
 */
#include "core/utils/text.hpp"

#include <algorithm>

namespace pellorand {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The four-iterator form answers false for unequal lengths, so a prefix is no match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = Lower(text[0]);
  return text;
}

}  // namespace pellorand
