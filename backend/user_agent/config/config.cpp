/*
 * Turns TOML text into a Config record. ParseConfig parses the bytes, then walks the document with
 * a root TableReader that hands out one reader per table and copies the known keys into their
 * fields. These readers share a single Error by reference, so a value of the wrong type found in
 * one table also stops the lookups in later ones. That is why ParseConfig tests the error once,
 * after the last read.
 */
#include "backend/user_agent/config/config.hpp"
#include "core/utils/text.hpp"

#include <toml++/toml.h>

namespace pellorand::config {

namespace {

std::string_view TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "none";
}

// Reads the fields of one table; the first value of a wrong type fails the whole document.
class TableReader {
 public:
  TableReader(const toml::table* table, std::string path, Error& err)
      : table_(table), path_(std::move(path)), err_(err) {}

  TableReader Table(std::string_view key) {
    const toml::node* n = Find(key);
    if (n && !n->is_table()) {
      Fail(key, *n, "table");
      n = nullptr;
    }
    // A missing table yields a reader over null, whose lookups find nothing, so the chained reads
    // leave their fields as they were. The joined path lets a later failure name the full key,
    // such as main.port.
    return TableReader(n ? n->as_table() : nullptr, Join(key), err_);
  }

  TableReader& Str(std::string_view key, std::string& out) {
    if (const toml::node* n = Find(key)) {
      if (const auto* s = n->as_string()) {
        out = s->get();
      } else {
        Fail(key, *n, "string");
      }
    }
    return *this;
  }

  TableReader& Int(std::string_view key, std::int64_t& out) {
    if (const toml::node* n = Find(key)) {
      // as_integer gives null for other node types and converts nothing, so port = 80.0 fails with
      // type float against destination integer.
      if (const auto* i = n->as_integer()) {
        out = i->get();
      } else {
        Fail(key, *n, "integer");
      }
    }
    return *this;
  }

 private:
  // The exact key first; else the first key (in key order) equal to it without regard to case.
  const toml::node* Find(std::string_view key) const {
    // Once an error is set, lookups return null even for keys that exist; this keeps a later
    // failure from overwriting the first one.
    if (err_ || !table_) return nullptr;
    if (const toml::node* n = table_->get(key)) return n;
    for (const auto& [k, n] : *table_) {
      if (EqualFold(k.str(), key)) return &n;
    }
    return nullptr;
  }

  std::string Join(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

  void Fail(std::string_view key, const toml::node& n, std::string_view want) {
    err_ = Errorf("toml: line {} (last key \"{}\"): incompatible types: TOML value has type {}; destination has type {}",
                  n.source().begin.line, Join(key), TypeName(n.type()), want);
  }

  const toml::table* table_;
  std::string path_;
  Error& err_;
};

}  // namespace

Result<Config> ParseConfig(std::string_view bytes) {
  toml::table doc;
  try {
    doc = toml::parse(bytes);
  } catch (const toml::parse_error& e) {
    return Errorf("toml: {} (line {}, column {})", e.description(), e.source().begin.line, e.source().begin.column);
  }
  Config c;
  Error err;
  TableReader root(&doc, "", err);
  root.Table("main").Str("address", c.Main.Address).Int("port", c.Main.Port);
  root.Table("models")
      .Str("file", c.Models.File)
      .Str("server", c.Models.Server)
      .Int("update_interval", c.Models.UpdateInterval);
  root.Table("registry").Str("srever", c.Registry.Srever);
  if (err) return err;
  return c;
}

}  // namespace pellorand::config
