// The JSON layer on arbitrary bytes: what it reads it must write as JSON that reads back the same,
// and the free-map rules must keep every member.
#include <charconv>
#include <cstring>

#include "core/utils/json.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using namespace pellorand;
namespace bj = boost::json;
using fuzz::Show;

// The leading bytes of an input are also read as a double, so that every bit pattern reaches the
// number writer, not only the ones the reader makes.
void CheckDouble(double d) {
  std::string out;
  const auto err = json::AppendDouble(out, d);
  if (!std::isfinite(d)) {
    FUZZ_CHECK(err && out.empty(), out);
    return;
  }
  FUZZ_CHECK(!err, err.Text());
  double back = 0;
  const auto res = std::from_chars(out.data(), out.data() + out.size(), back);
  FUZZ_CHECK(res.ec == std::errc() && res.ptr == out.data() + out.size() && back == d, out);
  const double a = std::fabs(d);
  FUZZ_CHECK((a != 0 && (a < 1e-6 || a >= 1e21)) == (out.find('e') != std::string::npos), out);
  auto read = json::Parse(out);
  FUZZ_CHECK(read && read->is_number() && read->to_number<double>() == d, out);
}

void CheckEncoding(const bj::value& v, const json::EncodeOptions& opts) {
  auto text = json::Encode(v, opts);
  if (fuzz::HasNonFinite(v)) {
    FUZZ_CHECK(!text, *text);
    return;
  }
  FUZZ_CHECK(text, text.error().Text());
  const std::string& e = *text;
  FUZZ_CHECK(fuzz::ValidUtf8(e), e);
  // Compact, with every control character escaped, and nothing that ends a JavaScript line.
  for (const char c : e) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20, e);
  FUZZ_CHECK(e.find("\xE2\x80\xA8") == std::string::npos && e.find("\xE2\x80\xA9") == std::string::npos, e);
  if (opts.escape_html) FUZZ_CHECK(e.find_first_of("<>&") == std::string::npos, e);

  auto back = json::Parse(e);
  FUZZ_CHECK(back, e + " -> " + back.error().Text());
  FUZZ_CHECK(fuzz::SameJson(v, *back), Show(v) + " -> " + e + " -> " + Show(*back));
  auto again = json::Encode(*back, opts);
  FUZZ_CHECK(again, again.error().Text());
  if (fuzz::WritesBackUnchanged(v)) FUZZ_CHECK(*again == e, e + " -> " + *again);
  auto reread = json::Parse(*again);
  FUZZ_CHECK(reread, *again);
  auto third = json::Encode(*reread, opts);
  FUZZ_CHECK(third && *third == *again, *again);
}

// b holds the members of a, wherever they stand; numbers equal exactly or, when as_doubles, once
// both are taken as doubles.
bool SameMembers(const bj::value& a, const bj::value& b, bool as_doubles) {
  if (as_doubles && a.is_number() && b.is_number()) return a.to_number<double>() == b.to_number<double>();
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.if_array()) {
    const auto& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!SameMembers((*x)[i], y[i], as_doubles)) return false;
    }
    return true;
  }
  if (const auto* x = a.if_object()) {
    const auto& y = b.get_object();
    if (x->size() != y.size()) return false;
    for (const auto& kv : *x) {
      const auto* other = y.if_contains(kv.key());
      if (!other || !SameMembers(kv.value(), *other, as_doubles)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::AsText(data, size);
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    CheckDouble(d);
  }

  auto whole = json::Parse(text);
  auto first = json::ParseFirst(text);
  if (whole) FUZZ_CHECK(first && *first == *whole, Show(*whole));
  if (!first) {
    FUZZ_CHECK(!first.error().Text().empty(), text);
    return 0;
  }
  const bj::value& v = *first;
  CheckEncoding(v, {});
  CheckEncoding(v, {.escape_html = false});

  bj::value sorted = v;
  json::SortKeys(sorted);
  FUZZ_CHECK(fuzz::KeysSorted(sorted) && SameMembers(v, sorted, false), Show(v) + " -> " + Show(sorted));

  bj::value doubles = v;
  json::NumbersToDouble(doubles);
  FUZZ_CHECK(fuzz::NoIntegers(doubles) && SameMembers(v, doubles, true), Show(v) + " -> " + Show(doubles));
  return 0;
}
