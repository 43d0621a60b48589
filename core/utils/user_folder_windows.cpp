/*
 * Places the private files under the user's local application data and relies on inherited access
 * lists rather than setting its own. WritePrivateFile writes a ".new" file beside the target and
 * moves it over in one call, so the target keeps its old content until the new is complete.
 */
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/utils/user_folder.hpp"
#include "core/utils/win32.hpp"

namespace pellorand {

Result<std::string> UserFolder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  // A buffer that is too small yields the needed size instead of a length, so n >= MAX_PATH means
  // buf holds no usable value.
  if (n == 0 || n >= MAX_PATH) return Error("no folder of the user's own: LOCALAPPDATA is not set");
  // The folder inherits the user's profile's access list: the user and the system alone.
  const std::wstring folder = std::wstring(buf, n) + L"\\pellorand";
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Errorf("make {}: {}", win32::Narrow(folder), win32::LastErrorText());
  }
  return win32::Narrow(folder);
}

Result<bool> MakePrivateFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(win32::Widen(folder)), ec);
  if (ec) return Errorf("make {}: {}", folder, ec.message());
  // False because no existing access was closed, which is what true would report.
  return false;
}

Error WritePrivateFile(const std::string& path, std::string_view bytes) {
  const std::wstring target = win32::Widen(path);
  const std::wstring temp = target + L".new";
  HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("write {}: {}", path, win32::LastErrorText());
  DWORD written = 0;
  // An empty file needs no write. Comparing with the full size also catches a length that the
  // DWORD cast cut short.
  const bool ok = bytes.empty() || (::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                                    written == bytes.size());
  // The text is taken before CloseHandle, which may change the thread's last error.
  auto err = ok ? Error() : Errorf("write {}: {}", path, win32::LastErrorText());
  ::CloseHandle(h);
  // The handle was opened without sharing, so it has to be closed before the move.
  if (!err && !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    err = Errorf("write {}: {}", path, win32::LastErrorText());
  }
  if (err) ::DeleteFileW(temp.c_str());
  return err;
}

std::string InFolder(std::string_view folder, std::string_view name) {
  std::string out(folder);
  out += '\\';
  out += name;
  return out;
}

void RemovePrivateFile(const std::string& path) { ::DeleteFileW(win32::Widen(path).c_str()); }

}  // namespace pellorand
