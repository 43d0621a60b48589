// The entry points of the window module: the GTK/WebKit shell's calls and the tray icon's, looked
// up by the program with dlsym.
#include "core/shell/module.hpp"

namespace pellorand::shell {
const TrayApi* TrayTable();
}  // namespace pellorand::shell

extern "C" __attribute__((visibility("default"))) const pellorand::shell::ModuleApi* pellorand_window_api() {
  using namespace pellorand::shell;
  static const ModuleApi api{&RunWindow, &DisplayAvailable, &RequestClose, &SnapshotPng, &Present};
  return &api;
}

extern "C" __attribute__((visibility("default"))) const pellorand::shell::TrayApi* pellorand_tray_api() {
  return pellorand::shell::TrayTable();
}
