#include "core/utils/json.hpp"
#include "core/utils/text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define PELLORAND_JSON_SSE2 1
#endif

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>

namespace pellorand::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i, unsigned& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n;
  unsigned min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

Error AppendValue(std::string& out, const bj::value& v, const EncodeOptions& opts);

Error AppendArray(std::string& out, const bj::array& a, const EncodeOptions& opts) {
  out += '[';
  bool first = true;
  for (const auto& e : a) {
    if (!first) out += ',';
    first = false;
    if (auto err = AppendValue(out, e, opts)) return err;
  }
  out += ']';
  return {};
}

Error AppendObject(std::string& out, const bj::object& o, const EncodeOptions& opts) {
  out += '{';
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out += ',';
    first = false;
    AppendString(out, kv.key(), opts);
    out += ':';
    if (auto err = AppendValue(out, kv.value(), opts)) return err;
  }
  out += '}';
  return {};
}

Error AppendValue(std::string& out, const bj::value& v, const EncodeOptions& opts) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; return {};
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case bj::kind::int64: out += std::to_string(v.get_int64()); return {};
    case bj::kind::uint64: out += std::to_string(v.get_uint64()); return {};
    case bj::kind::double_: return AppendDouble(out, v.get_double());
    case bj::kind::string: AppendString(out, v.get_string(), opts); return {};
    case bj::kind::array: return AppendArray(out, v.get_array(), opts);
    case bj::kind::object: return AppendObject(out, v.get_object(), opts);
  }
  return {};
}

// Builds the value as Boost.JSON's own parser does, except for decimal numbers: Boost 1.81 reads
// some of them one unit in the last place off (and "0e400" as NaN), so each is read again from its
// text, and a double written as its shortest text reads back as the same double.
class ValueBuilder {
 public:
  // The scratch space holds the stack of values under construction; the result's own storage is
  // given to reset.
  ValueBuilder(unsigned char* temp, std::size_t temp_size, bool as_double)
      : st(bj::storage_ptr(), temp, temp_size), as_double_(as_double) {}

  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    if (as_double_) {
      st.push_double(static_cast<double>(i));
    } else {
      st.push_int64(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    if (as_double_) {
      st.push_double(static_cast<double>(u));
    } else {
      st.push_uint64(u);
    }
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    double exact = 0;
    const auto res = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    // Beyond the range of a double Boost's infinity or zero stands.
    if (res.ec == std::errc() && res.ptr == number_.data() + number_.size()) d = exact;
    number_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  bool as_double_;
  std::string number_;  // the text of a number that arrived in pieces
};

#ifdef PELLORAND_JSON_SSE2
// Sixteen bytes at a time: a mask of those that end a run of plain bytes in a JSON string (the
// quote, the backslash, control characters) and, for the encoder, of those it writes otherwise
// (bytes from 0x80 on, and the HTML characters when it escapes them).
int StringStops(const char* p, bool encoding, bool escape_html) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i stop = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  stop = _mm_or_si128(stop, _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));
  if (escape_html) {
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('<')), _mm_cmpeq_epi8(x, _mm_set1_epi8('>'))));
    stop = _mm_or_si128(stop, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  return _mm_movemask_epi8(stop) | (encoding ? _mm_movemask_epi8(x) : 0);
}
#endif

