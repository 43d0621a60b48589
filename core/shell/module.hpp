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
  void (*present)();
};

// The browser backend (core/shell/browser) hands out the same table; it is built into the program.
// The module's file is pellorand-window.so beside the program, pellorand-window.dll on Windows.
inline constexpr const char* kModuleEntry = "pellorand_window_api";

// Loads the module from the program's own folder once; later calls return the same table.
Result<const ModuleApi*> LoadModule();

namespace detail {
// The platform's loading of the module from the program's folder (loader_posix.cpp,
// loader_windows.cpp); LoadModule calls it once.
Result<const ModuleApi*> LoadFromProgramFolder();
}  // namespace detail

}  // namespace pellorand::shell
