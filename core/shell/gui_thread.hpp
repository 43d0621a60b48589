#pragma once
// Internal to the window module: the one thread on which GTK is touched, and the window's manners
// while the notification-area icon is there.
#include <functional>

namespace pellorand::shell {

// Runs fn on the loop of the GUI thread (the window's, or the icon's own); callable from any thread.
void OnGuiThread(std::function<void()> fn);

// While the icon is shown, closing the window hides it (the program goes on in the tray) instead
// of ending the program; RequestClose still ends it. GUI thread only.
void KeepRunningOnClose(bool keep);
bool KeepsRunningOnClose();

}  // namespace pellorand::shell
