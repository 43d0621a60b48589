#pragma once
// The program's one JSON layer: parsing on Boost.JSON, one encoder, and the record-decoding rules
// that the gateways and the page rely on (unknown keys ignored, keys matched without regard to
// letter case, null leaves a field alone, a value of the wrong type fails the whole record).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand::json {

namespace bj = boost::json;

struct EncodeOptions {
  // "<", ">" and "&" as \u003c, \u003e, \u0026; the log's JSON lines turn this off.
  bool escape_html = true;
};

// Compact JSON. Object members are written in their stored order: records are built in field
// order, and free maps are put in byte order by SortKeys when they are made. Doubles are written
// as the shortest text that reads back the same, in exponent form only below 1e-6 or from 1e21 on.
// Fails only for a double that is not finite.
Error Append(std::string& out, const bj::value& v, const EncodeOptions& opts = {});
Result<std::string> Encode(const bj::value& v, const EncodeOptions& opts = {});
void AppendString(std::string& out, std::string_view s, const EncodeOptions& opts = {});
Error AppendDouble(std::string& out, double d);

// Puts the keys of every object inside v (v included) in ascending byte order: the rule for free maps.
void SortKeys(bj::value& v);
// Turns every number inside v into a double, as a body decoded into a generic map holds them.
void NumbersToDouble(bj::value& v);

// Deepest nesting accepted from outside, so that encoding can recurse safely.
inline constexpr std::size_t kMaxDepth = 512;

struct ParseOptions {
  // Every number a double and the keys of every object in byte order, as a free map holds them.
  bool as_map = false;
  // The value's memory comes from one pool that the value owns and frees at once: cheap for a
  // value that is read and dropped. Moving it into a value of other storage copies it, so build
  // what keeps it by moving (constructing) rather than assigning.
  bool pooled = false;
};

// The whole text must be one JSON value (surrounding white space allowed).
Result<bj::value> Parse(std::string_view text, const ParseOptions& opts = {});
// The first JSON value of the text; whatever follows it is ignored.
Result<bj::value> ParseFirst(std::string_view text, const ParseOptions& opts = {});

// Reads the members of one record. Usage:
//   FieldReader r(v, "Model");
//   r.Str("id", m.ID).Int("input_price", m.InputPrice);
//   if (auto err = r.Done()) ...
// A value that is not an object fails the record (null reads as an empty record).
class FieldReader {
 public:
  FieldReader(const bj::value& v, std::string_view record);

  FieldReader& Str(std::string_view key, std::string& out);
  FieldReader& Int(std::string_view key, std::int64_t& out);
  FieldReader& Double(std::string_view key, double& out);
  FieldReader& Bool(std::string_view key, bool& out);
  // Any JSON value, kept as it is; absent keys leave `out` null and `present` false.
  FieldReader& Any(std::string_view key, bj::value& out, bool* present = nullptr);
  // A list of texts; null leaves `out` untouched and `is_null` true.
  FieldReader& StrList(std::string_view key, std::vector<std::string>& out, bool* is_null = nullptr);
  // A nested value handed to `decode` (which returns its own failure); not called for null or absence.
  FieldReader& Nested(std::string_view key, const std::function<Error(const bj::value&)>& decode);

  // The first failure, with the key that caused it.
  Error Done() const { return err_; }
  bool ok() const { return !err_; }

  // The value stored under key, matched as a decoder would (last member whose key equals it
  // without regard to letter case); nullptr when absent.
  static const bj::value* Find(const bj::object& o, std::string_view key);

 private:
  const bj::value* Lookup(std::string_view key);
  void Fail(std::string_view key, const bj::value& got, std::string_view want);

  const bj::object* obj_ = nullptr;
  std::string record_;
  Error err_;
};

// The JSON type name of a value as it appears in decoding errors ("string", "number", ...).
std::string_view KindName(const bj::value& v);

// Members read as the translators of other APIs read them, leniently: a member that is missing or
// of another kind reads as nothing (null, an empty text, 0), and the translation decides.
// The member of an object; nullptr when `v` is no object or has no such member.
const bj::value* Member(const bj::value& v, std::string_view key);
std::string_view Text(const bj::value& v, std::string_view key);
std::string_view Text(const bj::object& o, std::string_view key);
const bj::object* Object(const bj::object& o, std::string_view key);
const bj::array* Array(const bj::object& o, std::string_view key);
// A count as a gateway may write it: whole, or as a double; 0 for anything else.
std::int64_t Whole(const bj::value* v);

}  // namespace pellorand::json
