#pragma once
// Identifiers of sessions and requests.
#include <string>

namespace pellorand {

// A random version-4 UUID written as 32 lowercase hexadecimal digits, without hyphens.
std::string NewId();

}  // namespace pellorand
