/*
 * Pins how a request URI becomes a file path in the embedded web tree, which addresses the window
 * may go to, and which content type a path is served with. AssetPath gives a path relative to the
 * root of the tree or nullopt, so a refused URI cannot be mistaken for a file. The tests share no
 * state, and the ones built on tables print the input that failed.
 */
#include "core/shell/assets.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pellorand::shell {
namespace {

// Scheme and host match in either case, an empty path or a bare slash means index.html, and the
// query and fragment are dropped before the lookup. Escapes are decoded, so a%20b.css names a file
// with a space in it.
TEST(AssetPathTest, MapsPageUrisIntoTheTree) {
  const struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"pellorand://app", "index.html"},
      {"pellorand://app/", "index.html"},
      {"pellorand://app/index.html", "index.html"},
      {"pellorand://app/assets/index.js?v=3#/login", "assets/index.js"},
      {"PELLORAND://APP/favicon.ico", "favicon.ico"},
      {"pellorand://app/assets/a%20b.css", "assets/a b.css"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetPath(c.uri), std::optional<std::string>(c.path)) << c.uri;
  }
}

// A dot segment is refused rather than resolved: assets/../index.html would end inside the tree
// and still gets nullopt. The same holds for its percent-encoded forms, encoded slashes and
// backslashes, a NUL, an empty segment and a trailing slash. A port or a user name makes it a
// different host.
TEST(AssetPathTest, RefusesWhatCouldLeaveTheTree) {
  const char* cases[] = {
      "pellorand://app/../secret",
      "pellorand://app/assets/../index.html",
      "pellorand://app/%2e%2e/index.html",
      "pellorand://app/assets/%2E%2E/%2E%2E/etc/passwd",
      "pellorand://app/..%2f..%2fetc%2fpasswd",
      "pellorand://app/assets%2f..%2f..%2fsecret",
      "pellorand://app/assets/..%5c..%5csecret",
      "pellorand://app/./index.html",
      "pellorand://app//etc/passwd",
      "pellorand://app/assets/",
      "pellorand://app/index.html%00.png",
      "pellorand://other/index.html",
      "pellorand://app:8833/index.html",
      "pellorand://user@app/index.html",
      "file:///etc/passwd",
      "https://app/index.html",
      "index.html",
      "",
  };
  for (const char* uri : cases) {
    EXPECT_EQ(AssetPath(uri), std::nullopt) << uri;
  }
}

// The scheme alone is not enough, as the host must be app too; a fragment does not matter.
TEST(NavigationTest, OnlyThePageAndEmptyFrames) {
  EXPECT_TRUE(IsAllowedNavigation("pellorand://app/index.html#/login"));
  EXPECT_TRUE(IsAllowedNavigation("about:blank"));
  EXPECT_TRUE(IsAllowedNavigation("about:srcdoc"));
  EXPECT_FALSE(IsAllowedNavigation("https://example.com/"));
  EXPECT_FALSE(IsAllowedNavigation("http://127.0.0.1:8833/v1/models"));
  EXPECT_FALSE(IsAllowedNavigation("file:///etc/passwd"));
  EXPECT_FALSE(IsAllowedNavigation("pellorand://elsewhere/index.html"));
  EXPECT_FALSE(IsAllowedNavigation("data:text/html,<script>alert(1)</script>"));
}

TEST(MimeTypeTest, ByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index.js", "text/javascript; charset=utf-8"},
      {"assets/index.css", "text/css; charset=utf-8"},
      {"favicon.ico", "image/x-icon"},
      {"assets/comeon.gif", "image/gif"},
      {"icon.PNG", "image/png"},
      {"logo.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.js/README", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MimeType(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace pellorand::shell
