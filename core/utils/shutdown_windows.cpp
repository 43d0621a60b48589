#include "core/utils/shutdown.hpp"

#include <windows.h>

#include <mutex>
#include <vector>

namespace pellorand {

namespace {

// Windows asks a console program to stop with console control events, not signals: Ctrl-C and
// Ctrl-Break in its console, its console window closing, the user logging off and the system
// shutting down. The system calls the handler on a thread of its own for each event.
class ShutdownWatcher {
 public:
  ShutdownWatcher() { ::SetConsoleCtrlHandler(&ShutdownWatcher::OnEvent, TRUE); }

  static ShutdownWatcher& Instance();

  SignalPtr Register() {
    auto fired = std::make_shared<Signal>();
    std::lock_guard lock(mu_);
    registered_.push_back(fired);
    return fired;
  }

 private:
  static BOOL WINAPI OnEvent(DWORD event) {
    std::vector<SignalPtr> fire;
    {
      std::lock_guard lock(Instance().mu_);
      fire = Instance().registered_;
    }
    for (const auto& s : fire) s->Raise();
    // For these the system ends the process as soon as the handler returns, so the handler keeps
    // it until the program's own shutdown has run and left main (which ends the process while
    // this thread still waits). The system's own limit for them (some seconds) still holds.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
      ::Sleep(INFINITE);
    }
    return TRUE;
  }

  std::mutex mu_;
  std::vector<SignalPtr> registered_;
};

ShutdownWatcher& ShutdownWatcher::Instance() {
  // Never destroyed: the handler may run on the system's thread until the very end of the process.
  static auto* watcher = new ShutdownWatcher;
  return *watcher;
}

}  // namespace

SignalPtr MakeShutdownCh() { return ShutdownWatcher::Instance().Register(); }

}  // namespace pellorand
