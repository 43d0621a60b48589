/*
 * Queues work onto GLib's main loop and holds the flag that says whether closing the window leaves
 * the program running.
 */
#include "core/shell/gui_thread.hpp"

#include <glib.h>

namespace pellorand::shell {

namespace {
bool g_keep_running = false;
}  // namespace

void OnGuiThread(std::function<void()> fn) {
  // The function moves to the heap because it must outlive this call; GLib runs the deleter once
  // the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void KeepRunningOnClose(bool keep) { g_keep_running = keep; }
bool KeepsRunningOnClose() { return g_keep_running; }

}  // namespace pellorand::shell
