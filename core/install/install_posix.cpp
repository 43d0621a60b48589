#include <pwd.h>
#include <unistd.h>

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

Result<fs::path> UserDataFolder() {
  // The XDG base directory rules: a relative value is to be ignored.
  if (auto xdg = env::Text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg) / "pellorand";
  auto home = env::Text("HOME");
  if (!home) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (!home) return Error("data folder: no home folder (set HOME or XDG_DATA_HOME)");
  return fs::path(*home) / ".local" / "share" / "pellorand";
}

void OnStopRequest(std::function<void()>, const char*) {}

}  // namespace pellorand::install
