/*
 * Checks a JSON writer and reader that work on Boost.JSON values: the exact text written for
 * strings and numbers, the parsing of a whole text or of its first value, and the reading of
 * object fields into a struct. Enc turns a failed encoding into text, so one string comparison
 * covers both outcomes. Parse is held against Boost's own parser on the same texts. FieldReader is
 * driven through Read, which goes from text to value to a filled Rec and returns the first error
 * met on the way.
 */
#include "core/utils/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellorand::json {
namespace {

std::string Enc(const bj::value& v, EncodeOptions opts = {}) {
  auto r = Encode(v, opts);
  return r.ok() ? *r : "error: " + r.error().Text();
}

TEST(JsonEncode, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Control characters below 0x20 are escaped, but 0x7f is copied as it is. Each byte that does
  // not belong to valid UTF-8 gives its own replacement character, so the three bytes ed a0 80
  // give three. Inputs with a zero byte are built with a length, since a char pointer would stop
  // there.
  const Case cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe4\xbd\xa0\xf0\x9f\x98\x80", "\"\xe4\xbd\xa0\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                      // cut sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enc(bj::value(c.in)), c.want) << c.in;
    // Plain bytes are copied sixteen at a time: the same at every place of such a step.
    const std::string_view inner = std::string_view(c.want).substr(1, std::strlen(c.want) - 2);
    // Positions 0 to 32 cover two full steps and the start of a third. The z's after the text also
    // mean that the cut sequence c3 is followed by a plain byte here, not by the end, and must
    // still give one replacement.
    for (std::size_t at = 0; at < 33; ++at) {
      const std::string pad(at, 'a'), tail(9, 'z');
      EXPECT_EQ(Enc(bj::value(pad + c.in + tail)), "\"" + pad + std::string(inner) + tail + "\"") << at << c.in;
    }
  }
  EXPECT_EQ(Enc(bj::value("<&>"), {.escape_html = false}), R"("<&>")");
}

