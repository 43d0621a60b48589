// The file-system calls of the log files on Windows: wide (UTF-16) paths, handles that child
// processes do not inherit, and sharing that lets a reader open a log while it is written.
#include <windows.h>

#include <algorithm>

#include "core/logging/log_file.hpp"
#include "core/utils/win32.hpp"

namespace pellorand::logging::fileio {
namespace {

HANDLE Native(Handle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Error MakeDir(const std::string& path) {
  if (!::CreateDirectoryW(win32::Widen(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Errorf("mkdir {}: {}", path, win32::LastErrorText());
  }
  return {};
}

Result<Handle> OpenAppend(const std::string& path) {
  // Rotation renames the file while it is open elsewhere (a reader, a tail): FILE_SHARE_DELETE.
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open {}: {}", path, win32::LastErrorText());
  return reinterpret_cast<Handle>(h);
}

WriteResult WriteAll(Handle h, std::string_view data, const std::string& path) {
  WriteResult r;
  while (r.written < data.size()) {
    // One call writes at most what a DWORD counts.
    constexpr std::size_t kMaxWrite = 1u << 30;
    const auto chunk = static_cast<DWORD>(std::min(data.size() - r.written, kMaxWrite));
    DWORD n = 0;
    if (!::WriteFile(Native(h), data.data() + r.written, chunk, &n, nullptr)) {
      r.err = Errorf("write {}: {}", path, win32::LastErrorText());
      break;
    }
    r.written += n;
  }
  return r;
}

void Sync(Handle h) { ::FlushFileBuffers(Native(h)); }

void Close(Handle h) { ::CloseHandle(Native(h)); }

Error Rename(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win32::Widen(from).c_str(), win32::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Errorf("rename {} {}: {}", from, to, win32::LastErrorText());
  }
  return {};
}

Handle Stdout() { return reinterpret_cast<Handle>(::GetStdHandle(STD_OUTPUT_HANDLE)); }

}  // namespace pellorand::logging::fileio
