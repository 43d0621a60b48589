#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/autostart/autostart.hpp"
#include "core/install/install.hpp"
#include "core/utils/user_folder.hpp"

namespace pellorand::autostart {

namespace fs = std::filesystem;

namespace {

fs::path EntryPath(const Place& place) { return fs::path(place.where) / (place.name + ".desktop"); }

}  // namespace

Result<Place> ThisProgram() {
  auto folder = install::ProgramFolder();
  if (!folder) return folder.error();
  Place p;
  p.program = *folder / "pellorand";
  // The XDG base directories: a relative value is to be ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && fs::path(config).is_absolute()) {
    p.where = (fs::path(config) / "autostart").string();
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    p.where = (fs::path(home) / ".config" / "autostart").string();
  } else {
    return Error("no home folder for the autostart entry");
  }
  return p;
}

Result<bool> Enabled(const Place& place) {
  std::ifstream in(EntryPath(place), std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  // Only our own entry, as we wrote it for this program, counts: one edited to be off (Hidden=true,
  // X-GNOME-Autostart-enabled=false) does not match.
  return text.str() == DesktopEntry(place.program);
}

Error Enable(const Place& place) {
  std::error_code ec;
  fs::create_directories(place.where, ec);
  if (ec) return Errorf("autostart folder {}: {}", place.where, ec.message());
  // Written whole or not at all: a session must never find half an entry.
  return WritePrivateFile(EntryPath(place).string(), DesktopEntry(place.program));
}

Error Disable(const Place& place) {
  std::error_code ec;
  fs::remove(EntryPath(place), ec);
  if (ec) return Errorf("autostart entry {}: {}", EntryPath(place).string(), ec.message());
  return {};
}

}  // namespace pellorand::autostart