TEST(JsonEncode, Numbers) {
  struct Case {
    double in;
    const char* want;
  };
  // Nonzero values from 1e-6 up to just below 1e21 are written without an exponent, others with
  // one. The digits are the shortest that read back as the same double: 9007199254740993 has no
  // double of its own and comes out ending in 992, and 12345678901234567890 ends in zeros.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567000"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(bj::value(c.in)), c.want) << c.in;
  // Built by subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  // Integers keep all their digits, unlike the large doubles above.
  EXPECT_EQ(Enc(bj::value(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  EXPECT_EQ(Enc(bj::value(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_THAT(Enc(bj::value(std::nan(""))), ::testing::StartsWith("error: json: unsupported value"));
  // One bad element fails the whole array; no partial text is returned.
  EXPECT_THAT(Enc(bj::array{1, std::numeric_limits<double>::infinity()}), ::testing::StartsWith("error: "));
}

TEST(JsonEncode, SortKeysAtEveryDepth) {
  bj::value v = bj::object{{"b", 1}, {"a", bj::array{bj::object{{"z", 1}, {"B", 2}, {"_", 3}}}}, {"A", nullptr}};
  EXPECT_EQ(Enc(v), R"({"b":1,"a":[{"z":1,"B":2,"_":3}],"A":null})");  // stored order until sorted
  // Sorts in place, reaching objects inside arrays. The order is by byte, so capitals come first,
  // then the underscore, then small letters: B, _, z.
  SortKeys(v);
  EXPECT_EQ(Enc(v), R"({"A":null,"a":[{"B":2,"_":3,"z":1}],"b":1})");
}

TEST(JsonEncode, NumbersToDouble) {
  // 9007199254740993 is 2^53+1, which a double cannot hold, so the conversion changes it to
  // 9007199254740992. Whole doubles are written without a point, so the 1 in the list looks the
  // same afterwards.
  bj::value v = bj::object{{"i", 9007199254740993LL}, {"l", bj::array{1, 2.5}}};
  NumbersToDouble(v);
  EXPECT_TRUE(v.at("i").is_double());
  EXPECT_TRUE(v.at("l").at(0).is_double());
  EXPECT_EQ(Enc(v), R"({"i":9007199254740992,"l":[1,2.5]})");
}

TEST(JsonParse, WholeTextVersusFirstValue) {
  struct Case {
    const char* text;
    bool whole_ok;
    bool first_ok;
  };
  // Parse accepts only white space after the value, while ParseFirst leaves the rest unread. A
  // value that is cut short fails in both.
  const Case cases[] = {
      {" {\"a\":1} \n", true, true},
      {"{} x", false, true},
      {"[1] [2]", false, true},
      {"1 2", false, true},
      {"", false, false},
      {"{", false, false},
      {"nul", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.text).ok(), c.whole_ok) << c.text;
    EXPECT_EQ(ParseFirst(c.text).ok(), c.first_ok) << c.text;
  }
  auto first = ParseFirst("[1] [2]");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, bj::value(bj::array{1}));
  // A number has no closing mark, so its end is known only from what follows it.
  auto one = ParseFirst("1 2");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, bj::value(1));
}

// Numbers must come back as the very double their text names: relayed parameters and metrics
// are read and written again, and a double's shortest text must read back as itself.
TEST(JsonParse, DecimalsReadExactly) {
  // Too large a number reads as infinity and is no failure, while 0e924 stays zero whatever its
  // exponent.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"474.59380568556355", 474.59380568556355},
      {"0e924", 0.0},
      {"-0.0", -0.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v) << c.text;
    ASSERT_TRUE(v.value().is_double()) << c.text;
    EXPECT_EQ(v.value().get_double(), c.value) << c.text;
    // -0.0 and 0.0 compare equal, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(v.value().get_double()), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonParse, DepthLimit) {
  // Opens n arrays and closes them again, so n is the depth; kMaxDepth itself is still allowed.
  const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(Parse(nested(kMaxDepth)).ok());
  EXPECT_FALSE(Parse(nested(kMaxDepth + 1)).ok());
}

// The program reads JSON a run of plain bytes at a time and leaves whatever it does not read
// exactly as Boost.JSON does to Boost's parser: values and failures must be Boost's either way.
TEST(JsonParse, AgreesWithBoostsParser) {
  // Boost must be set to the same rules as Parse. By default it refuses invalid UTF-8, and the
  // text with the bytes ff fe c3 would then count as a difference.
  bj::parse_options boost_options;
  boost_options.max_depth = kMaxDepth;
  boost_options.allow_invalid_utf8 = true;
  std::vector<std::string> texts = {
      R"({"a":"x\"y\\z\/\b\f\n\r\t","b":"\u00e9\u4f60\ud83d\ude00\u0000"})",
      R"("\ud800")", R"("\udc00x")", R"("\ud800\u0041")", R"("\x")", R"("\u12G4")", "\"a\tb\"", "\"a\x01\"",
      "\"\xff\xfe\xc3\"",
      R"({"k\"ey":1,"k\"ey":2, "K" : [ true , false , null ] })",
      "-0", "0", "-12", "123456789012345678", "-123456789012345678", "1234567890123456789",
      "12345678901234567890", "100000000000000000000", "-9223372036854775809", "1.5", "-2.25e3", "1E+2",
      "0.000001", "1e400", "01", "1.", ".5", "-", "1e", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "[1 2]", "tru", "nul",
      "truex", "[]", "{}", " [ [ ] , { } ] ", "\"unterminated", "", "   ",
  };
  // An escape or a control character at every place of a sixteen-byte step.
  for (std::size_t at = 0; at < 33; ++at) {
    std::string plain(40, 'x');
    // insert changes the string it is called on, hence the fresh copy each time. The raw line feed
    // two lines down is not valid inside a JSON string, so that text tests that both parsers
    // refuse it.
    texts.push_back("\"" + std::string(plain).insert(at, "\\\"") + "\"");
    texts.push_back("\"" + std::string(plain).insert(at, "\\u00e9") + "\"");
    texts.push_back("\"" + std::string(plain).insert(at, "\n") + "\"");
    texts.push_back("\"" + std::string(plain).insert(at, "\x7f\x80") + "\"");
  }
  for (const auto& text : texts) {
    boost::system::error_code ec;
    const bj::value want = bj::parse(text, ec, {}, boost_options);
    auto got = Parse(text);
    ASSERT_EQ(got.ok(), !ec) << text;
    if (!got) {
      // Both refused the text. Only the presence of a message is checked, so its wording is free
      // to differ from Boost's.
      EXPECT_FALSE(got.error().Text().empty()) << text;
      continue;
    }
    EXPECT_EQ(*got, want) << text;
    auto first = ParseFirst(text);
    EXPECT_TRUE(first && *first == want) << text;
  }
  // Read as a free map: every number a double, keys in byte order.
  auto map = Parse(R"({"b":-0,"a":[7,1.5]})", {.as_map = true});
  ASSERT_TRUE(map);
  // The text -0 comes back as 0 here, while the double -0.0 in the Numbers test is written with
  // its sign.
  EXPECT_EQ(Enc(*map), R"({"a":[7,1.5],"b":0})");
  EXPECT_TRUE(map->at("b").is_double());
}

