#pragma once
// The authenticated principal of a request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand::authorities {

// An account identifier kept as text.
class ID {
 public:
  ID() = default;
  ID(std::string s) : s_(std::move(s)) {}  // NOLINT: an identifier is its text
  ID(const char* s) : s_(s) {}             // NOLINT

  // The text as a decimal integer; 0 when it is no number, the nearest limit when out of range.
  std::intptr_t Int() const;
  std::int64_t Int64() const;
  const std::string& String() const { return s_; }

  bool operator==(const ID&) const = default;

 private:
  std::string s_;
};

// User information: a free map that may be absent altogether (encoded as null).
class Principal {
 public:
  Principal() = default;  // absent
  explicit Principal(boost::json::object map) : map_(std::move(map)) {}

  // nullptr when the key or the whole map is absent.
  const boost::json::value* Get(std::string_view key) const;
  // Creates the map when absent.
  void Set(std::string_view key, boost::json::value v);
  bool Absent() const { return !map_.has_value(); }
  const boost::json::object* Map() const { return map_ ? &*map_ : nullptr; }

 private:
  std::optional<boost::json::object> map_;
};

// One member of Authorized with its JSON key and display label (empty when it has none).
struct FieldLabel {
  std::string_view key;
  std::string_view label;
};
inline constexpr FieldLabel kAuthorizedLabels[] = {
    {"id", "账户ID"},
    {"account", "账户名称"},
    {"principal", "账户凭证(用户信息)"},
    {"permissions", ""},
};

struct Authorized {
  authorities::ID ID;
  std::string Account;
  authorities::Principal Principal;
  // Absent (null) differs from an empty list in the JSON form.
  std::optional<std::vector<std::string>> Permissions;

  // The record's JSON text: {"id":..,"account":..,"principal":..,"permissions":..}, free-map keys sorted.
  Result<std::string> Encode() const;
  Result<std::string> MarshalBinary() const { return Encode(); }
  // Reads JSON text into the record as a decoder would: members absent or null leave their field,
  // principal members are merged into the map, numbers in the principal become doubles. Nothing
  // changes when the text fails.
  Error UnmarshalBinary(std::string_view bytes);

  const authorities::Principal& GetPrincipal() const { return Principal; }
  void SetPrincipal(authorities::Principal p) { Principal = std::move(p); }

  // True for any permission when "*" is granted, else only for an entry equal to p (case-sensitive).
  bool HasPermissions(std::string_view p) const;
};

}  // namespace pellorand::authorities
