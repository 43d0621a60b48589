#include <windows.h>

#include "core/instance/instance.hpp"
#include "core/utils/win32.hpp"

namespace pellorand::instance::detail {
namespace {

class WindowsLock final : public FileLock {
 public:
  explicit WindowsLock(HANDLE h) : h_(h) {}
  ~WindowsLock() override { ::CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<FileLock>> TryLock(const std::string& path) {
  // Opened without sharing: while it is open no other process can open it at all. The system
  // closes it when the process ends, and the file goes with it.
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED) return std::unique_ptr<FileLock>();
    return Errorf("open {}: {}", path, win32::LastErrorText());
  }
  return std::unique_ptr<FileLock>(std::make_unique<WindowsLock>(h));
}

}  // namespace pellorand::instance::detail
