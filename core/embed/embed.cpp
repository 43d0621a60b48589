/*
 * Finds a file by scanning the list; the first equal path wins, and an empty file still counts as
 * found.
 */
#include "core/embed/embed.hpp"

namespace pellorand::embed {

std::optional<std::string_view> FS::ReadFile(std::string_view path) const {
  for (const auto& f : files_) {
    if (f.path == path) return f.data;
  }
  return std::nullopt;
}

}  // namespace pellorand::embed
