#include "core/utils/shutdown.hpp"

#include <windows.h>

#include <mutex>
#include <thread>
#include <vector>

namespace pellorand {

namespace {

// Windows asks a program to stop with console control events, not signals: Ctrl-C and Ctrl-Break
// in its console, its console window closing, the user logging off and the system shutting down;
// the system calls the handler on a thread of its own for each event. A program without a console
// hears of the session's end, and of a request to close (taskkill without /F), through a window
// instead: a hidden top-level one, since a message-only window gets no broadcasts.
class ShutdownWatcher {
 public:
  ShutdownWatcher() {
    ::SetConsoleCtrlHandler(&ShutdownWatcher::OnEvent, TRUE);
    // The window's thread lives as long as the process, like the console handler's registration.
    std::thread([] { RunWindow(); }).detach();
  }

  static ShutdownWatcher& Instance();

  ShutdownRequests Register() {
    ShutdownRequests requests{std::make_shared<Signal>(), std::make_shared<Signal>()};
    std::lock_guard lock(mu_);
    registered_.push_back(requests);
    return requests;
  }

 private:
  // The first request asks for a graceful stop, any later one for a stop now. A hurried one (the
  // console closing, the session ending) leaves only some seconds: it asks for a stop now at once,
  // so that the request history and the log are written out within them.
  static void Fire(bool hurried) {
    std::vector<ShutdownRequests> fire;
    {
      std::lock_guard lock(Instance().mu_);
      fire = Instance().registered_;
    }
    for (const auto& r : fire) {
      if (hurried || r.first->Raised()) r.again->Raise();
      r.first->Raise();
    }
  }

  static BOOL WINAPI OnEvent(DWORD event) {
    const bool hurried = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    Fire(hurried);
    // For these the system ends the process as soon as the handler returns, so the handler keeps
    // it until the program's own shutdown has run and left main (which ends the process while
    // this thread still waits). The system's own limit for them (some seconds) still holds.
    if (hurried) ::Sleep(INFINITE);
    return TRUE;
  }

  static LRESULT CALLBACK OnMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // Once this returns the system may end the process: as for a log-off event, the stop runs
        // and main ends the process while this thread waits.
        if (wparam) {
          Fire(true);
          ::Sleep(INFINITE);
        }
        return 0;
      case WM_CLOSE:
        Fire(false);
        return 0;
      default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }

  static void RunWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ShutdownWatcher::OnMessage;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    // Without the window only the console's events and the installer's request stop the program.
    if (!::RegisterClassW(&wc)) return;
    if (!::CreateWindowExW(0, kWindowClass, L"pellorand", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance,
                           nullptr)) {
      return;
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  static constexpr const wchar_t* kWindowClass = L"pellorand-session";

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
