#pragma once
// Read-only file trees compiled into the program (configuration, web page).
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pellorand::embed {

struct File {
  std::string_view path;  // relative, '/'-separated, e.g. "config/user_agent.toml"
  std::string_view data;
};

class FS {
 public:
  explicit FS(std::span<const File> files) : files_(files) {}
  // The bytes of the file at exactly this path; nothing for any other path
  // (no normalisation, so "..", "./" or absolute paths never match).
  std::optional<std::string_view> ReadFile(std::string_view path) const;
  std::span<const File> Files() const { return files_; }

 private:
  std::span<const File> files_;
};

// Trees made by the build (see cmake/pellorand.cmake); each lives in its own library.
const FS& Config();
const FS& Web();

}  // namespace pellorand::embed
