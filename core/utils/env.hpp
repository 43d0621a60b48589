#pragma once
// Settings from the program's environment variables. A variable that is unset or empty counts as
// not given; a value that cannot be used is an error that names the variable and the problem.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/utils/error.hpp"

namespace pellorand::env {

std::optional<std::string> Text(const char* name);
// A whole number in [min, max]; `what` names the kind in the error ("a port").
Result<std::optional<std::int64_t>> Integer(const char* name, std::int64_t min, std::int64_t max, const char* what);
// An absolute http or https address.
Result<std::optional<std::string>> HttpUrl(const char* name);
// Named whole numbers, "a=1,b=2": each name once, each number at least 0.
Result<std::map<std::string, std::int64_t>> Numbers(const char* name);

}  // namespace pellorand::env
