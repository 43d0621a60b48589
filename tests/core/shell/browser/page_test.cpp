/*
 * Covers what the browser face sends to the page and passes on for it. BrowserConfig redirects the
 * configured service addresses to the page's own origin, PageWithConfig puts that configuration
 * into the HTML, and ForwardedHeaders, ReturnedHeaders and ServiceUrl shape the calls that are
 * then relayed to the real services. RefusalPage and RedirectPage build the small pages shown
 * around the token exchange.
 */
#include "core/shell/browser/page.hpp"

#include <gtest/gtest.h>

#include "core/shell/browser/proxy.hpp"

namespace pellorand::shell::browser {
namespace {

// The path after the origin names the service: accountBaseUrl becomes /service/account and
// statsBaseUrl becomes /service/stats. The text is compared exactly, so key order counts, with
// mode added last.
TEST(BrowserConfig, PointsTheConfiguredServicesAtThePagesOwnOrigin) {
  auto both = BrowserConfig(R"({"accountBaseUrl":"https://acc.example/api","statsBaseUrl":"http://127.0.0.1:9/api"})",
                            "http://127.0.0.1:8834");
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(*both,
            R"({"accountBaseUrl":"http://127.0.0.1:8834/service/account",)"
            R"("statsBaseUrl":"http://127.0.0.1:8834/service/stats","mode":"browser"})");
  // A service left to the page's own default stays so; the page then calls it itself.
  auto none = BrowserConfig("", "http://localhost:8834");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, R"({"mode":"browser"})");
  // Valid JSON is not enough: the config must be an object, so an array is refused just like
  // broken text.
  EXPECT_FALSE(BrowserConfig("[1]", "http://127.0.0.1:8834"));
  EXPECT_FALSE(BrowserConfig("{", "http://127.0.0.1:8834"));
}

// The head tag is in mixed case and has an attribute, so a plain search for <head> would miss it.
TEST(PageWithConfig, SetsTheConfigurationBeforeAnyOfThePagesScripts) {
  const std::string page = PageWithConfig(
      "<!DOCTYPE html>\n<HTML><Head lang=\"x\"><script type=\"module\" src=\"/assets/index.js\"></script></head></html>",
      R"({"mode":"browser"})");
  const auto ours = page.find(R"(config:Object.freeze({"mode":"browser"}))");
  ASSERT_NE(ours, std::string::npos) << page;
  // Position is what counts: after the opening head tag, yet before the page's module script,
  // which reads the config when it runs.
  EXPECT_LT(page.find("<Head lang=\"x\">"), ours);
  EXPECT_LT(ours, page.find("/assets/index.js"));
  // Without a head the script goes first of all.
  EXPECT_EQ(PageWithConfig("<p>", "{}").rfind("<script>", 0), 0u);
}

TEST(RefusalAndRedirectPages, CarryTheirTextsEscaped) {
  const auto refusal = RefusalPage({401, "a <b> & \"c\""});
  EXPECT_NE(refusal.find("a &lt;b&gt; &amp; &quot;c&quot;"), std::string::npos);
  EXPECT_NE(refusal.find("Open pellorand again"), std::string::npos);
  const auto redirect = RedirectPage("http://127.0.0.1:8834/?token=ab&x=\"</script>");
  // Pasted unescaped between quotes, the address would leave this very sequence: its own closing
  // script tag followed by the closing quote.
  EXPECT_EQ(redirect.find("</script>\""), std::string::npos) << redirect;
  EXPECT_NE(redirect.find("url=http://127.0.0.1:8834/?token=ab&amp;x=&quot;&lt;/script&gt;"), std::string::npos);
}

// Both directions work from a list of what may pass, not of what is dropped. Names match in any
// case and come out in one spelling: content-type becomes Content-Type and JWT becomes jwt. The
// session cookie stays out of the service's sight, and the service cannot set cookies on the
// page's origin.
TEST(Proxy, PassesOnlyWhatTheServiceCallsNeed) {
  const http_client::HeaderList from_page{{"Host", "127.0.0.1:8834"},     {"Cookie", "pellorand-8834=secret"},
                                          {"Origin", "http://127.0.0.1:8834"}, {"content-type", "application/json"},
                                          {"JWT", "token"},                 {"id", "42"},
                                          {"Referer", "http://127.0.0.1:8834/"}};
  EXPECT_EQ(ForwardedHeaders(from_page),
            (http_client::HeaderList{{"Content-Type", "application/json"}, {"jwt", "token"}, {"id", "42"}}));
  const http_client::HeaderList from_service{{"Set-Cookie", "x=1"}, {"Access-Control-Allow-Origin", "*"},
                                             {"Content-Type", "application/json"}, {"jwt", "new"}, {"id", "7"}};
  EXPECT_EQ(ReturnedHeaders(from_service),
            (http_client::HeaderList{{"Content-Type", "application/json"}, {"jwt", "new"}, {"id", "7"}}));
  EXPECT_EQ(ServiceUrl("https://s.example/api/", "/trend", "/service/stats/trend?user_id=4&days=7"),
            "https://s.example/api/trend?user_id=4&days=7");
  EXPECT_EQ(ServiceUrl("https://s.example/api", "/system/query", "/service/account/system/query"),
            "https://s.example/api/system/query");
}

}  // namespace
}  // namespace pellorand::shell::browser
