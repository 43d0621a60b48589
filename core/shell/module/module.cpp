// The entry point of the window module: the GTK/WebKit shell's calls, looked up by the program
// with dlsym.
#include "core/shell/module.hpp"

extern "C" __attribute__((visibility("default"))) const pellorand::shell::ModuleApi* pellorand_window_api() {
  using namespace pellorand::shell;
  static const ModuleApi api{&RunWindow, &DisplayAvailable, &RequestClose, &SnapshotPng, &Present};
  return &api;
}