// The end of the run of bytes a JSON string holds as they are: all but the quote, the backslash
// and control characters.
const char* SkipStringRun(const char* p, const char* end) {
#ifdef PELLORAND_JSON_SSE2
  for (; end - p >= 16; p += 16) {
    if (const int stops = StringStops(p, false, false)) return p + std::countr_zero(static_cast<unsigned>(stops));
  }
#endif
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads well-formed JSON straight into a value stack, a run of plain bytes at a time. Boost 1.81
// reads the rest of a string a byte at a time once it meets an escape, and a gateway's answer is a
// chat completion inside a JSON string, escaped throughout. Anything unusual (malformed text, a
// number it cannot read exactly as Boost's does, nesting near the limit) makes it give up, and
// Boost's parser then decides, with its value or its error: the two agree on every text this one
// accepts.
class RunReader {
 public:
  RunReader(std::string_view text, bj::value_stack& st, bool as_double)
      : p_(text.data()), end_(text.data() + text.size()), st_(st), as_double_(as_double) {}

  // The end of the first value, or nullptr when Boost's parser must decide.
  const char* First() {
    skipSpace();
    return value(0) ? p_ : nullptr;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string(false);
      case 't':
        if (!literal("true")) return false;
        st_.push_bool(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        st_.push_bool(false);
        return true;
      case 'n':
        if (!literal("null")) return false;
        st_.push_null();
        return true;
      default: return number();
    }
  }

  bool object(std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    skipSpace();
    std::size_t n = 0;
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      st_.push_object(0);
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string(true)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      if (!value(depth)) return false;
      ++n;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
    ++p_;
    st_.push_object(n);
    return true;
  }

  bool array(std::size_t depth) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    skipSpace();
    std::size_t n = 0;
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      st_.push_array(0);
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      ++n;
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
    ++p_;
    st_.push_array(n);
    return true;
  }

  bool string(bool key) {
    const char* start = ++p_;
    p_ = SkipStringRun(p_, end_);
    if (p_ == end_) return false;
    std::string_view s(start, static_cast<std::size_t>(p_ - start));
    if (*p_ == '\\') {
      text_.assign(s);
      while (*p_ == '\\') {
        if (!escape()) return false;
        const char* run = p_;
        p_ = SkipStringRun(p_, end_);
        text_.append(run, p_);
        if (p_ == end_) return false;
      }
      s = text_;
    }
    if (*p_ != '"') return false;
    ++p_;
    if (key) {
      st_.push_key(s);
    } else {
      st_.push_string(s);
    }
    return true;
  }

  // Four hex digits after "\u".
  bool hex4(unsigned& u) {
    if (end_ - p_ < 4) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(p_[i]);
      if (d < 0) return false;
      u = (u << 4) | static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // One escape at p_ (the backslash) onto text_.
  bool escape() {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': text_ += '"'; return true;
      case '\\': text_ += '\\'; return true;
      case '/': text_ += '/'; return true;
      case 'b': text_ += '\b'; return true;
      case 'f': text_ += '\f'; return true;
      case 'n': text_ += '\n'; return true;
      case 'r': text_ += '\r'; return true;
      case 't': text_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    unsigned u = 0;
    if (!hex4(u)) return false;
    if (u >= 0xD800 && u <= 0xDFFF) {
      // Only a whole surrogate pair stands for a character.
      unsigned low = 0;
      if (u > 0xDBFF || end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    AppendUtf8(text_, u);
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const auto int_digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    // Whole numbers of up to 18 digits are an int64 whatever they hold ("-0" too, as Boost has it);
    // longer ones may be a uint64 or a double, which Boost decides.
    constexpr std::size_t kSureInt64Digits = 18;
    if (whole) {
      if (int_digits > kSureInt64Digits) return false;
      std::int64_t i = 0;
      for (const char* d = start + (negative ? 1 : 0); d < p_; ++d) i = i * 10 + (*d - '0');
      if (negative) i = -i;
      if (as_double_) {
        st_.push_double(static_cast<double>(i));
      } else {
        st_.push_int64(i);
      }
      return true;
    }
    double d = 0;
    const auto res = std::from_chars(start, p_, d);
    // Beyond a double's range Boost's infinity or zero stands.
    if (res.ec != std::errc() || res.ptr != p_) return false;
    st_.push_double(d);
    return true;
  }

  const char* p_;
  const char* end_;
  bj::value_stack& st_;
  bool as_double_;
  std::string text_;  // a string with escapes, unescaped
};

// The first pool block: room for a typical request body or gateway reply, so most parses allocate once.
constexpr std::size_t kPoolFirstBlock = 4096;
// The parser's own scratch space on the stack; deeper or larger documents spill to the heap.
constexpr std::size_t kParseScratch = 2048;
// A pool pays off for the many small values of a usual body or reply. A larger text is mostly one
// long string, which the pool's doubling blocks would hold about twice over while a request is in flight.
constexpr std::size_t kPoolLimit = std::size_t{16} << 10;

Result<bj::value> ParseWith(std::string_view text, bool first_only, const ParseOptions& opts) {
  bj::parse_options po;
  po.max_depth = kMaxDepth;
  // Callers' bytes that are not UTF-8 are taken, and written back as U+FFFD, rather than refusing the text.
  po.allow_invalid_utf8 = true;
  const bool pooled = opts.pooled && text.size() <= kPoolLimit;
  const auto storage = [&] {
    return pooled ? bj::make_shared_resource<bj::monotonic_resource>(kPoolFirstBlock) : bj::storage_ptr();
  };
  unsigned char scratch[kParseScratch];
  std::size_t used = 0;
  // Constructed, never assigned: a pooled value moved into one of other storage is copied.
  auto v = [&]() -> Result<bj::value> {
    {
      bj::value_stack st(bj::storage_ptr(), scratch, sizeof scratch);
      st.reset(storage());
      if (const char* end = RunReader(text, st, opts.as_map).First()) {
        used = static_cast<std::size_t>(end - text.data());
        return st.release();
      }
    }
    bj::basic_parser<ValueBuilder> p(po, scratch, sizeof scratch, opts.as_map);
    p.handler().st.reset(storage());
    boost::system::error_code ec;
    used = p.write_some(true, text.data(), text.size(), ec);
    if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
    if (ec) return Error(ec.message());
    return p.handler().st.release();
  }();
  if (!v) return v;
  if (!first_only) {
    auto rest = text.substr(used);
    if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      return Error("invalid character after top-level value");
    }
  }
  if (opts.as_map) SortKeys(*v);
  return v;
}

// A run of bytes that AppendString copies as they are.
struct PlainBytes {
  std::array<bool, 256> plain{};
  explicit PlainBytes(bool escape_html) {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
    plain['"'] = false;
    plain['\\'] = false;
    if (escape_html) plain['<'] = plain['>'] = plain['&'] = false;
  }
};

}  // namespace

void AppendString(std::string& out, std::string_view s, const EncodeOptions& opts) {
  static const PlainBytes kHtmlSafe(true), kPlain(false);
  const auto& plain = opts.escape_html ? kHtmlSafe.plain : kPlain.plain;
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
#ifdef PELLORAND_JSON_SSE2
    for (; s.size() - run >= 16; run += 16) {
      if (const int stops = StringStops(s.data() + run, true, opts.escape_html)) {
        run += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(stops)));
        break;
      }
    }
