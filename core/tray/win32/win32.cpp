/*
 * Runs the notification-area icon on a thread of its own, with a window that is never shown and
 * whose messages drive the work. Show starts the thread and waits until the icon is added or has
 * failed. Update and Notify leave their data under mu_ and post a message, and Remove posts one
 * too, so the icon is changed only on its own thread. Events on the icon arrive as messages and
 * become commands, directly or through a popup menu built from the view last shown. The thread
 * finishes after end() has deleted the icon and posted the quit message.
 */
#include "core/tray/win32/win32.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/utils/win32.hpp"

namespace pellorand::tray {
namespace {

// Numbers from WM_APP up are left to the application, so these do not clash with the system's
// messages.
constexpr UINT kCallback = WM_APP + 1;  // the icon's mouse and keyboard events
constexpr UINT kRedraw = WM_APP + 2;    // Update: a view waits in next_
constexpr UINT kBalloon = WM_APP + 3;   // Notify: a notice waits in notices_
constexpr UINT kEnd = WM_APP + 4;       // Remove
// The shell knows an icon by its window and this id together; adding, changing and deleting must
// name the same pair.
constexpr UINT kIconId = 1;
constexpr const wchar_t* kWindowClass = L"pellorand-tray";
// Menu item ids start here; 0 is TrackPopupMenu's "nothing chosen".
constexpr UINT kFirstItem = 1;

// Copies text into a fixed field of the icon's record, cut to fit.
template <std::size_t N>
void Fill(wchar_t (&field)[N], const std::string& text) {
  const std::wstring wide = win32::Widen(text);
  // One place is kept for the terminator: szTip has 128 characters, so a longer tooltip is cut to
  // 127.
  const std::size_t n = std::min(wide.size(), N - 1);
  std::copy_n(wide.data(), n, field);
  field[n] = L'\0';
}

class Win32Icon final : public Icon {
 public:
  ~Win32Icon() override { Remove(); }

  Error Show(const View& view, OnCommand on_command) override {
    // Set before the thread starts, which lets the icon's thread read it without the lock.
    on_command_ = std::move(on_command);
    {
      std::lock_guard lock(mu_);
      shown_ = view;
    }
    std::promise<Error> added;
    auto result = added.get_future();
    // The promise lives in this call's frame, so Run must not touch it after setting the value.
    thread_ = std::thread([this, &added] { Run(added); });
    Error err = result.get();
    // On failure Run returns without entering its message loop, so this wait is short and leaves
    // no thread for Remove to join.
    if (err && thread_.joinable()) thread_.join();
    return err;
  }

  void Update(const View& view) override {
    {
      std::lock_guard lock(mu_);
      // Replaces a view still waiting; only the newest matters.
      next_ = view;
    }
    post(kRedraw);
  }

  void Copy(const std::string& text) override {
    const std::wstring wide = win32::Widen(text);
    // Fails while another program has the clipboard open; the text is then not copied.
    if (!::OpenClipboard(window_)) return;
    ::EmptyClipboard();
    // CF_UNICODETEXT needs the terminator: four characters take (4 + 1) * 2 = 10 bytes.
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    // SetClipboardData requires movable memory.
    if (HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes)) {
      if (void* at = ::GlobalLock(memory)) {
        std::memcpy(at, wide.c_str(), bytes);
        ::GlobalUnlock(memory);
        // The clipboard owns the memory once it took it.
        if (!::SetClipboardData(CF_UNICODETEXT, memory)) ::GlobalFree(memory);
      } else {
        ::GlobalFree(memory);
      }
    }
    ::CloseClipboard();
  }

  void Notify(const Notice& notice) override {
    {
      std::lock_guard lock(mu_);
      // Queued, not replaced as a view is: each notice has its own text to give.
      notices_.push_back(notice);
    }
    post(kBalloon);
  }

  void Remove() override {
    post(kEnd);
    // A thread cannot join itself. When called from a command, Remove only posts the message; the
    // loop ends after the command returns, and a later Remove from another thread, such as the
    // destructor's, does the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void post(UINT message) {
    std::lock_guard lock(mu_);
    // end() sets ended_ under the same lock before it destroys the window, so nothing is posted to
    // a handle that is already gone.
    if (window_ && !ended_) ::PostMessageW(window_, message, 0, 0);
  }

