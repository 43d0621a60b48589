/*
 * Three wrappers over json::Append that differ in how a failure is reported and whether the
 * closing line feed stays.
 */
#include "core/utils/encode.hpp"

#include <algorithm>

#include "core/utils/json.hpp"

namespace pellorand {

Result<std::string> EncodeJSON(const boost::json::value* v) {
  if (!v) return Error("input for encoding is nil");
  std::string out;
  if (auto err = json::Append(out, *v)) return err;
  out += '\n';
  return out;
}

std::string JSONEncode(const boost::json::value* v) {
  auto r = EncodeJSON(v);
  return r.ok() ? std::move(r).value() : std::string();
}

std::string EncodeToString(const boost::json::value* v) {
  auto r = EncodeJSON(v);
  if (!r) return r.error().Text();
  std::string s = std::move(r).value();
  // Only the closing line feed is found here, since line feeds inside strings are written as
  // escapes.
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

}  // namespace pellorand
