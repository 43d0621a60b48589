#pragma once
// How the page's own URIs map onto the embedded web tree. Plain functions, kept apart from the
// toolkit so that the rules about which paths may be served can be tested alone.
#include <optional>
#include <string>
#include <string_view>

namespace pellorand::shell {

// The page lives at pellorand://app/: a scheme of its own, so nothing outside the embedded tree
// (no file, no network address) can stand in for the page's own files.
inline constexpr std::string_view kScheme = "pellorand";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kStartUri = "pellorand://app/index.html";
inline constexpr std::string_view kStartPage = "index.html";

// Whether the URI names a document of the page (our scheme and host; any path, query or fragment).
bool IsPageUri(std::string_view uri);

// Whether the web view may show this URI in its window or in a frame: the page's own documents,
// and the empty documents that frames begin with. Everything else stays out, so no foreign
// document ever sits where the bound methods are reachable.
bool IsAllowedNavigation(std::string_view uri);

// The path inside the embedded tree that a request URI names ("index.html" for the root), or
// nothing when the URI is not the page's or its decoded path could step outside the tree: empty,
// "." or ".." segments, or a segment that decodes to a separator or a NUL.
std::optional<std::string> AssetPath(std::string_view uri);

// The Content-Type for a file of the tree, chosen by its extension.
std::string_view MimeType(std::string_view path);

}  // namespace pellorand::shell