  static LRESULT CALLBACK OnMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE carries the pointer given to CreateWindowExW; it is stored with the window for
    // the messages that follow.
    if (message == WM_NCCREATE) {
      auto* self = static_cast<Win32Icon*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Win32Icon*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages, such as WM_GETMINMAXINFO, can arrive before WM_NCCREATE, when no pointer is
    // stored yet.
    if (!self) return ::DefWindowProcW(window, message, wparam, lparam);
    return self->handle(window, message, wparam, lparam);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // The number is handed out by the system at run time, so it cannot be a case label.
    if (message == taskbar_created_) {
      // Explorer started again (after a crash, a restart): its notification area is new and empty.
      add();
      return 0;
    }
    switch (message) {
      case kCallback:
        // Under NOTIFYICON_VERSION_4, which add() sets, the low word of lparam is the event and
        // the high word the icon's id.
        switch (LOWORD(lparam)) {
          case WM_CONTEXTMENU:
          case WM_RBUTTONUP:
            menu();
            return 0;
          case NIN_SELECT:
          case NIN_KEYSELECT:
          case WM_LBUTTONUP:
            if (on_command_) on_command_(Command{Action::OpenPage});
            return 0;
          default:
            return 0;
        }
      case kRedraw: {
        std::optional<View> next;
        {
          std::lock_guard lock(mu_);
          // Empties next_ as it takes the view. After three quick Updates the first message draws
          // the third view, and the other two find nothing to do.
          next.swap(next_);
          if (next) shown_ = *next;
        }
        if (next) modify(NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        return 0;
      }
      case kBalloon: {
        std::vector<Notice> notices;
        {
          std::lock_guard lock(mu_);
          // Takes the whole queue and lets go of the lock, since balloon() takes it again through
          // record().
          notices.swap(notices_);
        }
        for (const auto& n : notices) balloon(n);
        return 0;
      }
      case kEnd:
        end(window);
        return 0;
      case WM_CLOSE:
        // The close message goes to every top-level window of the program (taskkill does so): the
        // session's window turns it into the stop, which removes the icon in its turn.
        return 0;
      default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }

  void Run(std::promise<Error>& added) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Win32Icon::OnMessage;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    // The class stays registered after an icon is gone, so a second icon in the same process finds
    // it there and uses it.
    if (!::RegisterClassW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      added.set_value(Errorf("tray window class: {}", win32::LastErrorText()));
      return;
    }
    taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // A message-only window is enough for the icon's messages, but not for TaskbarCreated, which
    // is broadcast to top-level windows.
    HWND window = ::CreateWindowExW(0, kWindowClass, L"pellorand", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                    wc.hInstance, this);
    if (!window) {
      added.set_value(Errorf("tray window: {}", win32::LastErrorText()));
      return;
    }
    {
      // Must come before add(), which puts window_ into the icon's record.
      std::lock_guard lock(mu_);
      window_ = window;
    }
    if (!add()) {
      const Error err("the notification area took no icon");
      end(window);
      added.set_value(err);
      return;
    }
    // Must come before the loop: Show is waiting for it and the loop runs until the icon is
    // removed.
    added.set_value(Error{});
    MSG msg;
    // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  NOTIFYICONDATAW record(UINT flags) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof(d);
    d.hWnd = window_;
    d.uID = kIconId;
    d.uFlags = flags;
    d.uCallbackMessage = kCallback;
    // Taken here, so callers must not hold mu_. The picture and tooltip are filled in whatever the
    // flags; the shell uses only the fields the flags name.
    std::lock_guard lock(mu_);
    d.hIcon = picture(shown_.icon);
    Fill(d.szTip, shown_.tooltip);
    return d;
  }

  bool add() {
    // Under version 4 the shell leaves out the standard tooltip unless NIF_SHOWTIP asks for it.
    NOTIFYICONDATAW d = record(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
    if (!::Shell_NotifyIconW(NIM_ADD, &d)) return false;
    // The version belongs to the icon just added, so it is set again after each NIM_ADD, also when
    // Explorer has restarted.
    d.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &d);
    return true;
  }

  void modify(UINT flags) {
    NOTIFYICONDATAW d = record(flags);
    ::Shell_NotifyIconW(NIM_MODIFY, &d);
  }

  void balloon(const Notice& n) {
    NOTIFYICONDATAW d = record(NIF_INFO);
    Fill(d.szInfoTitle, n.title);
    Fill(d.szInfo, n.body);
    d.dwInfoFlags = NIIF_INFO;
    ::Shell_NotifyIconW(NIM_MODIFY, &d);
  }

  // The system's stock pictures, by the ids winuser.h defines as narrow resource names.
  static HICON System(LPSTR id) { return ::LoadIconW(nullptr, MAKEINTRESOURCEW(reinterpret_cast<ULONG_PTR>(id))); }

  // The program's own icon when all is well; the system's pictures say what is not.
  static HICON picture(IconKind kind) {
    switch (kind) {
      case IconKind::Ready:
        // Resource 1 of the program file, if it has one. LoadIconW returns shared icons, so they
        // are not destroyed after use.
        if (HICON own = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1))) return own;
        return System(IDI_APPLICATION);
      case IconKind::Attention:
        return System(IDI_WARNING);
      case IconKind::Paused:
        return System(IDI_INFORMATION);
      case IconKind::Stopped:
        break;
    }
    return System(IDI_ERROR);
  }

