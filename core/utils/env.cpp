/*
 * Reads settings from environment variables through Text, which folds unset and empty into
 * nullopt; the other readers parse what it returns and report unusable input as an error.
 */
#include "core/utils/env.hpp"

#include <charconv>
#include <cstdlib>

#include <boost/url/parse.hpp>

namespace pellorand::env {

std::optional<std::string> Text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Result<std::optional<std::int64_t>> Integer(const char* name, std::int64_t min, std::int64_t max, const char* what) {
  auto text = Text(name);
  // Absence is a success holding nullopt, so a caller checks the Result first and then the
  // optional.
  if (!text) return std::optional<std::int64_t>();
  std::int64_t v = 0;
  const auto* end = text->data() + text->size();
  const auto res = std::from_chars(text->data(), end, v);
  // from_chars stops at the first character it cannot use, so the end check refuses "80x";
  // overflow shows in ec.
  if (res.ec != std::errc() || res.ptr != end || v < min || v > max) {
    return Errorf("{} is not {}: {}", name, what, *text);
  }
  return std::optional<std::int64_t>(v);
}

Result<std::optional<std::string>> HttpUrl(const char* name) {
  auto text = Text(name);
  if (!text) return std::optional<std::string>();
  auto u = boost::urls::parse_absolute_uri(*text);
  if (!u || (u->scheme_id() != boost::urls::scheme::http && u->scheme_id() != boost::urls::scheme::https) ||
      u->host().empty()) {
    return Errorf("{} is not an http or https address: {}", name, *text);
  }
  return text;
}

Result<std::map<std::string, std::int64_t>> Numbers(const char* name) {
  std::map<std::string, std::int64_t> out;
  auto text = Text(name);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // Without another comma the rest becomes empty and the loop ends. A trailing comma is harmless
    // ("a=1," gives one entry), but "a=1,,b=2" fails on its empty item.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) return Errorf("{}: {} is not name=number", name, item);
    const std::string key(item.substr(0, eq));
    const std::string_view number = item.substr(eq + 1);
    std::int64_t v = 0;
    const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
    if (res.ec != std::errc() || res.ptr != number.data() + number.size() || v < 0) {
      return Errorf("{}: {} is not a whole number of at least 0", name, item);
    }
    // emplace keeps the first value and returns false for a repeated name, which becomes an error.
    if (!out.emplace(key, v).second) return Errorf("{}: {} is given twice", name, key);
  }
  return out;
}

}  // namespace pellorand::env