#endif
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          if (opts.escape_html) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const std::size_t n = Utf8SequenceLength(s, i, cp);
    if (n == 0) {
      // Bytes that are not UTF-8 cannot travel in JSON text; each becomes the replacement character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

Error AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return Errorf("json: unsupported value: {}", d);
  // Whole numbers below 2^53 are their own shortest text; counts and token limits are all such.
  constexpr double kExactIntegers = 9007199254740992.0;
  if (std::fabs(d) < kExactIntegers && d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
    return {};
  }
  // Shortest round-trip digits first, then laid out as fixed or exponent form.
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // 1e-07 is written 1e-7; positive exponents keep their two digits (1e+21).
    std::string s(sci);
    const auto n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
    return {};
  }
  // Fixed form from the shortest digits: lost digits of large numbers become zeros.
  const auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  bool neg = false;
  if (!mant.empty() && mant.front() == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (neg) out += '-';
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return {};
}

Error Append(std::string& out, const bj::value& v, const EncodeOptions& opts) { return AppendValue(out, v, opts); }

Result<std::string> Encode(const bj::value& v, const EncodeOptions& opts) {
  std::string out;
  if (auto err = AppendValue(out, v, opts)) return err;
  return out;
}

void SortKeys(bj::value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) SortKeys(e);
    return;
  }
  auto* o = v.if_object();
  if (!o) return;
  bool sorted = true;
  std::string_view prev;
  bool first = true;
  for (auto& kv : *o) {
    SortKeys(kv.value());
    if (!first && kv.key() < prev) sorted = false;
    prev = kv.key();
    first = false;
  }
  if (sorted) return;
  std::vector<bj::key_value_pair*> members;
  members.reserve(o->size());
  for (auto& kv : *o) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](const auto* x, const auto* y) { return x->key() < y->key(); });
  bj::object out(o->storage());
  out.reserve(members.size());
  for (auto* kv : members) out.emplace(kv->key(), std::move(kv->value()));
  *o = std::move(out);
}

