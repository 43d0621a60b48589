/*
 * Pins the observable behaviour of the authorization types, from plain values up to the token
 * path. The early tests cover number parsing of an ID, lookups in a principal and permission
 * matching. The JSON tests then depend on one distinction throughout: an unset principal or
 * permission list is different from one that is present but empty. The last tests go through
 * Authentication, which hands the token to a handler and returns either its Authorized or its
 * error with a prefix.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/value.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/authorities/authorization.hpp"
#include "core/authorities/authorized.hpp"

namespace pellorand::authorities {
namespace {

namespace bj = boost::json;
using ::testing::ElementsAre;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Text that is not wholly a decimal integer converts to 0, while a well-formed number out of range
// saturates. So 9223372036854775808, one above the maximum, gives kMax, but the same kind of
// overflow with a trailing x gives 0: bad syntax wins over range.
TEST(ID, Conversions) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"007", 7},
      {"4x", 0},
      {"", 0},
      {" 1", 0},
      {"1 ", 0},
      {"-", 0},
      {"1_000", 0},
      {"0x10", 0},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999", kMin},
      {"99999999999999999999x", 0},
  };
  for (const auto& c : cases) {
    const ID id(c.text);
    EXPECT_EQ(id.Int64(), c.want) << c.text;
    // The kMax and kMin rows pass through here too, so Int must carry the full 64-bit range
    // without narrowing.
    EXPECT_EQ(static_cast<std::int64_t>(id.Int()), c.want) << c.text;
    // The text is kept as given, not normalised: "007" stays "007" although it converts to 7.
    EXPECT_EQ(id.String(), c.text);
  }
}

TEST(Principal, GetOnAbsentMapOrKey) {
  Principal none;
  EXPECT_TRUE(none.Absent());
  EXPECT_EQ(none.Get("k"), nullptr);

  Principal p;
  p.Set("k", 1);
  EXPECT_FALSE(p.Absent());
  ASSERT_NE(p.Get("k"), nullptr);
  EXPECT_EQ(*p.Get("k"), bj::value(1));
  // Lookup is case-sensitive here, unlike the matching of JSON member names in UnmarshalBinary.
  EXPECT_EQ(p.Get("K"), nullptr);
}

TEST(Authorized, HasPermissions) {
  Authorized none;
  EXPECT_FALSE(none.HasPermissions(""));
  EXPECT_FALSE(none.HasPermissions("read"));

  Authorized empty;
  // Engages the optional with an empty list. It grants as little as an unset one, but encodes as
  // [] instead of null.
  empty.Permissions.emplace();
  EXPECT_FALSE(empty.HasPermissions("read"));
  EXPECT_FALSE(empty.HasPermissions(""));

  Authorized star;
  // The wildcard sits second, so a check of the first entry alone would fail. It grants even the
  // empty permission name.
  star.Permissions = {{"x", "*"}};
  EXPECT_TRUE(star.HasPermissions("anything"));
  EXPECT_TRUE(star.HasPermissions(""));

  Authorized read;
  read.Permissions = {{"read", "write:all"}};
  EXPECT_TRUE(read.HasPermissions("read"));
  EXPECT_FALSE(read.HasPermissions("Read"));
  // Entries match whole: "rea" is a prefix of "read" and "write" of "write:all", yet neither is
  // granted.
  EXPECT_FALSE(read.HasPermissions("rea"));
  EXPECT_FALSE(read.HasPermissions("write"));
}

TEST(Authorized, EncodeForms) {
  Authorized empty;
  auto e = empty.Encode();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, R"({"id":"","account":"","principal":null,"permissions":null})");

  Authorized full;
  full.ID = "7";
  full.Account = "a<b";
  // Keys go in as zeta before alpha, and y before b, so that sorted output cannot come from
  // insertion order.
  full.Principal.Set("zeta", 1);
  full.Principal.Set("alpha", bj::object{{"y", 2}, {"b", true}});
  full.Permissions.emplace();
  auto f = full.MarshalBinary();
  ASSERT_TRUE(f.ok());
  // Free-map keys come out in byte order at every depth; HTML-sensitive characters are escaped.
  EXPECT_EQ(*f, R"({"id":"7","account":"a\u003cb","principal":{"alpha":{"b":true,"y":2},"zeta":1},"permissions":[]})");

  Authorized bad;
  // JSON has no notation for infinity, so encoding must report an error instead of producing text.
  bad.Principal.Set("x", std::numeric_limits<double>::infinity());
  EXPECT_FALSE(bad.Encode().ok());
}

TEST(Authorized, RoundTrip) {
  Authorized a;
  a.ID = "42";
  a.Account = "acct";
  a.Permissions = {{"a", "b"}};
  a.Principal.Set("k", 1);
  auto bytes = a.Encode();
  ASSERT_TRUE(bytes.ok());

  Authorized b;
  // The returned error converts to true on failure, so false means the decode succeeded.
  ASSERT_FALSE(b.UnmarshalBinary(*bytes));
  EXPECT_EQ(b.ID, ID("42"));
  EXPECT_EQ(b.Account, "acct");
  ASSERT_TRUE(b.Permissions.has_value());
  EXPECT_THAT(*b.Permissions, ElementsAre("a", "b"));
  const bj::value* k = b.GetPrincipal().Get("k");
  ASSERT_NE(k, nullptr);
  // Reading through to_number accepts any numeric kind, which leaves open whether the decoder
  // stores 1 as an integer or a double.
  ASSERT_TRUE(k->is_number());
  EXPECT_EQ(k->to_number<double>(), 1.0);
  EXPECT_EQ(*b.Encode(), *bytes);
}

TEST(Authorized, UnmarshalLikeADecoder) {
  Authorized a;
  a.ID = "1";
  a.Account = "keep";
  a.Permissions = {{"p"}};
  a.Principal.Set("old", "x");
  // Keys match without regard to case; null and absent members leave their fields; principal
  // members merge into the map that is there.
  ASSERT_FALSE(a.UnmarshalBinary(R"({"ID":"2","account":null,"principal":{"new":2},"extra":[1]})"));
  EXPECT_EQ(a.ID, ID("2"));
  EXPECT_EQ(a.Account, "keep");
  ASSERT_TRUE(a.Permissions.has_value());
  EXPECT_THAT(*a.Permissions, ElementsAre("p"));
  EXPECT_NE(a.Principal.Get("old"), nullptr);
  EXPECT_NE(a.Principal.Get("new"), nullptr);

  Authorized b;
  // An empty object still makes the principal present, and an empty array engages the permission
  // list.
  ASSERT_FALSE(b.UnmarshalBinary(R"({"principal":{},"permissions":[]})"));
  EXPECT_FALSE(b.Principal.Absent());
  ASSERT_TRUE(b.Permissions.has_value());
  EXPECT_TRUE(b.Permissions->empty());
}

// Decoding is all or nothing. In the row with account "x" and a valid principal ahead of the bad
// id, a decoder that stored members as it read them would leave "x" and a principal behind, and
// the checks after the call would fail.
TEST(Authorized, UnmarshalFailuresChangeNothing) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"("text")", "json: cannot unmarshal string into Authorized"},
      {R"({"id":5})", "json: cannot unmarshal number into field Authorized.id of type string"},
      {R"({"principal":[1]})", "json: cannot unmarshal array into field Authorized.principal of type Principal"},
      {R"({"permissions":"a"})", "json: cannot unmarshal string into field Authorized.permissions of type []string"},
      {R"({"permissions":[1]})", "json: cannot unmarshal number into field Authorized.permissions of type string"},
      {R"({"account":"x","principal":{"k":1},"id":true})", "json: cannot unmarshal bool into field Authorized.id of type string"},
      {R"({} x)", "invalid character after top-level value"},
  };
  for (const auto& c : cases) {
    Authorized a;
    a.Account = "keep";
    auto err = a.UnmarshalBinary(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.error) << c.text;
    EXPECT_EQ(a.Account, "keep") << c.text;
    EXPECT_TRUE(a.Principal.Absent()) << c.text;
  }
  Authorized a;
  EXPECT_TRUE(a.UnmarshalBinary("{"));
  // A top-level null is accepted, whereas a top-level string is a type error.
  EXPECT_FALSE(a.UnmarshalBinary("null"));
}

TEST(NewAuthorization, RequiresSettings) {
  auto none = NewAuthorization(nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "authorization settings is nil");

  auto settings = std::make_shared<Settings>();
  settings->AnonEndpoints = {"/open"};
  settings->InternalSecret = "s";
  auto auth = NewAuthorization(settings);
  ASSERT_TRUE(auth.ok());
  // Comparing addresses shows that the caller's own settings object is held, not a copy.
  EXPECT_EQ(&(*auth)->Settings(), settings.get());
  EXPECT_THAT((*auth)->Settings().AnonEndpoints, ElementsAre("/open"));
  ASSERT_NE((*auth)->TokenHandler(), nullptr);
}

TEST(NoopTokenHandler, AnyTokenIsTheEmptyPrincipal) {
  auto auth = NewAuthorization(std::make_shared<Settings>());
  ASSERT_TRUE(auth.ok());
  for (const char* token : {"", "garbage", "Bearer abc.def.ghi"}) {
    // The default handler needs no signal and accepts every token in the list, but the result
    // carries no permissions, so a successful call here grants nothing.
    auto who = (*auth)->Authentication(nullptr, token);
    ASSERT_TRUE(who.ok()) << token;
    EXPECT_EQ(who->ID.String(), "");
    EXPECT_EQ(who->Account, "");
    EXPECT_TRUE(who->Principal.Absent());
    EXPECT_FALSE(who->Permissions.has_value());
    EXPECT_FALSE(who->HasPermissions("read"));
  }
  auto token = (*auth)->TokenHandler()->GenerateToken(Authorized{"1", "a", {}, {}});
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "");
}

// Fails in both directions with different texts, so the message checked below can only have come
// from ParseToken.
class FailingHandler : public TokenHandler {
 public:
  Result<std::string> GenerateToken(const Authorized&) override { return Error("no"); }
  Result<Authorized> ParseToken(std::string_view) override { return Error("token is expired"); }
};

TEST(TokenAuthorization, WrapsTheHandlersError) {
  // Built directly because NewAuthorization is called with settings alone, and this test has to
  // supply its own handler.
  TokenAuthorization auth(std::make_shared<Settings>(), std::make_shared<FailingHandler>());
  auto who = auth.Authentication(std::make_shared<Signal>(), "t");
  ASSERT_FALSE(who.ok());
  EXPECT_EQ(who.error().Text(), "parse token: token is expired");
}

}  // namespace
}  // namespace pellorand::authorities
