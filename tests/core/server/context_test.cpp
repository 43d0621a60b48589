/*
 * Checks how a request turns into a Context: decoded path and query, client id and client address.
 * MakeContext builds the request in memory and binds it to a recording writer, so no connection is
 * needed. The other tests call the header, path and schema helpers directly.
 */
#include "core/server/context.hpp"

#include <boost/asio/system_executor.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/server/internal.hpp"
#include "core/utils/json.hpp"
#include "tests/support/recorded_reply.hpp"

namespace pellorand::server {
namespace {

using RecordingWriter = testing::RecordedReply;

// ctx is given a reference to *writer, so writer is declared first and thus destroyed last. Moving
// a Made moves only the pointers, which keeps that reference valid.
struct Made {
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  std::unique_ptr<Context> ctx;
};

Made MakeContext(std::string target, Headers headers = {}, std::string body = "",
                 std::string remote = "10.1.2.3:4567") {
  Made m;
  Request r;
  r.Method = "GET";
  r.Target = std::move(target);
  r.Header = std::move(headers);
  r.Body = std::move(body);
  r.RemoteEndpoint = std::move(remote);
  m.ctx = std::make_unique<Context>(std::move(r), *m.writer, boost::asio::system_executor());
  return m;
}

TEST(HeadersTest, NamesMatchWithoutCase) {
  Headers h;
  h.Add("X-Client-ID", "a");
  h.Add("x-client-id", "b");
  EXPECT_EQ(h.Get("X-CLIENT-ID"), "a");
  // Add keeps both entries although the names differ only in case, and Get returns the first. Set
  // then replaces the two with one.
  EXPECT_EQ(h.size(), 2u);
  h.Set("X-CLIENT-ID", "c");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("x-client-id"), "c");
  h.Del("x-client-id");
  EXPECT_FALSE(h.Has("X-Client-ID"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(CanonicalHeaderKey("x-client-id"), "X-Client-Id");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
}

// "%20" is decoded in the path; in the query "+" becomes a blank and "%21" becomes "!". For the
// repeated x the first value wins, and an absent key gives nullopt rather than an empty string.
TEST(ContextTest, RequestData) {
  Headers h;
  h.Add("x-client-id", "cid-1");
  auto m = MakeContext("/v1/a%20b?x=1&y=a+b%21&x=2", h);
  auto& c = *m.ctx;
  EXPECT_EQ(c.Path(), "/v1/a b");
  EXPECT_EQ(c.Query("x"), "1");
  EXPECT_EQ(c.Query("y"), "a b!");
  EXPECT_EQ(c.Query("z"), std::nullopt);
  EXPECT_EQ(c.ClientID, "cid-1");
  EXPECT_EQ(c.RemoteAddr, "10.1.2.3:4567");
  EXPECT_EQ(c.Cancelled(), "");

  EXPECT_EQ(MakeContext("/").ctx->ClientID, "");
}

TEST(ContextTest, ClientIPTrustsProxyHeadersOnlyWhenWellFormed) {
  struct Case {
    const char* xff;
    const char* real;
    const char* remote;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "10.1.2.3:4567", "10.1.2.3"},
      {"", "", "[::1]:80", "::1"},
      {"1.1.1.1, 2.2.2.2", "", "10.1.2.3:1", "1.1.1.1"},
      {"1.1.1.1, bogus", "3.3.3.3", "10.1.2.3:1", "3.3.3.3"},
      {"bogus", "also bogus", "10.1.2.3:1", "10.1.2.3"},
      {"", "2001:db8::1", "10.1.2.3:1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    Headers h;
    // An empty string in the table stands for a header that is not sent.
    if (*c.xff) h.Add("X-Forwarded-For", c.xff);
    if (*c.real) h.Add("X-Real-IP", c.real);
    EXPECT_EQ(MakeContext("/", h, "", c.remote).ctx->ClientIP(), c.want) << c.xff << "|" << c.real;
  }
}

TEST(PathsTest, JoinAndParse) {
  struct Join {
    const char* base;
    const char* rel;
    const char* want;
  };
  const Join joins[] = {
      {"", "/v1/models", "/v1/models"},   {"/api", "/v1/models", "/api/v1/models"},
      {"", "v1/models", "/v1/models"},    {"/api", "v1/x/", "/api/v1/x/"},
      {"/api/", "./a/../b", "/api/b"},    {"", "", "/"},
      {"/api", "openapi.json", "/api/openapi.json"},
  };
  // Exactly one slash joins the parts, dot segments are resolved ("/api/" and "./a/../b" give
  // "/api/b") and a trailing slash in rel survives.
  for (const auto& j : joins) EXPECT_EQ(detail::JoinPaths(j.base, j.rel), j.want) << j.base << " + " << j.rel;

  std::string path, query;
  ASSERT_TRUE(detail::ParseTarget("/a%2Fb?q=1", path, query));
  // "%2F" is decoded like any other escape, so it can't be told from a real separator afterwards.
  EXPECT_EQ(path, "/a/b");
  EXPECT_EQ(query, "q=1");
  ASSERT_TRUE(detail::ParseTarget("http://host:1/x?y", path, query));
  EXPECT_EQ(path, "/x");
  EXPECT_FALSE(detail::ParseTarget("/bad%zz", path, query));
  EXPECT_FALSE(detail::ParseTarget("relative", path, query));
}

TEST(OpenAPITest, SchemaOfSamples) {
  auto schema = detail::SchemaOf(json::Parse(R"({"name":"x","n":1,"f":1.5,"ok":true,"list":["a"]})").value());
  // Compared as text, so the properties must also keep the sample's order. 1 gives integer, 1.5
  // gives number, and the array's item type comes from its "a".
  EXPECT_EQ(json::Encode(schema).value(),
            R"({"type":"object","properties":{"name":{"type":"string"},"n":{"type":"integer"},)"
            R"("f":{"type":"number"},"ok":{"type":"boolean"},"list":{"type":"array","items":{"type":"string"}}}})");
}

}  // namespace
}  // namespace pellorand::server
