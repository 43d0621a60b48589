/*
 * Keeps the autostart setting as one string value under the current user's Run key. Enabling
 * writes the command built by RunCommand, and the query compares the stored text with that same
 * command, so a change to its format makes existing entries read as off. Registry failures pass
 * through Failed, except those that merely mean there is no value.
 */
#include <windows.h>

#include "core/autostart/autostart.hpp"
#include "core/install/install.hpp"
#include "core/utils/win32.hpp"

namespace pellorand::autostart {

namespace {

std::wstring Wide(const std::string& text) { return win32::Widen(text); }

// The registry calls return their failure instead of setting the thread's last error.
Error Failed(const char* what, const Place& place, LSTATUS status) {
  ::SetLastError(static_cast<DWORD>(status));
  return Errorf("autostart {} HKCU\\{}\\{}: {}", what, place.where, place.name, win32::LastErrorText());
}

}  // namespace

Result<Place> ThisProgram() {
  auto folder = install::ProgramFolder();
  if (!folder) return folder.error();
  Place p;
  p.program = *folder / "pellorand.exe";
  p.where = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  return p;
}

Result<bool> Enabled(const Place& place) {
  wchar_t value[4096];
  // The size is counted in bytes, not characters: 4096 two-byte characters make 8192.
  DWORD size = sizeof value;
  const LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, Wide(place.where).c_str(), Wide(place.name).c_str(),
                                        RRF_RT_REG_SZ, nullptr, value, &size);
  if (status == ERROR_FILE_NOT_FOUND) return false;
  if (status == ERROR_MORE_DATA) return false;  // longer than any command of ours
  if (status != ERROR_SUCCESS) return Failed("read", place, status);
  // An exact comparison: a different path, letter case or argument counts as not enabled.
  return std::wstring(value) == RunCommand(place.program);
}

Error Enable(const Place& place) {
  HKEY key = nullptr;
  // Creates the key when it is missing and opens it otherwise, asking only for the right to set
  // values.
  LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, Wide(place.where).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return Failed("open", place, status);
  const std::wstring command = RunCommand(place.program);
  // The byte count must include the terminating null, hence size() + 1.
  status = ::RegSetValueExW(key, Wide(place.name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
  // Checked after the key is closed, so a failed write does not leak the handle.
  if (status != ERROR_SUCCESS) return Failed("write", place, status);
  return {};
}

Error Disable(const Place& place) {
  const LSTATUS status = ::RegDeleteKeyValueW(HKEY_CURRENT_USER, Wide(place.where).c_str(), Wide(place.name).c_str());
  // A missing value, or a missing key, already is the wanted state.
  if (status == ERROR_FILE_NOT_FOUND || status == ERROR_SUCCESS) return {};
  return Failed("remove", place, status);
}

}  // namespace pellorand::autostart
