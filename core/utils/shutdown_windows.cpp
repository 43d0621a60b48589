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

  ShutdownRequests Register() {
    ShutdownRequests requests{std::make_shared<Signal>(), std::make_shared<Signal>()};
    std::lock_guard lock(mu_);
    registered_.push_back(requests);
    return requests;
  }

 private:
  static BOOL WINAPI OnEvent(DWORD event) {
    std::vector<ShutdownRequests> fire;
    {
      std::lock_guard lock(Instance().mu_);
      fire = Instance().registered_;
    }
    // The first event asks for a graceful stop, any later one for a stop now. A console closing,
    // a log-off or a shutdown leaves only some seconds: those ask for a stop now at once, so that
    // the request history and the log are written out within them.
    const bool hurried = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    for (const auto& r : fire) {
      if (hurried || r.first->Raised()) r.again->Raise();
      r.first->Raise();
    }
    // For these the system ends the process as soon as the handler returns, so the handler keeps
    // it until the program's own shutdown has run and left main (which ends the process while
    // this thread still waits). The system's own limit for them (some seconds) still holds.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
      ::Sleep(INFINITE);
    }
    return TRUE;
  }

  std::mutex mu_;
  std::vector<ShutdownRequests> registered_;
};

ShutdownWatcher& ShutdownWatcher::Instance() {
  // Never destroyed: the handler may run on the system's thread until the very end of the process.
  static auto* watcher = new ShutdownWatcher;
  return *watcher;
}

}  // namespace

ShutdownRequests MakeShutdownRequests() { return ShutdownWatcher::Instance().Register(); }

SignalPtr MakeShutdownCh() { return MakeShutdownRequests().first; }

}  // namespace pellorand
