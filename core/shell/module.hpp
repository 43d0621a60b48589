#pragma once
// The window shell as a module of its own. GTK and WebKit bring some 170 shared libraries with
// them: loading those only when a window is opened keeps the local service alone small and quick
// to start. The module lies next to the program and hands out the shell's calls as one table.
#include <memory>
#include <string>
#include <vector>

#include "core/shell/shell.hpp"
#include "core/tray/icon.hpp"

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

// The notification-area icon of the module's toolkit (the Linux indicator), where the system has
// the library for it.
struct TrayApi {
  // `own_loop`: no window runs the toolkit's loop, so the icon runs one on a thread of its own.
  // Fails when the system's indicator library cannot be loaded.
  Result<std::unique_ptr<tray::Icon>> (*new_icon)(bool own_loop);
};
inline constexpr const char* kTrayEntry = "pellorand_tray_api";

// The module's tray table, the module loaded as LoadModule loads it.
Result<const TrayApi*> LoadTray();

namespace detail {
// The platform's loading of the module from the program's folder (loader_posix.cpp,
// loader_windows.cpp), once, and the address of one of its entries.
Result<void*> ModuleEntry(const char* name);
}  // namespace detail

}  // namespace pellorand::shell
