/*
 * Turns the identifier, principal map and record into numbers and JSON and back, and answers
 * permission checks. Encoding builds a JSON object from the record and hands it to the shared
 * encoder. Decoding fills a copy of the record and replaces the record only after the reader has
 * reported no error. An absent principal map or permission list stays distinct from an empty one
 * throughout.
 */
#include "core/authorities/authorized.hpp"

#include <algorithm>
#include <limits>

#include "core/utils/json.hpp"

namespace pellorand::authorities {

namespace bj = boost::json;

namespace {

// Decimal text with an optional sign, clamped to T's limits; 0 for anything else.
template <typename T>
T ParseClamped(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign ends up empty here and gives 0, as does text with a blank or a decimal point.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  using U = std::make_unsigned_t<T>;
  // The magnitude of the limit on this side: max, or max + 1 for negative numbers.
  const U limit = static_cast<U>(std::numeric_limits<T>::max()) + (neg ? 1 : 0);
  U n = 0;
  for (char c : s) {
    const U d = static_cast<U>(c - '0');
    // Tests before multiplying, since n * 10 + d could wrap. For 64 bits and
    // "9223372036854775808", n is 922337203685477580 at the last digit 8 and exceeds (max - 8) /
    // 10 = 922337203685477579, so max is returned.
    if (n > (limit - d) / 10) return neg ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    n = n * 10 + d;
  }
  if (!neg) return static_cast<T>(n);
  // The lowest value has no positive counterpart in T, so negating it would overflow; it is
  // returned directly.
  return n == limit ? std::numeric_limits<T>::min() : -static_cast<T>(n);
}

}  // namespace

std::intptr_t ID::Int() const { return ParseClamped<std::intptr_t>(s_); }
std::int64_t ID::Int64() const { return ParseClamped<std::int64_t>(s_); }

// The pointer leads into the map itself, so do not keep it across a later Set, which may move the
// members.
const bj::value* Principal::Get(std::string_view key) const {
  if (!map_) return nullptr;
  return map_->if_contains(key);
}

void Principal::Set(std::string_view key, bj::value v) {
  if (!map_) map_.emplace();
  (*map_)[key] = std::move(v);
}

Result<std::string> Authorized::Encode() const {
  bj::object o;
  o["id"] = ID.String();
  o["account"] = Account;
  if (const auto* m = Principal.Map()) {
    bj::value p = *m;
    // Sorting works on a copy, which leaves the record's own member order alone.
    json::SortKeys(p);
    o["principal"] = std::move(p);
  } else {
    o["principal"] = nullptr;
  }
  if (Permissions) {
    bj::array a;
    for (const auto& p : *Permissions) a.emplace_back(p);
    o["permissions"] = std::move(a);
  } else {
    o["permissions"] = nullptr;
  }
  return json::Encode(o);
}

Error Authorized::UnmarshalBinary(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v) return v.error();
  Authorized next = *this;
  // Starts from the current text so that an id the reader leaves alone survives the assignment
  // below.
  std::string id = next.ID.String();
  std::vector<std::string> perms;
  bool perms_null = true;
  json::FieldReader r(*v, "Authorized");
  r.Str("id", id)
      .Str("account", next.Account)
      .Nested("principal",
              [&](const bj::value& p) -> Error {
                if (!p.is_object()) {
                  return Errorf("json: cannot unmarshal {} into field Authorized.principal of type Principal",
                                json::KindName(p));
                }
                bj::value members = p;
                json::NumbersToDouble(members);
                // Merging {"a":1} into {"b":2} keeps b and adds a as 1.0; a key present in both
                // takes the new value.
                for (auto& kv : members.get_object()) next.Principal.Set(kv.key(), std::move(kv.value()));
                // An empty object still makes the map present.
                if (next.Principal.Absent()) next.Principal = authorities::Principal(bj::object());
                return {};
              })
      .StrList("permissions", perms, &perms_null);
  if (auto err = r.Done()) return err;
  next.ID = authorities::ID(std::move(id));
  // An empty list in the text replaces the old permissions, while null or a missing member keeps
  // them.
  if (!perms_null) next.Permissions = std::move(perms);
  *this = std::move(next);
  return {};
}

bool Authorized::HasPermissions(std::string_view p) const {
  // An absent list grants nothing, just like an empty one.
  if (!Permissions) return false;
  const auto& list = *Permissions;
  if (std::find(list.begin(), list.end(), "*") != list.end()) return true;
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace pellorand::authorities
