#pragma once
// What the page last handed over (the logged-in identity, the enabled client keys and the chosen
// models), kept in a file of the data folder so that the local API serves the person's keys and
// models after a restart before the page opens again. The keys are kept only as SHA-256 digests: the file opens no door by
// itself. The identity's token is kept as it is (the gateways need it); the file is the user's
// alone, in a folder that is the user's alone.
#include <cstdint>
#include <filesystem>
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
