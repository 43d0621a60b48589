/*
 * Decides which URIs belong to the app's own page, turns such a URI into a relative asset path,
 * and picks a content type by file extension. The navigation check and the path lookup share one
 * test of scheme and host, so they agree on what the page's origin is. Nothing here opens a file
 * or keeps state: a path that comes back may name an asset that does not exist.
 */
#include "core/shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

#include "core/utils/text.hpp"

namespace pellorand::shell {
namespace {

// A URI of the page: our scheme and host, with nothing (user, port) that could make it another origin.
std::optional<boost::urls::url_view> PageUrl(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (ToLower(u.scheme()) != kScheme) return std::nullopt;
  if (u.has_userinfo() || u.has_port()) return std::nullopt;
  if (u.host_type() != boost::urls::host_type::name || ToLower(u.host()) != kHost) return std::nullopt;
  // The view points into the characters of `uri`, which must outlive it.
  return u;
}

}  // namespace

bool IsPageUri(std::string_view uri) { return PageUrl(uri).has_value(); }

bool IsAllowedNavigation(std::string_view uri) {
  // The two about: addresses match exactly; "about:blank#x" is refused.
  return IsPageUri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

std::optional<std::string> AssetPath(std::string_view uri) {
  auto u = PageUrl(uri);
  if (!u) return std::nullopt;
  // Split the path as written: the library's segment view hides some "." segments.
  std::string_view rest = u->encoded_path();
  if (rest.empty() || rest == "/") return std::string(kStartPage);
  std::string path;
  while (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    rest.remove_prefix(1);
    const auto end = rest.find('/');
    auto encoded = boost::urls::make_pct_string_view(rest.substr(0, end));
    // The slash stays at the front for the next round, so "/a/" leaves "/", whose empty segment is
    // refused.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (!encoded) return std::nullopt;
    std::string seg;
    for (char c : encoded->decode()) seg += c;
    // Checked after decoding, so "%2e%2e" and "a%2Fb" are refused like their plain forms. The
    // explicit length 3 keeps the NUL in the set.
    if (seg.empty() || seg == "." || seg == ".." || seg.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    if (!path.empty()) path += '/';
    path += seg;
  }
  return path;
}

std::string_view MimeType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"gif", "image/gif"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  }};
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name. Cutting the directories
  // first keeps "a.js/b" from counting as a script.
  const auto name = path.substr(path.find_last_of('/') + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = ToLower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace pellorand::shell
