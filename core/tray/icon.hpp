#pragma once
// The notification-area icon as each platform provides it (the Win32 notification icon, the Linux
// indicator). It draws what it is given and reports what the person chose; deciding what to show
// and what a choice does is the Tray's (tray.hpp).
#include <functional>
#include <string>

#include "core/tray/model.hpp"
#include "core/tray/notice.hpp"
#include "core/utils/error.hpp"

namespace pellorand::tray {

using OnCommand = std::function<void(const Command&)>;

class Icon {
 public:
  virtual ~Icon() = default;
  // Adds the icon showing `view`. `on_command` is called on the icon's own thread for each item
  // the person chooses; it must not block. Fails when the system has no place for the icon.
  virtual Error Show(const View& view, OnCommand on_command) = 0;
  // Shows another view. From any thread; after Remove it does nothing.
  virtual void Update(const View& view) = 0;
  // Puts text on the clipboard. Called from on_command.
  virtual void Copy(const std::string& text) = 0;
  // A desktop notification (a balloon or toast on Windows). From any thread.
  virtual void Notify(const Notice& notice) = 0;
  // Takes the icon away; later calls do nothing. From any thread.
  virtual void Remove() = 0;
};

}  // namespace pellorand::tray
