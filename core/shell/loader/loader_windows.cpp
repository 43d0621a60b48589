#include <windows.h>

#include <string>

#include "core/shell/module.hpp"
#include "core/utils/win32.hpp"

namespace pellorand::shell::detail {

namespace {

constexpr const wchar_t* kModuleFile = L"pellorand-window.dll";

// The folder of the running program, where the build and an installation put the module.
std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

}  // namespace

Result<void*> ModuleEntry(const char* name) {
  const std::wstring file = ProgramFolder() + L"\\" + kModuleFile;
  // Never unloaded. The module's own dependencies are looked for beside it first, not in the
  // current folder.
  static const HMODULE module = ::LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  static const std::string failure = module ? "" : win32::LastErrorText();
  if (!module) return Errorf("load window module {}: {}", win32::Narrow(file), failure);
  void* entry = reinterpret_cast<void*>(::GetProcAddress(module, name));
  if (!entry) return Errorf("load window module {}: no entry {}", win32::Narrow(file), name);
  return entry;
}

}  // namespace pellorand::shell::detail
