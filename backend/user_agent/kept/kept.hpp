#pragma once
// What the page last handed over (the logged-in identity, the enabled client keys and the chosen
// models), kept in a file of the data folder so that the local API serves the person's keys and
// models after a restart before the page opens again. The keys are kept only as SHA-256 digests: the file opens no door by
// itself. The identity's token is kept as it is (the gateways need it); the file is the user's
// alone, in a folder that is the user's alone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "core/utils/error.hpp"

namespace pellorand::kept {

// The SHA-256 digest of a client key as 64 lowercase hexadecimal digits.
std::string KeyDigest(std::string_view key);

struct Session {
  std::int64_t user_id = 0;
  std::string token{};                 // the account token, "" when nobody is logged in
  std::vector<std::string> digests{};  // KeyDigest of each enabled key, sorted, without repeats
  boost::json::array models{};         // the catalogue records the page added, as it gave them

  bool empty() const { return token.empty() && digests.empty() && models.empty(); }
  bool operator==(const Session&) const = default;
};

// When a login token of the JSON Web Token kind stops being accepted: its "exp" claim, in Unix
// seconds. None for a token of another kind or one that does not say.
std::optional<std::int64_t> TokenExpiry(std::string_view token);

// The page's language ("zh-Hans" or "en"), kept in a file of its own beside the session: it
// outlives a log-out, and a start without the page (with the session) shows the tray in it.
// No file, or one that cannot be understood, is "" (the page's default).
std::string LoadLanguage(const std::filesystem::path& path);
Error SaveLanguage(const std::filesystem::path& path, std::string_view language);

// The file `path`, "data/session.json" beside the other data files.
class KeptSession {
 public:
  explicit KeptSession(std::filesystem::path path) : path_(std::move(path)) {}

  // The folder made private (repaired says it had been open to others), then the file read; no
  // file is an empty session. A file that cannot be understood fails, and is left for the person.
  struct Loaded {
    Session session;
    bool repaired = false;
  };
  Result<Loaded> Load() const;
  // Replaces the file; an empty session removes it.
  Error Save(const Session& s) const;
  void Remove() const;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pellorand::kept
