/*
 * Guards private files by the owner and mode of their folder, and replaces each file in one step.
 * UserFolder picks a base from the environment and hands the folder to MakePrivateFolder, which
 * makes it, checks it and closes it if others may enter. WritePrivateFile fills a file beside the
 * target and renames it over, so a failed write leaves the old content in place.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/utils/env.hpp"
#include "core/utils/user_folder.hpp"

namespace pellorand {
namespace {

constexpr char kFolderName[] = "pellorand";

// mkdir -p with the given mode for the folders it makes.
Error MakeFolders(const std::string& path, mode_t mode) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    // Each prefix ending before a slash or at the end of the path is made in turn: "/a/b" gives
    // "/a", then "/a/b". Starting at 1 skips the empty prefix before a leading slash.
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Errorf("make {}: {}", part, std::strerror(errno));
  }
  return {};
}

}  // namespace

Result<std::string> UserFolder() {
  std::string base;
  // A relative value is passed over like a missing one, since it would depend on the working
  // directory.
  if (auto runtime = env::Text("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/')) {
    base = *runtime;
  } else if (auto state = env::Text("XDG_STATE_HOME"); state && state->starts_with('/')) {
    base = *state;
  } else if (auto home = env::Text("HOME"); home && home->starts_with('/')) {
    base = *home + "/.local/state";
  } else {
    return Error("no folder of the user's own: neither XDG_RUNTIME_DIR, XDG_STATE_HOME nor HOME is set");
  }
  const std::string folder = base + "/" + kFolderName;
  auto made = MakePrivateFolder(folder);
  if (!made) return made.error();
  return folder;
}

Result<bool> MakePrivateFolder(const std::string& folder) {
  if (auto err = MakeFolders(folder, 0700)) return err;
  struct stat st{};
  // lstat: a link planted in our place would lead our secrets elsewhere.
  if (::lstat(folder.c_str(), &st) != 0) return Errorf("{}: {}", folder, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a folder", folder);
  if (st.st_uid != ::geteuid()) return Errorf("{} belongs to another user", folder);
  // The mask keeps the group and other bits: 0755 leaves 055 and is closed, 0700 leaves 0 and
  // needs no change.
  if ((st.st_mode & 077) == 0) return false;
  if (::chmod(folder.c_str(), 0700) != 0) return Errorf("close {} to other users: {}", folder, std::strerror(errno));
  return true;
}

Error WritePrivateFile(const std::string& path, std::string_view bytes) {
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  // O_EXCL, after the unlink of any leftover, ensures a newly made file with mode 0600 rather than
  // an existing file or link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("write {}: {}", path, std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Errorf("write {}: {}", path, std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return Errorf("write {}: {}", path, std::strerror(e));
  }
  return {};
}

std::string InFolder(std::string_view folder, std::string_view name) {
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

void RemovePrivateFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace pellorand
