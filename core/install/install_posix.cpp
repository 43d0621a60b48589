/*
 * Works out the program's own folder and the user's data and Downloads folders from /proc and the
 * environment. Both user folders take an absolute XDG variable first and otherwise build on
 * HomeFolder. Stop requests are dropped here: the callback is never run.
 */
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/install/install.hpp"
#include "core/utils/env.hpp"

namespace pellorand::install {

namespace fs = std::filesystem;

Result<fs::path> ProgramFolder() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("program folder: {}", ec.message());
  return exe.parent_path();
}

namespace {

std::optional<std::string> HomeFolder() {
  if (auto home = env::Text("HOME")) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A zero return with found still null means the account database has no entry for this user, so
  // both are checked. pw_dir points into buf, hence the copy into a string before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> DownloadsFolder() {
  if (auto xdg = env::Text("XDG_DOWNLOAD_DIR"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  auto home = HomeFolder();
  if (!home) return Error("no Downloads folder: no home folder (set HOME or XDG_DOWNLOAD_DIR)");
  return fs::path(*home) / "Downloads";
}

Result<fs::path> UserDataFolder() {
  // The XDG base directory rules: a relative value is to be ignored.
  if (auto xdg = env::Text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "pellorand";
  auto home = HomeFolder();
  if (!home) return Error("data folder: no home folder (set HOME or XDG_DATA_HOME)");
  return fs::path(*home) / ".local" / "share" / "pellorand";
}

void OnStopRequest(std::function<void()>, const char*) {}

}  // namespace pellorand::install
