/*
 * Checks, stores and matches the rules that map a requested model name to another. Load reads the
 * file, checks it with RulesFromJson and only then replaces the rules in memory; Set goes the
 * other way, file first and memory last. Both take the readers' lock just for that replacement,
 * not during file work. Matches does the wildcard comparison that Resolve turns to when no name
 * fits exactly.
 */
#include "backend/user_agent/names/names.hpp"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "core/utils/json.hpp"

namespace pellorand::names {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Folds ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass
// unchanged.
char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string PathText(const fs::path& p) {
  const auto u = p.u8string();
  return {u.begin(), u.end()};
}

fs::path WithSuffix(fs::path p, std::string_view suffix) {
  p += std::string(suffix);
  return p;
}

// `index` counts from 0 and messages from 1. The length limit is in bytes, so a name in a
// non-Latin script reaches it with fewer characters.
Error CheckText(std::string_view what, std::size_t index, std::string_view text) {
  if (text.empty()) return Errorf("rule {}: {} is empty", index + 1, what);
  if (text.size() > kMaxNameBytes) return Errorf("rule {}: {} is longer than {} bytes", index + 1, what, kMaxNameBytes);
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Errorf("rule {}: {} holds a control character", index + 1, what);
  }
  return {};
}

}  // namespace

bool Matches(std::string_view pattern, std::string_view name) {
  // Greedy with one step back to the last '*': linear for the short names here.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes no text at all; `resume` marks where its text ends so far.
      star = p++;
      resume = n;
    } else if (p < pattern.size() && Fold(pattern[p]) == Fold(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // A mismatch lets the last star take one more byte and tries again. For "a*c" on "abcc", the
      // star takes "b", then "bc", and the final "c" fits.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern text still left over means no match: "ab" does not fit "a".
  return p == pattern.size();
}

Result<std::vector<Rule>> RulesFromJson(const bj::value& v) {
  if (!v.is_array()) return Errorf("model names must be a list, got {}", json::KindName(v));
  const auto& list = v.get_array();
  if (list.size() > kMaxRules) return Errorf("at most {} model names, got {}", kMaxRules, list.size());
  std::vector<Rule> rules;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Rule r;
    json::FieldReader reader(list[i], "rule");
    reader.Str("name", r.name).Str("model", r.model);
    if (auto err = reader.Done()) return Errorf("rule {}: {}", i + 1, err.Text());
    if (auto err = CheckText("the name", i, r.name)) return err;
    if (auto err = CheckText("the model", i, r.model)) return err;
    // Repeats are found byte for byte, so "GPT" and "gpt" may both be given, though a pattern
    // ignores case. Resolve's exact pass tells them apart too.
    if (!seen.insert(r.name).second) return Errorf("rule {}: the name \"{}\" is given twice", i + 1, r.name);
    rules.push_back(std::move(r));
  }
  return rules;
}

bj::value ToJson(const std::vector<Rule>& rules) {
  bj::array out;
  for (const auto& r : rules) out.push_back(bj::object{{"name", r.name}, {"model", r.model}});
  return out;
}

Error ModelNames::Load() {
  std::error_code ec;
  if (!fs::exists(file_, ec)) return {};
  std::ifstream in(file_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto fail = [&](const std::string& why) {
    const auto aside = WithSuffix(file_, ".bad");
    std::error_code moved;
    fs::rename(file_, aside, moved);
    return Errorf("model names {}: {}; moved aside to {}", PathText(file_), why, PathText(aside));
  };
  if (!in) return fail("cannot be read");
  auto parsed = json::Parse(text.str());
  if (!parsed) return fail(parsed.error().Text());
  const auto* o = parsed->if_object();
  const auto* list = o ? o->if_contains("model_names") : nullptr;
  if (!list) return fail("no \"model_names\" list");
  auto rules = RulesFromJson(*list);
  if (!rules) return fail(rules.error().Text());
  // Every failure has returned by now, so a bad file never replaces the rules in memory.
  std::unique_lock lock(mu_);
  rules_ = std::move(rules).value();
  return {};
}

std::vector<Rule> ModelNames::List() const {
  std::shared_lock lock(mu_);
  return rules_;
}

// Rules are saved as given, so callers should pass a list that RulesFromJson accepts: Load applies
// the same checks and moves a file that fails them aside.
Error ModelNames::Set(std::vector<Rule> rules) {
  // One writer at a time, and readers see the old rules until the file holds the new ones.
  static std::mutex save_mu;
  std::lock_guard save(save_mu);
  auto text = json::Encode(bj::object{{"model_names", ToJson(rules)}});
  if (!text) return text.error();
  std::error_code ec;
  if (const auto dir = file_.parent_path(); !dir.empty()) fs::create_directories(dir, ec);
  if (ec) return Errorf("cannot create folder {}: {}", PathText(file_.parent_path()), ec.message());
  // Written beside the file and renamed over it: a crash leaves the old file or the new, whole.
  const auto part = WithSuffix(file_, ".part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << *text << '\n';
    // Pushes buffered bytes out so that a write error, such as a full disk, shows in the test
    // below. The enclosing block then closes the file before the rename, which Windows may refuse
    // for an open file.
    out.flush();
    if (!out) return Errorf("cannot write {}", PathText(part));
  }
  fs::rename(part, file_, ec);
  if (ec) {
    fs::remove(part, ec);
    return Errorf("cannot replace {}", PathText(file_));
  }
  std::unique_lock lock(mu_);
  rules_ = std::move(rules);
  return {};
}

}  // namespace pellorand::names
