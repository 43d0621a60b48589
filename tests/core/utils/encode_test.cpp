/*
 * Checks three ways to write a Boost.JSON value as text, and how each reports failure: EncodeJSON
 * returns an error, JSONEncode an empty string, and EncodeToString the error's text in place of
 * the JSON. That last text cannot be told from a result by its type.
 */
#include "core/utils/encode.hpp"

#include <limits>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

namespace pellorand {
namespace {

namespace bj = boost::json;

TEST(Encode, ThreeFlavours) {
  const bj::value v = bj::object{{"name", "a<b"}, {"n", 1}};
  auto r = EncodeJSON(&v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"name\":\"a\\u003cb\",\"n\":1}\n");
  EXPECT_EQ(JSONEncode(&v), *r);
  // Only this one leaves out the closing line feed.
  EXPECT_EQ(EncodeToString(&v), "{\"name\":\"a\\u003cb\",\"n\":1}");

  // A line feed inside a text is escaped, so removing line feeds never touches the content.
  const bj::value multi = bj::object{{"s", "x\ny"}};
  EXPECT_EQ(EncodeToString(&multi), "{\"s\":\"x\\ny\"}");
}

TEST(Encode, AbsentNullAndFailure) {
  auto absent = EncodeJSON(nullptr);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().Text(), "input for encoding is nil");
  EXPECT_EQ(JSONEncode(nullptr), "");
  EXPECT_EQ(EncodeToString(nullptr), "input for encoding is nil");

  // A pointer to a JSON null is input like any other; only a null pointer counts as absent.
  const bj::value null;
  EXPECT_EQ(JSONEncode(&null), "null\n");
  EXPECT_EQ(EncodeToString(&null), "null");

  const bj::value inf = bj::object{{"x", std::numeric_limits<double>::infinity()}};
  auto bad = EncodeJSON(&inf);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(JSONEncode(&inf), "");
  EXPECT_EQ(EncodeToString(&inf), bad.error().Text());
}

}  // namespace
}  // namespace pellorand
