#pragma once
// The window shell as a module of its own. GTK and WebKit bring some 170 shared libraries with
// them: loading those only when a window is opened keeps the local service alone small and quick
// to start. The module lies next to the program and hands out the shell's calls as one table.
#include <string>
#include <vector>

#include "core/shell/shell.hpp"

namespace pellorand::shell {

struct ModuleApi {
  Error (*run_window)(const WindowSettings&, const embed::FS&, std::vector<BoundObject>, Hooks);
  bool (*display_available)();
  void (*request_close)();
  Result<std::string> (*snapshot_png)();
};

inline constexpr const char* kModuleFile = "pellorand-window.so";
inline constexpr const char* kModuleEntry = "pellorand_window_api";

// Loads the module from the program's own folder once; later calls return the same table.
Result<const ModuleApi*> LoadModule();

}  // namespace pellorand::shell
