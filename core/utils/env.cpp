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
  if (!text) return std::optional<std::int64_t>();
  std::int64_t v = 0;
  const auto* end = text->data() + text->size();
  const auto res = std::from_chars(text->data(), end, v);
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

}  // namespace pellorand::env
