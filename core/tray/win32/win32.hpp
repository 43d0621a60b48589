#pragma once
// The tray's icon on Windows: the shell's notification icon (Shell_NotifyIconW) on a hidden window
// of its own thread, its menu a popup menu, the copies through the clipboard and the notices as
// balloons.
#include <memory>

#include "core/tray/icon.hpp"

namespace pellorand::tray {

std::unique_ptr<Icon> NewWin32Icon();

}  // namespace pellorand::tray
