#include "core/server/context.hpp"

#include <boost/asio/system_executor.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/server/wire.hpp"
#include "core/utils/json.hpp"

namespace pellorand::server {
namespace {

// Records what a route writes, in order.
class RecordingWriter : public ReplyWriter {
 public:
  void SetStatus(int s) override {
    if (!written_) status_ = s;
  }
  void SetHeader(std::string_view n, std::string_view v) override {
    if (!written_) headers.Set(std::string(n), std::string(v));
  }
  void Write(std::string_view b) override {
    written_ = true;
    body += b;
  }
  bool Flush() override { return written_ = true; }
  bool CanFlush() const override { return true; }
  int Status() const override { return status_; }
  bool Written() const override { return written_; }

  Headers headers;
  std::string body;

 private:
  int status_ = 200;
  bool written_ = false;
};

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
  m.ctx = std::make_unique<Context>(std::move(r), m.writer, boost::asio::system_executor(), nullptr);
  return m;
}

TEST(HeadersTest, NamesMatchWithoutCase) {
  Headers h;
  h.Add("X-Client-ID", "a");
  h.Add("x-client-id", "b");
  EXPECT_EQ(h.Get("X-CLIENT-ID"), "a");
  EXPECT_EQ(h.Values("x-Client-Id").size(), 2u);
  h.Set("X-CLIENT-ID", "c");
  EXPECT_EQ(h.Values("x-client-id"), (std::vector<std::string_view>{"c"}));
  h.Del("x-client-id");
  EXPECT_FALSE(h.Has("X-Client-ID"));
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(CanonicalHeaderKey("x-client-id"), "X-Client-Id");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
}

TEST(ContextTest, RequestData) {
  Headers h;
  h.Add("x-client-id", "cid-1");
  auto m = MakeContext("/v1/a%20b?x=1&y=a+b%21&x=2", h);
  auto& c = *m.ctx;
  EXPECT_EQ(c.Path(), "/v1/a b");
  EXPECT_EQ(c.Query("x"), "1");
  EXPECT_EQ(c.Query("y"), "a b!");
  EXPECT_EQ(c.Query("z"), std::nullopt);
  EXPECT_EQ(c.DefaultQuery("z", "d"), "d");
  EXPECT_EQ(c.ClientID, "cid-1");
  EXPECT_EQ(c.RemoteAddr, "10.1.2.3:4567");
  EXPECT_FALSE(c.Authorized.has_value());
  EXPECT_FALSE(c.Disconnected()->Raised());

  EXPECT_EQ(MakeContext("/").ctx->ClientID, "");
}

TEST(ContextTest, Paging) {
  struct Case {
    const char* target;
    std::int64_t page, size;
  };
  const Case cases[] = {
      {"/", 1, 20},
      {"/?page=abc&size=", 1, 20},  // present but no number
      {"/?page=0&size=-5", 0, -5},  // passed through unchanged
      {"/?page=3&size=50", 3, 50},
      {"/?page=%2B7&size=1.5", 7, 20},
      {"/?page=+7", 1, 20},  // "+" is a blank in a query
      {"/?page=99999999999999999999", 1, 20},  // out of range
      {"/?page=%32", 2, 20},
  };
  for (const auto& c : cases) {
    auto m = MakeContext(c.target);
    EXPECT_EQ(m.ctx->PageNumber(), c.page) << c.target;
    EXPECT_EQ(m.ctx->PageSize(), c.size) << c.target;
  }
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
    if (*c.xff) h.Add("X-Forwarded-For", c.xff);
    if (*c.real) h.Add("X-Real-IP", c.real);
    EXPECT_EQ(MakeContext("/", h, "", c.remote).ctx->ClientIP(), c.want) << c.xff << "|" << c.real;
  }
}

struct Named {
  std::string name;
  Error Validate() const { return name.empty() ? Error("Key: 'name' Error:Field validation for 'name' failed") : Error(); }
};

Error DecodeNamed(const boost::json::value& v, Named& out) {
  json::FieldReader r(v, "Named");
  r.Str("name", out.name);
  return r.Done();
}

