#pragma once
// What the fuzz targets share: a check that ends the run, and oracles for JSON values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/utils/json.hpp"

namespace pellorand::fuzz {

namespace bj = boost::json;

// Aborting makes libFuzzer keep the input that broke a promise as a crash file.
[[noreturn]] inline void Fail(const char* check, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, check);
  if (!detail.empty()) std::fprintf(stderr, "  with: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Well-formed UTF-8 by the byte ranges of the Unicode standard, read apart from the encoder's own
// decoding so that the two can disagree.
inline bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t more = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the byte after the lead byte
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b == 0xE0) {
      more = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      more = 2;
    } else if (b == 0xED) {
      more = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      more = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      more = 3;
    } else if (b == 0xF4) {
      more = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i - 1 < more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

// Every text inside v, keys included, is well-formed UTF-8: only then is it written and read back unchanged.
inline bool AllUtf8(const bj::value& v) {
  if (const auto* s = v.if_string()) return ValidUtf8(*s);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!AllUtf8(e)) return false;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      if (!ValidUtf8(kv.key()) || !AllUtf8(kv.value())) return false;
    }
  }
  return true;
}

// A negative zero is written "-0", which reads back as the integer 0.
inline bool HasNegativeZero(const bj::value& v) {
  if (const auto* d = v.if_double()) return *d == 0 && std::signbit(*d);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (HasNegativeZero(e)) return true;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      if (HasNegativeZero(kv.value())) return true;
    }
  }
  return false;
}

// Written, read and written again, v gives the same text the first time: the first writing changes
// only bytes that are not UTF-8 (into U+FFFD) and negative zeros; after it the text is fixed.
inline bool WritesBackUnchanged(const bj::value& v) { return AllUtf8(v) && !HasNegativeZero(v); }

// A number that JSON text cannot carry: the one thing the encoder refuses.
inline bool HasNonFinite(const bj::value& v) {
  if (const auto* d = v.if_double()) return !std::isfinite(*d);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (HasNonFinite(e)) return true;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      if (HasNonFinite(kv.value())) return true;
    }
  }
  return false;
}

// The keys of every object in strictly ascending byte order.
inline bool KeysSorted(const bj::value& v) {
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!KeysSorted(e)) return false;
    }
  }
  if (const auto* o = v.if_object()) {
    std::string_view prev;
    bool first = true;
    for (const auto& kv : *o) {
      if (!first && !(prev < kv.key())) return false;
      first = false;
      prev = kv.key();
      if (!KeysSorted(kv.value())) return false;
    }
  }
  return true;
}

inline bool NoIntegers(const bj::value& v) {
  if (v.is_int64() || v.is_uint64()) return false;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (!NoIntegers(e)) return false;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      if (!NoIntegers(kv.value())) return false;
    }
  }
  return true;
}

// The shape of a free map as the wire carries it: keys in byte order, every number a double.
inline bool IsFreeMap(const bj::value& v) { return KeysSorted(v) && NoIntegers(v); }

// b read back from the encoding of a: the same shape and member order, numbers equal as doubles
// (1.0 comes back as the integer 1), texts equal where a held well-formed UTF-8 (other bytes come
// back as U+FFFD, and keys that collide that way may merge).
inline bool SameJson(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    if (!a.is_double() && !b.is_double()) return a == b;
    return a.to_number<double>() == b.to_number<double>();
  }
  if (a.kind() != b.kind()) return false;
  if (const auto* s = a.if_string()) return ValidUtf8(b.get_string()) && (!ValidUtf8(*s) || *s == b.get_string());
  if (const auto* x = a.if_array()) {
    const auto& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!SameJson((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const auto* x = a.if_object()) {
    const auto& y = b.get_object();
    for (const auto& kv : *x) {
      if (!ValidUtf8(kv.key())) return true;
    }
    if (x->size() != y.size()) return false;
    auto it = y.begin();
    for (const auto& kv : *x) {
      if (kv.key() != it->key() || !SameJson(kv.value(), it->value())) return false;
      ++it;
    }
    return true;
  }
  return a == b;
}

// A value as text for a failure message.
inline std::string Show(const bj::value& v) {
  auto text = json::Encode(v);
  return text ? std::move(text).value() : "<" + text.error().Text() + ">";
}

}  // namespace pellorand::fuzz

#define FUZZ_CHECK(cond, detail)                                                 \
  do {                                                                           \
    if (!(cond)) ::pellorand::fuzz::Fail(#cond, __FILE__, __LINE__, (detail));   \
  } while (false)
