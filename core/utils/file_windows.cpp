#include <windows.h>

#include "core/utils/file.hpp"
#include "core/utils/win32.hpp"

namespace pellorand {

Result<std::string> ReadWholeFile(const std::string& path) {
  // Handles are not inherited unless asked for; a folder cannot be opened this way at all.
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open {}: {}", path, win32::LastErrorText());
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      auto err = Errorf("read {}: {}", path, win32::LastErrorText());
      ::CloseHandle(h);
      return err;
    }
    if (n == 0) break;
    bytes.append(buf, n);
  }
  ::CloseHandle(h);
  return bytes;
}

}  // namespace pellorand
