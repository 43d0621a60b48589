#pragma once
// Small text helpers for ASCII protocol words (header names, settings keys, error texts).
#include <string>
#include <string_view>

namespace pellorand {

// ASCII letters compared without regard to case; other bytes compared as they are.
bool EqualFold(std::string_view a, std::string_view b);
// ASCII letters in lower case; other bytes left as they are.
std::string ToLower(std::string_view text);
// The first letter in lower case: the program's error texts read "no such file or directory",
// where the system's and the libraries' messages start with a capital.
std::string LowerFirst(std::string text);

}  // namespace pellorand
