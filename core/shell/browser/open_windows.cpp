#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "core/shell/browser/browser.hpp"
#include "core/utils/win32.hpp"

namespace pellorand::shell::browser {

namespace detail {

Error OpenAddress(const std::string& url, const std::string& command, const std::string& /*private_folder*/,
                  std::uint16_t /*port*/) {
  if (!command.empty()) {
    // The person's own command line: the address is its last argument. It writes where this
    // program writes, so that what it says is seen.
    std::wstring line = win32::Widen(command) + L" \"" + win32::Widen(url) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      return Errorf("start {}: {}", command, win32::LastErrorText());
    }
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    if (code != 0) return Errorf("{} ended with status {}", command, code);
    return {};
  }
  // The shell's handlers may be COM objects; the address goes straight to the default browser, whose
  // command line only this user and the system can read.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto done = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win32::Widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (done <= 32) return Errorf("the system could not open a browser (error {})", static_cast<long long>(done));
  return {};
}

}  // namespace detail

bool DesktopSession() {
  // A service or a scheduled task without a logged-on user runs in a window station nobody sees.
  USEROBJECTFLAGS flags{};
  return ::GetUserObjectInformationW(::GetProcessWindowStation(), UOI_FLAGS, &flags, sizeof flags, nullptr) &&
         (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace pellorand::shell::browser
