#pragma once
// The model names that a person's tools ask for (Claude Code's small model, Codex's default), each
// mapped to one of the person's own models. Set on the page, kept in a file of the data folder, and
// applied by the relay before the catalogue is asked.
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/utils/error.hpp"

namespace pellorand::names {

struct Rule {
  std::string name;   // a model name, or a pattern where '*' stands for any text
  std::string model;  // the person's model that answers
};

// Limits that keep the page's list readable and each lookup cheap.
inline constexpr std::size_t kMaxRules = 200;
inline constexpr std::size_t kMaxNameBytes = 200;

// Whether `name` fits `pattern`: '*' for any text (none included), letters without regard to
// case, the rest as it is.
bool Matches(std::string_view pattern, std::string_view name);

// [{"name":…,"model":…}, …] checked: names and models given, names unique, within the limits.
Result<std::vector<Rule>> RulesFromJson(const boost::json::value& v);
boost::json::value ToJson(const std::vector<Rule>& rules);

class ModelNames {
 public:
  // Kept in `file`; nothing is read until Load.
  explicit ModelNames(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file; a missing file is no rules. A file that cannot be read or understood leaves no
  // rules and is moved aside (to "<file>.bad") so that the next save does not overwrite it.
  Error Load();
  std::vector<Rule> List() const;
  // Saves the rules, then applies them; a failed save changes nothing.
  Error Set(std::vector<Rule> rules);

  // The model that answers for `asked`, or none when no rule applies. A rule that names the model
  // exactly always applies; a pattern only to names that are no model of the catalogue
  // (`is_model`), so that a wide pattern never takes a real model's calls.
  template <typename IsModel>
  std::optional<std::string> Resolve(std::string_view asked, const IsModel& is_model) const {
    std::shared_lock lock(mu_);
    if (rules_.empty()) return std::nullopt;
    for (const auto& r : rules_) {
      if (r.name == asked) return r.model;
    }
    for (const auto& r : rules_) {
      if (r.name.find('*') == std::string::npos || !Matches(r.name, asked)) continue;
      if (is_model(asked)) return std::nullopt;
      return r.model;
    }
    return std::nullopt;
  }

  const std::filesystem::path& File() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::shared_mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace pellorand::names