// The starting values differ from zero or empty where it matters, so a field that was left alone
// can be told from one that was overwritten with a default.
struct Rec {
  std::string name;
  std::int64_t n = -1;
  double d = -1;
  bool b = false;
  std::vector<std::string> list{"keep"};
  bool list_null = false;
};

Error Read(std::string_view text, Rec& r) {
  auto v = Parse(text);
  if (!v) return v.error();
  FieldReader fr(*v, "Rec");
  fr.Str("name", r.name).Int("n", r.n).Double("d", r.d).Bool("b", r.b).StrList("list", r.list, &r.list_null);
  // The chained calls do not report a failure themselves; it comes out only here.
  return fr.Done();
}

TEST(FieldReader, KeysWithoutRegardToCaseLastWins) {
  Rec r;
  // NAME and Name both fill name, and the later one in the text stays. A whole number is accepted
  // for a double, a null in the list becomes an empty string, and the unknown key is ignored.
  ASSERT_FALSE(Read(R"({"NAME":"x","Name":"y","N":3,"D":2,"B":true,"LIST":["a",null],"other":{}})", r));
  EXPECT_EQ(r.name, "y");
  EXPECT_EQ(r.n, 3);
  EXPECT_EQ(r.d, 2.0);
  EXPECT_TRUE(r.b);
  EXPECT_THAT(r.list, ::testing::ElementsAre("a", ""));
  EXPECT_FALSE(r.list_null);
}

TEST(FieldReader, NullAndAbsenceLeaveFields) {
  Rec r;
  r.name = "keep";
  // A null list keeps its old contents and sets list_null, which lets a caller tell null from a
  // real list.
  ASSERT_FALSE(Read(R"({"name":null,"n":null,"list":null})", r));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.n, -1);
  EXPECT_THAT(r.list, ::testing::ElementsAre("keep"));
  EXPECT_TRUE(r.list_null);
  Rec n;
  // A null document is taken as a record without fields, not as a wrong type.
  EXPECT_FALSE(Read("null", n));
  EXPECT_EQ(n.n, -1);
}

TEST(FieldReader, WrongTypeFailsTheRecord) {
  struct Case {
    const char* text;
    const char* error;
  };
  // For n, 1.5 fails for its fraction and 18446744073709551615 for being beyond int64. A wrong
  // element in list is reported against the element type string, a wrong list against []string.
  const Case cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field Rec.name of type string"},
      {R"({"n":"1"})", "json: cannot unmarshal string into field Rec.n of type int64"},
      {R"({"n":1.5})", "json: cannot unmarshal number into field Rec.n of type int64"},
      {R"({"n":18446744073709551615})", "json: cannot unmarshal number into field Rec.n of type int64"},
      {R"({"d":true})", "json: cannot unmarshal bool into field Rec.d of type float64"},
      {R"({"b":"true"})", "json: cannot unmarshal string into field Rec.b of type bool"},
      {R"({"list":{}})", "json: cannot unmarshal object into field Rec.list of type []string"},
      {R"({"list":[[]]})", "json: cannot unmarshal array into field Rec.list of type string"},
      {R"([1])", "json: cannot unmarshal array into Rec"},
      // The first failure is kept; later fields are not read.
      {R"({"name":1,"n":"x"})", "json: cannot unmarshal number into field Rec.name of type string"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto err = Read(c.text, r);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.error) << c.text;
  }
  Rec big;
  // The largest int64 must arrive exactly; a detour through a double would round it up to 2^63.
  ASSERT_FALSE(Read(R"({"n":9223372036854775807})", big));
  EXPECT_EQ(big.n, 9223372036854775807LL);
}

}  // namespace
}  // namespace pellorand::json