  // Appends the items to the menu, numbering the choosable ones into `commands`.
  static void Build(HMENU menu, const std::vector<MenuItem>& items, std::vector<Command>& commands) {
    for (const auto& item : items) {
      const std::wstring label = win32::Widen(item.label);
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
          break;
        case MenuItem::Kind::Submenu: {
          // Once attached, the submenu belongs to its parent, and destroying the popup in menu()
          // destroys it too.
          HMENU sub = ::CreatePopupMenu();
          Build(sub, item.children, commands);
          ::AppendMenuW(menu, MF_POPUP | (item.enabled && !item.children.empty() ? MF_ENABLED : MF_GRAYED),
                        reinterpret_cast<UINT_PTR>(sub), label.c_str());
          break;
        }
        case MenuItem::Kind::Normal:
        case MenuItem::Kind::Check: {
          // Pushed before the id is worked out, so the first item gets 1 + 1 - 1 = 1. Greyed items
          // are numbered as well. With two keys in Render's menu, the open and address items are 1
          // and 2, the keys 3 and 4, the pause item 5.
          commands.push_back(item.command);
          UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
          if (item.kind == MenuItem::Kind::Check && item.checked) flags |= MF_CHECKED;
          ::AppendMenuW(menu, flags, kFirstItem + commands.size() - 1, label.c_str());
          break;
        }
      }
    }
  }

  void menu() {
    POINT at{};
    ::GetCursorPos(&at);
    std::vector<MenuItem> items;
    {
      std::lock_guard lock(mu_);
      // Copied because TrackPopupMenuEx handles messages while the menu is open: a redraw may
      // replace shown_ meanwhile, and it needs the lock.
      items = shown_.menu;
    }
    HMENU popup = ::CreatePopupMenu();
    std::vector<Command> commands;
    Build(popup, items, commands);
    // Without the window in front the menu would not close when the person clicks elsewhere.
    ::SetForegroundWindow(window_);
    const UINT chosen =
        ::TrackPopupMenuEx(popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, window_, nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
    ::DestroyMenu(popup);
    // Turns the id back into a place in the list: 5 picks commands[4]. The result is 0 when the
    // menu was dismissed.
    if (chosen >= kFirstItem && chosen - kFirstItem < commands.size() && on_command_) {
      on_command_(commands[chosen - kFirstItem]);
    }
  }

  void end(HWND window) {
    {
      std::lock_guard lock(mu_);
      // Two Removes may each have posted kEnd before the first is handled; only one may take the
      // icon down.
      if (ended_) return;
      ended_ = true;
    }
    // Deleting needs only the window and the id, but the window must still exist, so this comes
    // before DestroyWindow. That call in turn works only on the thread that made the window, which
    // is why Remove posts a message.
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof(d);
    d.hWnd = window;
    d.uID = kIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &d);
    ::DestroyWindow(window);
    ::PostQuitMessage(0);
  }

  OnCommand on_command_;
  std::thread thread_;
  UINT taskbar_created_ = 0;

  // Guards shown_, next_, notices_, ended_ and the setting of window_. Only the icon's thread
  // writes window_, so that thread reads it without the lock. The lock is never held while
  // on_command_ runs.
  std::mutex mu_;
  HWND window_ = nullptr;
  bool ended_ = false;
  View shown_;
  std::optional<View> next_;
  std::vector<Notice> notices_;
};

}  // namespace

std::unique_ptr<Icon> NewWin32Icon() { return std::make_unique<Win32Icon>(); }

}  // namespace pellorand::tray