void NumbersToDouble(bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case bj::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    case bj::kind::array:
      for (auto& e : v.get_array()) NumbersToDouble(e);
      break;
    case bj::kind::object:
      for (auto& kv : v.get_object()) NumbersToDouble(kv.value());
      break;
    default: break;
  }
}

Result<bj::value> Parse(std::string_view text, const ParseOptions& opts) { return ParseWith(text, false, opts); }
Result<bj::value> ParseFirst(std::string_view text, const ParseOptions& opts) { return ParseWith(text, true, opts); }

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

FieldReader::FieldReader(const bj::value& v, std::string_view record) : record_(record) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    err_ = Errorf("json: cannot unmarshal {} into {}", KindName(v), record_);
  }
}

const bj::value* FieldReader::Find(const bj::object& o, std::string_view key) {
  const bj::value* found = nullptr;
  for (const auto& kv : o) {
    if (EqualFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

const bj::value* FieldReader::Lookup(std::string_view key) {
  if (err_ || !obj_) return nullptr;
  const bj::value* v = Find(*obj_, key);
  return (v && !v->is_null()) ? v : nullptr;
}

void FieldReader::Fail(std::string_view key, const bj::value& got, std::string_view want) {
  err_ = Errorf("json: cannot unmarshal {} into field {}.{} of type {}", KindName(got), record_, key, want);
}

FieldReader& FieldReader::Str(std::string_view key, std::string& out) {
  if (const auto* v = Lookup(key)) {
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      Fail(key, *v, "string");
    }
  }
  return *this;
}

FieldReader& FieldReader::Int(std::string_view key, std::int64_t& out) {
  if (const auto* v = Lookup(key)) {
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v->get_uint64());
    } else {
      Fail(key, *v, "int64");
    }
  }
  return *this;
}

FieldReader& FieldReader::Double(std::string_view key, double& out) {
  if (const auto* v = Lookup(key)) {
    if (v->is_number()) {
      out = v->to_number<double>();
    } else {
      Fail(key, *v, "float64");
    }
  }
  return *this;
}

FieldReader& FieldReader::Bool(std::string_view key, bool& out) {
  if (const auto* v = Lookup(key)) {
    if (v->is_bool()) {
      out = v->get_bool();
    } else {
      Fail(key, *v, "bool");
    }
  }
  return *this;
}

FieldReader& FieldReader::Any(std::string_view key, bj::value& out, bool* present) {
  if (present) *present = false;
  if (err_ || !obj_) return *this;
  if (const auto* v = Find(*obj_, key)) {
    out = *v;
    if (present) *present = true;
  }
  return *this;
}

FieldReader& FieldReader::StrList(std::string_view key, std::vector<std::string>& out, bool* is_null) {
  if (is_null) *is_null = true;
  const auto* v = Lookup(key);
  if (!v) return *this;
  if (!v->is_array()) {
    Fail(key, *v, "[]string");
    return *this;
  }
  std::vector<std::string> items;
  for (const auto& e : v->get_array()) {
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.emplace_back(e.get_string());
    } else {
      Fail(key, e, "string");
      return *this;
    }
  }
  out = std::move(items);
  if (is_null) *is_null = false;
  return *this;
}

FieldReader& FieldReader::Nested(std::string_view key, const std::function<Error(const bj::value&)>& decode) {
  if (const auto* v = Lookup(key)) {
    if (auto err = decode(*v)) err_ = std::move(err);
  }
  return *this;
}

const bj::value* Member(const bj::value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::string_view Text(const bj::value& v, std::string_view key) {
  const auto* m = Member(v, key);
  return m && m->is_string() ? std::string_view(m->get_string()) : std::string_view();
}

std::string_view Text(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

const bj::object* Object(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const bj::array* Array(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

std::int64_t Whole(const bj::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return 0;
}

}  // namespace pellorand::json
