#pragma once
// Secrets of a run: known only to the program and those it hands them to (its own page, a later
// start of itself through a file only the user can read).
#include <string>
#include <string_view>

namespace pellorand {

// 256 bits from the system's random source as 64 lowercase hexadecimal digits.
std::string NewSecret();

// Time-constant comparison, so that a secret cannot be guessed byte by byte from answer times.
bool SecretEquals(std::string_view a, std::string_view b);

}  // namespace pellorand