TEST(ContextTest, ShouldBindJSON) {
  boost::json::value v;
  EXPECT_EQ(MakeContext("/", {}, "").ctx->ShouldBindJSON(v).Text(), "EOF");
  EXPECT_EQ(MakeContext("/", {}, " \n").ctx->ShouldBindJSON(v).Text(), "EOF");
  EXPECT_TRUE(MakeContext("/", {}, "{oops").ctx->ShouldBindJSON(v));
  ASSERT_FALSE(MakeContext("/", {}, R"({"a":1} trailing)").ctx->ShouldBindJSON(v));
  EXPECT_EQ(v.at("a"), 1);

  Named n;
  EXPECT_FALSE(MakeContext("/", {}, R"({"NAME":"x"})").ctx->ShouldBindJSON(n, DecodeNamed));
  EXPECT_EQ(n.name, "x");
  Named empty;
  EXPECT_TRUE(MakeContext("/", {}, R"({"other":1})").ctx->ShouldBindJSON(empty, DecodeNamed));  // the hook runs
  EXPECT_TRUE(MakeContext("/", {}, R"({"name":5})").ctx->ShouldBindJSON(n, DecodeNamed));      // decoding fails
}

TEST(ContextTest, EnvelopeWriters) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto strip_time = [&](std::string body) {
    const auto pos = body.find("\"timestamp\":");
    EXPECT_NE(pos, std::string::npos) << body;
    const auto end = body.find_first_not_of("0123456789", pos + 12);
    const auto ts = std::stoll(body.substr(pos + 12, end - pos - 12));
    EXPECT_LE(std::llabs(ts - now), 5);
    return body.replace(pos + 12, end - pos - 12, "T");
  };

  auto m = MakeContext("/");
  m.ctx->WriteData(nullptr);
  EXPECT_TRUE(m.ctx->IsAborted());
  EXPECT_EQ(m.writer->Status(), 200);
  EXPECT_EQ(m.writer->headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(strip_time(m.writer->body), R"({"code":0,"message":"","content":null,"timestamp":T})");

  m = MakeContext("/");
  m.ctx->WriteDataWithPagination(boost::json::array{1, "<b>"}, boost::json::object{{"page", 1}});
  EXPECT_EQ(strip_time(m.writer->body),
            R"({"code":0,"message":"","content":[1,"\u003cb\u003e"],"pagination":{"page":1},"timestamp":T})");

  m = MakeContext("/");
  m.ctx->WriteFail(401, "Internal secret key required");
  EXPECT_EQ(strip_time(m.writer->body),
            R"({"code":401,"message":"Internal secret key required","content":null,"timestamp":T})");

  m = MakeContext("/");
  Response r;
  r.Code = 7;
  r.TraceID = "t1";
  r.Sign = "s";
  r.Timestamp = 1;  // replaced by the writer
  m.ctx->WriteResponse(r);
  EXPECT_EQ(strip_time(m.writer->body), R"({"code":7,"message":"","content":null,"trace_id":"t1","timestamp":T,"sign":"s"})");

  // Two writers: both bodies, one after the other.
  m = MakeContext("/");
  m.ctx->Write(201, boost::json::object{{"a", 1}});
  m.ctx->Write(500, boost::json::array{});
  EXPECT_EQ(m.writer->body, R"({"a":1}[])");
  EXPECT_EQ(m.writer->Status(), 200);  // the code is not an HTTP status

  // Data that cannot be encoded: the failure is recorded, nothing is written.
  m = MakeContext("/");
  m.ctx->WriteData(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(m.writer->body, "");
  EXPECT_EQ(m.writer->Status(), 200);
  EXPECT_EQ(m.ctx->Errors().size(), 1u);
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
  for (const auto& j : joins) EXPECT_EQ(detail::JoinPaths(j.base, j.rel), j.want) << j.base << " + " << j.rel;

  std::string path, query;
  ASSERT_TRUE(detail::ParseTarget("/a%2Fb?q=1", path, query));
  EXPECT_EQ(path, "/a/b");
  EXPECT_EQ(query, "q=1");
  ASSERT_TRUE(detail::ParseTarget("http://host:1/x?y", path, query));
  EXPECT_EQ(path, "/x");
  EXPECT_FALSE(detail::ParseTarget("/bad%zz", path, query));
  EXPECT_FALSE(detail::ParseTarget("relative", path, query));
}

TEST(OpenAPITest, SchemaOfSamples) {
  auto schema = detail::SchemaOf(json::Parse(R"({"name":"x","n":1,"f":1.5,"ok":true,"list":["a"]})").value());
  EXPECT_EQ(json::Encode(schema).value(),
            R"({"type":"object","properties":{"name":{"type":"string"},"n":{"type":"integer"},)"
            R"("f":{"type":"number"},"ok":{"type":"boolean"},"list":{"type":"array","items":{"type":"string"}}}})");
}

}  // namespace
}  // namespace pellorand::server
