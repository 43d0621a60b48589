#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <thread>

#include "core/install/install.hpp"
#include "core/utils/win32.hpp"

namespace pellorand::install {

namespace fs = std::filesystem;

Result<fs::path> ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return Errorf("program folder: {}", win32::LastErrorText());
    // A full buffer may hold a cut path: long paths need a longer one.
    if (n < path.size()) {
      path.resize(n);
      return fs::path(path).parent_path();
    }
    path.resize(path.size() * 2);
  }
}

Result<fs::path> UserDataFolder() {
  PWSTR folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr)) {
    ::CoTaskMemFree(folder);
    return Errorf("data folder: no local application data folder (error 0x{:08x})", static_cast<unsigned long>(hr));
  }
  fs::path data = fs::path(folder) / L"pellorand";
  ::CoTaskMemFree(folder);
  return data;
}

Result<fs::path> DownloadsFolder() {
  PWSTR folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Downloads, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr)) {
    ::CoTaskMemFree(folder);
    return Errorf("no Downloads folder (error 0x{:08x})", static_cast<unsigned long>(hr));
  }
  fs::path downloads(folder);
  ::CoTaskMemFree(folder);
  return downloads;
}

void OnStopRequest(std::function<void()> stop, const char* name) {
  // Manual reset: every program of the session that listens sees one request.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, win32::Widen(name).c_str());
  // Without the event the installer cannot ask; it then finds the files in use and asks the user.
  if (!event) return;
  // The handle stays open for the life of the process: while it is, the event exists.
  std::thread([event, stop = std::move(stop)] {
    if (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) stop();
  }).detach();
}

}  // namespace pellorand::install
