/*
 * Exercises the gate in front of the page when it is served to a browser. A token from IssueToken
 * is traded once for a session, the session travels in a cookie named after the port, and Check
 * weighs a request's facts, its cookie and, where given, the page's secret. SetPort has to come
 * before the cookie checks, since the port is part of the name. Time is passed in as an argument,
 * so expiry is tested without sleeping.
 */
#include "core/shell/browser/access.hpp"

#include <gtest/gtest.h>

namespace pellorand::shell::browser {
namespace {

using namespace std::chrono_literals;

// Sets the limits a test cares about; the tests that construct Gate with {} run on its defaults.
Gate::Limits Limits(std::chrono::milliseconds token_lifetime, std::size_t max_tokens, std::size_t max_sessions) {
  Gate::Limits l;
  l.token_lifetime = token_lifetime;
  l.max_tokens = max_tokens;
  l.max_sessions = max_sessions;
  return l;
}

// Follows one token through its life: issued, refused when empty or incomplete, traded, spent, and
// for a second token, expired.
TEST(Gate, ATokenBuysOneSessionOnceAndOnlyWhileItIsFresh) {
  Gate gate(Limits(10min, 32, 64));
  gate.SetPort(8834);
  const auto t0 = Clock::now();
  const auto token = gate.IssueToken(t0);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_FALSE(gate.Trade("", t0));
  // One character short of the real token: a near miss must fail and must not use the token up, as
  // the trade below still succeeds.
  EXPECT_FALSE(gate.Trade(token.substr(1), t0));
  const auto session = gate.Trade(token, t0 + 1s);
  ASSERT_TRUE(session);
  EXPECT_NE(*session, token);
  // Two seconds in, the token is far from its ten minutes, so this refusal can only come from its
  // having been spent.
  EXPECT_FALSE(gate.Trade(token, t0 + 2s)) << "a token is good for one browser";

  EXPECT_TRUE(gate.HasSession("theme=dark; pellorand-8834=" + *session));
  // Browsers share cookies between ports of one host, so the port in the name is what keeps two
  // running programs apart.
  EXPECT_FALSE(gate.HasSession("pellorand-8835=" + *session)) << "another port's program";
  EXPECT_FALSE(gate.HasSession("pellorand-8834=" + session->substr(1)));
  EXPECT_FALSE(gate.HasSession("pellorand-8834="));
  EXPECT_EQ(gate.SessionCookie("abc"), "pellorand-8834=abc; Path=/; HttpOnly; SameSite=Strict");

  const auto stale = gate.IssueToken(t0);
  // The lifetime excludes its end: at exactly ten minutes the token has already expired.
  EXPECT_FALSE(gate.Trade(stale, t0 + 10min)) << "an address opened long ago no longer lets anyone in";
}

// Both limits are 2, and the oldest entry makes room. Issuing the third token drops the first;
// trading for s4 drops s2, while s3 and s4 stay valid.
TEST(Gate, KeepsTheNewestTokensAndSessionsWithinItsLimits) {
  Gate gate(Limits(10min, 2, 2));
  gate.SetPort(1);
  const auto now = Clock::now();
  const auto first = gate.IssueToken(now);
  const auto second = gate.IssueToken(now + 1ms);
  const auto third = gate.IssueToken(now + 2ms);
  EXPECT_FALSE(gate.Trade(first, now + 3ms));
  const auto s2 = gate.Trade(second, now + 3ms);
  const auto s3 = gate.Trade(third, now + 3ms);
  const auto s4 = gate.Trade(gate.IssueToken(now + 4ms), now + 5ms);
  ASSERT_TRUE(s2 && s3 && s4);
  EXPECT_FALSE(gate.HasSession("pellorand-1=" + *s2));
  EXPECT_TRUE(gate.HasSession("pellorand-1=" + *s3));
  EXPECT_TRUE(gate.HasSession("pellorand-1=" + *s4));
}

// Starts from a request that is admitted and changes it row by row. A wrong host, origin or remote
// address gives 403; a missing or wrong cookie gives 401.
TEST(Gate, AdmitsOnlyThePagesOwnRequests) {
  Gate gate({});
  const auto now = Clock::now();
  // No port has been set yet, and a Host header naming port 0 must not pass as a match.
  const Facts before_listening{"127.0.0.1:0", "", "", "", "127.0.0.1:5000", false};
  EXPECT_EQ(gate.Check(before_listening)->status, 403);
  gate.SetPort(8834);
  const std::string cookie = "pellorand-8834=" + *gate.Trade(gate.IssueToken(now), now);
  const Facts good{"127.0.0.1:8834", "http://127.0.0.1:8834", "same-origin", cookie, "127.0.0.1:5000", true};
  // The rows below mean something only if this unchanged request gets through.
  ASSERT_FALSE(gate.Check(good));

  // The last field of Facts is true for calls and false for page files. It decides the case of a
  // foreign origin: with true the request gets 403, with false it is admitted. A request without
  // origin and fetch metadata passes, but a cross-site mark is enough to refuse one that has no
  // origin.
  const struct {
    const char* what;
    Facts facts;
    int status;  // 0: admitted
  } cases[] = {
      {"from another computer", {good.host, good.origin, good.fetch_site, cookie, "192.168.1.5:5000", true}, 403},
      {"forwarded for another computer", {good.host, good.origin, good.fetch_site, cookie, "10.0.0.1", true}, 403},
      {"over IPv6 loopback", {good.host, good.origin, good.fetch_site, cookie, "[::1]:5000", true}, 0},
      {"a name of another site (DNS rebinding)", {"evil.example:8834", "http://evil.example:8834", "", cookie,
                                                  good.remote, true}, 403},
      {"another port's host", {"127.0.0.1:9999", "http://127.0.0.1:9999", "", cookie, good.remote, true}, 403},
      {"localhost", {"localhost:8834", "http://localhost:8834", "same-origin", cookie, good.remote, true}, 0},
      {"a cross-origin call", {good.host, "http://evil.example", "cross-site", cookie, good.remote, true}, 403},
      {"a call from another program's page on the loopback", {good.host, "http://127.0.0.1:3000", "same-site",
                                                               cookie, good.remote, true}, 403},
      {"a cross-site call without an origin", {good.host, "", "cross-site", cookie, good.remote, true}, 403},
      {"a call with no origin and no fetch metadata", {good.host, "", "", cookie, good.remote, true}, 0},
      {"a page file fetched cross-origin", {good.host, "http://evil.example", "", cookie, good.remote, false}, 0},
      {"no cookie", {good.host, good.origin, good.fetch_site, "", good.remote, true}, 401},
      {"a wrong cookie", {good.host, good.origin, good.fetch_site, "pellorand-8834=guess", good.remote, true}, 401},
  };
  for (const auto& c : cases) {
    const auto refusal = gate.Check(c.facts);
    // Check returns nothing for an admitted request, which is mapped to 0 to fit the table.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.what;
  }
}

// Every server on 127.0.0.1 may be sent the cookie, whatever its port: a bound method's call needs
// the secret that only the session's first page got.
TEST(Gate, ABoundMethodsCallNeedsThePagesSecretBesidesTheCookie) {
  Gate gate({});
  gate.SetPort(8834);
  const auto now = Clock::now();
  const std::string cookie = "pellorand-8834=" + *gate.Trade(gate.IssueToken(now), now);
  const auto secret = gate.TakePageSecret(cookie);
  ASSERT_TRUE(secret);
  EXPECT_FALSE(gate.TakePageSecret(cookie)) << "the cookie alone yields the secret once, to the first page";
  EXPECT_FALSE(gate.TakePageSecret("pellorand-8834=guess"));
  // Everything but the secret is right in these calls, so the secret alone decides between 0 and
  // 401.
  const auto call = [&](std::string_view page_secret) {
    const Facts f{"127.0.0.1:8834", "http://127.0.0.1:8834", "same-origin", cookie, "127.0.0.1:5000", true};
    const auto refusal = gate.Check(f, page_secret);
    return refusal ? refusal->status : 0;
  };
  EXPECT_EQ(call(*secret), 0);
  EXPECT_EQ(call(""), 401);
  EXPECT_EQ(call(secret->substr(1)), 401);
  // Another session's secret is no key to this one.
  const std::string other = "pellorand-8834=" + *gate.Trade(gate.IssueToken(now), now);
  EXPECT_NE(*gate.TakePageSecret(other), *secret);
}

TEST(IsLoopback, KnowsTheLoopbackAddressesInTheirWrittenForms) {
  for (const char* yes : {"127.0.0.1:1", "127.1.2.3:80", "127.0.0.1", "[::1]:5", "::1", "::ffff:127.0.0.1",
                          "[::ffff:127.0.0.1]:80"}) {
    EXPECT_TRUE(IsLoopback(yes)) << yes;
  }
  for (const char* no : {"10.0.0.1:80", "[::2]:80", "127.0.0.1.evil.example:80", "127.0.0.1, 10.0.0.1",
                         "1.2.3.4, 127.0.0.1", "", "[::1"}) {
    EXPECT_FALSE(IsLoopback(no)) << no;
  }
}

// Names are compared whole, so pellorand-10 is not taken for pellorand-1, and spaces around a pair
// are trimmed. A piece without an equals sign is skipped. An empty value is found as "", which
// differs from the nullopt of an absent cookie.
TEST(CookieValue, FindsTheNamedCookieAmongOthers) {
  EXPECT_EQ(CookieValue("a=1; pellorand-1=x ;b=2", "pellorand-1"), std::optional<std::string_view>("x"));
  EXPECT_EQ(CookieValue("pellorand-10=x", "pellorand-1"), std::nullopt);
  EXPECT_EQ(CookieValue("broken; pellorand-1=", "pellorand-1"), std::optional<std::string_view>(""));
  EXPECT_EQ(CookieValue("", "pellorand-1"), std::nullopt);
}

}  // namespace
}  // namespace pellorand::shell::browser
